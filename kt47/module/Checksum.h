// The 8-bit sum that closes every module frame and reply piece.
#pragma once

#include <cstdint>

namespace checksum {

// Sum of bytes[0 .. n-1] modulo 256; 0 for n == 0.
std::uint8_t Sum(const std::uint8_t* bytes, std::uint16_t n);

// Stores the sum of buffer[0 .. n-1] at buffer[n].
void Write(std::uint8_t* buffer, std::uint16_t n);

// True when buffer[n] equals the sum of buffer[0 .. n-1].
bool Verify(const std::uint8_t* buffer, std::uint16_t n);

}  // namespace checksum
