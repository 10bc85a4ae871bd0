#include "kt47/module/Checksum.h"

namespace checksum {

std::uint8_t Sum(const std::uint8_t* bytes, std::uint16_t n) {
    // Even- and odd-offset bytes go into two accumulators, two bytes a step;
    // a last odd byte and both accumulators are added at the end.
    std::uint8_t even = 0;
    std::uint8_t odd = 0;
    std::uint16_t i = 0;
    for (; i + 1 < n; i += 2) {
        even = static_cast<std::uint8_t>(even + bytes[i]);
        odd = static_cast<std::uint8_t>(odd + bytes[i + 1]);
    }
    if (i < n) even = static_cast<std::uint8_t>(even + bytes[i]);
    return static_cast<std::uint8_t>(even + odd);
}

void Write(std::uint8_t* buffer, std::uint16_t n) { buffer[n] = Sum(buffer, n); }

bool Verify(const std::uint8_t* buffer, std::uint16_t n) { return buffer[n] == Sum(buffer, n); }

}  // namespace checksum
