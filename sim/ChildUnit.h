// A simulated child module behind a master: answers module frames (code,
// payload, checksum) with reply pieces (data, status, checksum).
#pragma once

#include <array>
#include <cstdint>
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

    std::vector<std::uint8_t> Answer(const std::uint8_t* frame, std::size_t length);
};

}  // namespace sim
