// The scripted D2XX backend: one device that takes every write and answers
// each read with what the caller scripted; for the fuzz targets and for
// benchmarks of the host's own cost. A read reports exactly the bytes it
// copied, and fills the rest of the count asked for with kPoison, so that code
// reading a byte that never arrived sees a status of success there and is
// caught by its oracle instead of by luck. Its one device lists with serial
// number "SCRIPTED" at location 0x11; it opens at index 0 or by that serial
// number or location (again while open, too), and nothing else opens. Calls
// with a handle that is not open fail with FT_INVALID_HANDLE. FT_Purge and
// FT_ResetPort drop the answer to the last write: reads find nothing until the
// next write. Its sleep returns at once. Without write recording it allocates
// nothing per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scripted_d2xx {

// What a read leaves in the caller's buffer behind the bytes that arrived.
constexpr std::uint8_t kPoison = 0x64;

struct ReadScript {
    // FT_STATUS of FT_Read. A failing read delivers its bytes all the same,
    // as a driver may that lost the link halfway; the caller must not take them.
    std::uint32_t status = 0;
    std::vector<std::uint8_t> bytes;  // the bytes the device has to give
    // The most bytes this read delivers. What arrives is the least of this,
    // bytes.size() and the count asked for, and that is the count reported.
    std::uint32_t count = 0;
};

// The script of the next FT_Read calls, in order.
std::vector<ReadScript>& Reads();

// What every read answers once no scripted read is left (nothing, at first):
// these bytes, up to the count asked for.
void SetStandingReply(const std::uint8_t* bytes, std::size_t length);

// The statuses of the next FT_Write calls, in order (FT_OK once none is
// left). A failing write takes no byte.
std::vector<std::uint32_t>& WriteStatuses();

// With recording on, every byte string that FT_Write took is appended to
// Writes(), in order. Off at first.
void RecordWrites(bool on);
std::vector<std::vector<std::uint8_t>>& Writes();

// Forgets every script, the standing reply and the recorded writes.
void Reset();

}  // namespace scripted_d2xx
