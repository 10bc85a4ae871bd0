/*
 * Converts the duration between its wire bytes and a float, and works out the master's timeout
 * from it.
 */
#include "kt47/module/ModuleParams.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "kt47/module/Wire.h"

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "durationSec travels as an IEEE-754 single-precision float");

float ModuleParams::GetDurationSec() const {
    const std::uint32_t bits = wire::GetLe32(bytes + kDurationOffset);
    float seconds;
    // Copies the bit pattern without checking it, so a NaN or negative duration comes back as
    // such.
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

void ModuleParams::SetDurationSec(float seconds) {
    std::uint32_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    wire::PutLe32(bytes + kDurationOffset, bits);
}

ModuleParams::MasterTimeout ModuleParams::MasterTimeoutOf(double seconds) {
    MasterTimeout timeout;
    // As the record holds it; beyond a float's range (where the conversion
    // would be undefined) it gives no timeout anyway.
    const double held =
        std::fabs(seconds) <= std::numeric_limits<float>::max() ? static_cast<double>(static_cast<float>(seconds)) : seconds;
    const double ms = (held + 1.0) * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return timeout;
    timeout.derived = true;
    // Going through a signed 64-bit integer makes the wrap well defined: 4294967 s gives
    // 4294968000 ms, which becomes 704, with fits false.
    timeout.ms = static_cast<std::uint32_t>(static_cast<std::int64_t>(ms));
    // A duration of -0.5 derives 500 ms but does not fit.
    timeout.fits = seconds >= 0 && ms < 4294967296.0;
    return timeout;
}
