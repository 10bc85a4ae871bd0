// A D2XX of one device that takes every write and answers each read with what
// the caller scripted, the count it reports included; for the fuzz targets and
// for benchmarks of the host's own cost. It allocates nothing per call.
#pragma once

#include <cstdint>
#include <vector>

namespace scripted_d2xx {

struct ReadScript {
    std::uint32_t status = 0;         // FT_STATUS of FT_Read
    std::vector<std::uint8_t> bytes;  // what arrives (at most the count asked for is copied)
    std::uint32_t reportedCount = 0;  // what FT_Read says arrived, true or not
};

// The script of the next FT_Read calls, in order.
std::vector<ReadScript>& Reads();

// What every read answers once no scripted read is left (nothing, at first):
// these bytes, up to the count asked for.
void SetStandingReply(const std::uint8_t* bytes, std::size_t length);

}  // namespace scripted_d2xx
