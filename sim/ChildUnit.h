// A simulated child module behind a master: answers module frames (code,
// payload, checksum) with reply pieces (data, status, checksum).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace sim {

// Status a simulated module answers to a frame it cannot take (the
// protocol's own statuses are in module/Protocol.h).
constexpr std::uint8_t kStatusRefused = 0x3F;  // "?"

// The plain 8-bit sum, written independently of the host's routine.
std::uint8_t PlainSum(const std::uint8_t* bytes, std::size_t n);

struct ChildUnit {
    std::uint8_t channel = 0;
    std::uint8_t id = 12;
    // Acknowledges CM_CMD_SET_ID and answers to the new ID from then on, but
    // CM_CMD_GET_ID keeps reporting the ID it had before.
    bool keepsId = false;
    int reportedId = -1;  // with keepsId after a SET_ID: what GET_ID reports
    // Answers every frame with a refusal (kStatusRefused) and does nothing.
    bool refuses = false;
    std::uint8_t byteValue = 0;
    std::array<std::uint8_t, 12> params{};
    // Attached from fromMs until untilMs of the bus's clock (a module plugged
    // in and taken off again); attached false: taken off, whatever the clock.
    std::uint64_t fromMs = 0;
    std::uint64_t untilMs = std::numeric_limits<std::uint64_t>::max();
    bool attached = true;
    // Answers at ID 255 even beside other children (a module fresh from the
    // factory); two such answering at once collide.
    bool broadcast = false;

    bool PresentAt(std::uint64_t nowMs) const { return attached && fromMs <= nowMs && nowMs < untilMs; }

    std::vector<std::uint8_t> Answer(const std::uint8_t* frame, std::size_t length);
};

}  // namespace sim
