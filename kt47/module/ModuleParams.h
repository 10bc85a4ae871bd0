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

    // The read and write timeout that the master derives from a duration, as
    // KT47::SetParams sets it: (seconds + 1) x 1000 in double precision,
    // converted toward zero, its low 32 bits in milliseconds. seconds is taken
    // as the record holds it (in single precision).
    struct MasterTimeout {
        bool derived = false;  // false: no timeout comes of it (not finite, or beyond 64 bits)
        // The duration fits the master's timeout: it is from 0 up, and
        // (duration + 1) s in milliseconds neither wraps past 32 bits nor
        // comes out 0 (no limit). What a caller that chooses a duration checks.
        bool fits = false;
        std::uint32_t ms = 0;  // the timeout, when derived
    };
    static MasterTimeout MasterTimeoutOf(double seconds);
};

static_assert(sizeof(ModuleParams) == 12, "ModuleParams is sent as its 12 bytes");
