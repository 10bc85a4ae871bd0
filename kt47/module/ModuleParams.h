// The 12-byte parameter record of CM_CMD_SET_PARAMS and CM_CMD_GET_PARAMS.
#pragma once

#include <cstdint>

struct ModuleParams {
    // Bytes 0..7 travel unchanged between caller and module; bytes 8..11 hold
    // durationSec, a little-endian IEEE-754 single-precision float in seconds.
    std::uint8_t bytes[12];

    static constexpr int kDurationOffset = 8;

    float GetDurationSec() const;
    void SetDurationSec(float seconds);
};

static_assert(sizeof(ModuleParams) == 12, "ModuleParams is sent as its 12 bytes");
