// The trace's frame decoder with any request and any reply bytes, into line
// buffers of any size: it reads nothing past the bytes given (each in a
// buffer of its own exact size), writes nothing past the line, and always
// ends the line. Input: the line size, the request length, the request, then
// the reply.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kt47/module/FrameDecoder.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

void Check(std::size_t written, const std::vector<char>& line, std::size_t capacity) {
    constexpr char kGuard = '\x5A';
    if (capacity == 0) {
        if (written != 0) std::abort();
        return;
    }
    if (written >= capacity) std::abort();
    if (line[written] != '\0' || std::strlen(line.data()) != written) std::abort();
    for (std::size_t i = capacity; i < line.size(); ++i) {
        if (line[i] != kGuard) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t capacity = input.Byte();
    const std::vector<std::uint8_t> request = input.Bytes(input.Le16() % 300);
    const std::vector<std::uint8_t> reply = input.Rest();
    std::vector<char> line(capacity + 16, '\x5A');  // guard bytes past the capacity

    const std::size_t requestLine =
        decoder::DescribeRequest(request.empty() ? nullptr : request.data(), request.size(), line.data(), capacity);
    Check(requestLine, line, capacity);
    std::fill(line.begin(), line.end(), '\x5A');
    const std::size_t replyLine = decoder::DescribeReply(request.empty() ? nullptr : request.data(), request.size(),
                                                         reply.empty() ? nullptr : reply.data(), reply.size(),
                                                         line.data(), capacity);
    Check(replyLine, line, capacity);
    return 0;
}
