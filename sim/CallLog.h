// The simulated bus's record of every D2XX call (and virtual sleep), with its
// arguments, result and bytes, for tests to assert on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Call {
    std::string function;            // "FT_Write", ..., or "Sleep"
    int device = -1;                 // index of the device the call reached, -1 for none
    std::vector<std::uint32_t> args;  // numeric arguments, in order
    std::uint32_t status = 0;        // the FT_STATUS returned
    std::uint32_t count = 0;         // devices listed, bytes written or bytes read
    std::vector<std::uint8_t> bytes;  // bytes written or read

    // One line: "FT_Write dev=0 args=10 status=0 count=10 bytes=08 01 ..."
    std::string ToLine() const;
    // Reads a line that ToLine wrote; false when it is not one.
    static bool FromLine(const std::string& line, Call* call);
};

// Bytes as upper-case hex pairs separated by spaces.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace sim
