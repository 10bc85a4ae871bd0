#include "sim/StreamFrameReader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> FeedInPieces(sim::StreamFrameReader& reader, const Bytes& stream, std::size_t piece) {
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        reader.Feed(stream.data() + at, n, [&](const std::uint8_t* frame, std::size_t length) {
            frames.emplace_back(frame, frame + length);
        });
    }
    return frames;
}

TEST(StreamFrameReader, CutsFramesByCodeAndRelayRecordsHoweverTheBytesArrive) {
    const Bytes getId{0x05};
    const Bytes setParams{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes relay{0x08, 0x02, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05,
                      0x00, 0x0C, 0x03, 0x00, 0x02, 0x00, 0x04, 0x22, 0x26};
    const Bytes emptyRelay{0x08, 0x00};
    Bytes stream;
    for (const Bytes* frame : {&getId, &relay, &setParams, &emptyRelay, &getId}) {
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
        sim::StreamFrameReader reader;
        EXPECT_EQ(FeedInPieces(reader, stream, piece), (std::vector<Bytes>{getId, relay, setParams, emptyRelay, getId}))
            << "pieces of " << piece;
        EXPECT_EQ(reader.Buffered(), 0u);
    }
}

TEST(StreamFrameReader, DropsWhatCannotStartAFrameAndStaysBounded) {
    sim::StreamFrameReader reader;
    // Unknown codes are skipped one byte at a time.
    EXPECT_EQ(FeedInPieces(reader, Bytes{0xFF, 0x42, 0x0B, 0x05}, 1), (std::vector<Bytes>{{0x05}}));

    // A relay that announces more than the device can hold is no frame.
    // (Its other bytes are no command codes, so nothing in it is taken for a frame.)
    Bytes huge{0x08, 0xFF, 0x42, 0x42, 0xFF, 0xFF, 0x42, 0x42};
    EXPECT_TRUE(FeedInPieces(reader, huge, 3).empty());
    EXPECT_LE(reader.Buffered(), sim::StreamFrameReader::kCapacity);

    // A flood of bytes never grows the buffer past its capacity.
    Bytes flood(10 * sim::StreamFrameReader::kCapacity, 0x08);
    FeedInPieces(reader, flood, 1000);
    EXPECT_LE(reader.Buffered(), sim::StreamFrameReader::kCapacity);

    // After a quiet line drops the partial frame, the next frame is read.
    reader.DropPartial();
    EXPECT_EQ(FeedInPieces(reader, Bytes{0x04, 0x22}, 1), (std::vector<Bytes>{{0x04, 0x22}}));
}

}  // namespace
