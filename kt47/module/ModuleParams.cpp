#include "kt47/module/ModuleParams.h"

#include <cstring>
#include <limits>

#include "kt47/module/Wire.h"

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "durationSec travels as an IEEE-754 single-precision float");

float ModuleParams::GetDurationSec() const {
    const std::uint32_t bits = wire::GetLe32(bytes + kDurationOffset);
    float seconds;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

void ModuleParams::SetDurationSec(float seconds) {
    std::uint32_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    wire::PutLe32(bytes + kDurationOffset, bits);
}
