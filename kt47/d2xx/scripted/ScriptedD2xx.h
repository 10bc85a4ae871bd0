// The scripted D2XX backend: one device that takes every write and answers
// it with what the caller scripted; for the fuzz targets and for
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

// The answer to one write, as the reads after it find it: they take its
// bytes in order, as many as each asks for, until the next write.
struct ReadScript {
    // FT_STATUS of each FT_Read of this answer. A failing read delivers its
    // bytes all the same, as a driver may that lost the link halfway; the
    // caller must not take them.
    std::uint32_t status = 0;
    std::vector<std::uint8_t> bytes;  // the bytes the device has to give
    // The most bytes that arrive: the least of this and bytes.size(); a read
    // gets the least of what is left of them and the count asked for, and
    // that is the count reported.
    std::uint32_t count = 0;
};

// The script of the answers to the next writes, in order: the first read
// after a write takes the next one.
std::vector<ReadScript>& Reads();

// How many bytes of the answer to the last write the reads since it have
// taken (a reply may be read in steps).
std::size_t AnswerDrawn();

// What every write is answered with once no scripted answer is left
// (nothing, at first): these bytes.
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
