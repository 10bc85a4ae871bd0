// The simulator's frame reader with any bytes, in pieces of any size.
// Input: a piece size, then the stream.
#include <cstdlib>

#include "sim/StreamFrameReader.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t piece = 1 + input.Byte();
    const std::vector<std::uint8_t> stream = input.Rest();
    sim::StreamFrameReader reader;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        reader.Feed(stream.data() + at, n, [](const std::uint8_t*, std::size_t length) {
            if (length == 0 || length > sim::StreamFrameReader::kCapacity) std::abort();
        });
        if (reader.Buffered() > sim::StreamFrameReader::kCapacity) std::abort();
    }
    return 0;
}
