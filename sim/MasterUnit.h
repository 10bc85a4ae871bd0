// A simulated KT47 master unit: answers direct frames (code and payload in,
// reply data and status byte out, no checksum) and carries relay requests to
// its children.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ChildUnit.h"
#include "sim/Fault.h"

namespace sim {

// Answer faults in force for one exchange.
struct AnswerFaults {
    bool badChecksum = false;
    bool lyingLength = false;
    std::uint16_t statedLength = 0;
    bool wrongStatus = false;
    std::uint8_t status = 0;
};

struct MasterUnit {
    std::uint8_t id = 1;
    bool opens = true;
    // What the device listing shows of its FTDI chip. busy: another process
    // holds it (listed as opened; it does not open here).
    std::string serial;
    std::string description = "KT47 master";
    std::uint32_t location = 0;  // 0: the listing gives 0x10 + the device's index
    bool busy = false;
    // busy: the program that the system names as its holder ("4242 (minicom)"),
    // "" when it names none.
    std::string heldBy;
    // Its driver takes every latency timer asked and keeps its own 16 ms (as
    // a driver whose latency is fixed in the machine's device settings).
    bool keepsLatency = false;
    // Plugged in at this time of the bus's clock: until then it is not listed
    // and does not open.
    std::uint64_t appearsAtMs = 0;
    // How it answers a relay record for an ID that no child holds: an empty
    // piece (false), or no answer at all to the whole request (true).
    bool silentWhenChildMissing = false;
    std::vector<ChildUnit> children;
    std::vector<Fault> faults;
    // The bus's clock at the exchange being answered: which children are attached.
    std::uint64_t nowMs = 0;
    std::uint8_t byteValue = 0;
    std::array<std::uint8_t, 12> params{};

    std::vector<std::uint8_t> Answer(const std::uint8_t* frame, std::size_t length, const AnswerFaults& answerFaults);

    // The bytes the master sends back for the exchange-th frame it received,
    // with the answer faults in force for that exchange (nothing when silent).
    std::vector<std::uint8_t> Exchange(const std::uint8_t* frame, std::size_t length, std::uint32_t exchange);

    // The children a relay record reaches: those with that channel and ID
    // (more than one when they share an ID), or, for ID 255, the only child
    // attached, or, beside others, those that answer at 255 whatever else is
    // attached (broadcast). Only children attached at nowMs.
    std::vector<ChildUnit*> ChildrenAt(std::uint8_t channel, std::uint8_t childId);

private:
    std::vector<std::uint8_t> Relay(const std::uint8_t* request, std::size_t length, const AnswerFaults& answerFaults);
};

}  // namespace sim
