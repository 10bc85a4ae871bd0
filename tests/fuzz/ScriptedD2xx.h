// A D2XX for the fuzz targets: one device that takes every write and answers
// every read with what the fuzzer scripted, the count it reports included.
#pragma once

#include <cstdint>
#include <vector>

namespace scripted_d2xx {

struct ReadScript {
    std::uint32_t status = 0;         // FT_STATUS of FT_Read
    std::vector<std::uint8_t> bytes;  // what arrives (at most the count asked for is copied)
    std::uint32_t reportedCount = 0;  // what FT_Read says arrived, true or not
};

// The script of the next FT_Read calls, in order; an empty list reads nothing.
std::vector<ReadScript>& Reads();

}  // namespace scripted_d2xx
