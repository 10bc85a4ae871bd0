// What a simulated module (master or child) does with one command: the reply
// data and status byte that it answers, without checksum.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

struct ModuleState {
    std::uint8_t id;
    std::uint8_t byteValue;
    std::array<std::uint8_t, 12> params;
};

// Carries out a command on the module's state and returns its reply data
// followed by the status byte. A code the module does not know, or a payload of
// the wrong size, is answered with kStatusRefused alone.
std::vector<std::uint8_t> ExecuteModuleCommand(ModuleState& state, std::uint8_t code, const std::uint8_t* payload,
                                               std::size_t payloadLength);

// The number of payload bytes a command code carries, or -1 when the code has
// no fixed payload (the relay) or is unknown.
int PayloadLengthOf(std::uint8_t code);

}  // namespace sim
