// The one-line decoding of the bytes of an exchange, for traces.
#include "kt47/module/FrameDecoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Besides returning the line, checks on each call that the reported count is the length of the
// text without its terminator.
std::string Request(const Bytes& bytes) {
    char line[512];
    const std::size_t n = decoder::DescribeRequest(bytes.data(), bytes.size(), line, sizeof line);
    EXPECT_EQ(n, std::string(line).size());
    return line;
}

// The request is passed along because a reply doesn't say which command it answers: 07 64 is ID 7
// after GET_ID but the plain byte 07 after READ_BYTE.
std::string Reply(const Bytes& request, const Bytes& reply) {
    char line[512];
    const std::size_t n =
        decoder::DescribeReply(request.data(), request.size(), reply.data(), reply.size(), line, sizeof line);
    EXPECT_EQ(n, std::string(line).size());
    return line;
}

// In order: the relay code 08, one record, channel 0, ID 255, frame length 2 and expected reply
// length 3 as little-endian pairs, then the frame 05 with its checksum 05.
const Bytes kGetIdRelay{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};

TEST(FrameDecoder, RelayedGetIdAndItsReply) {
    EXPECT_EQ(Request(kGetIdRelay), "RELAY 1 record: 0/255 GET_ID (reply 3)");
    // A relay reply holds channel, ID, a two-byte length and the piece for each record, then one
    // status byte of the master. Here the piece's checksum is 0x07 + 0x64 = 0x6B.
    EXPECT_EQ(Reply(kGetIdRelay, {0x00, 0xFF, 0x03, 0x00, 0x07, 0x64, 0x6B, 0x64}),
              "RELAY reply: 0/255 3 bytes 07 64 6B status 0x64 checksum ok, ID 7; master status 0x64");
    // Only GET_ID's datum is an ID: READ_BYTE's stays a byte in hex.
    const Bytes readByteRelay{0x08, 0x01, 0x01, 0x0C, 0x02, 0x00, 0x03, 0x00, 0x06, 0x06};
    EXPECT_EQ(Reply(readByteRelay, {0x01, 0x0C, 0x03, 0x00, 0x07, 0x64, 0x6B, 0x64}),
              "RELAY reply: 1/12 3 bytes 07 64 6B status 0x64 checksum ok; master status 0x64");
}

TEST(FrameDecoder, DamagedRelayReplies) {
    struct Case {
        const char* name;
        Bytes reply;
        const char* line;
    };
    // A stated length has to be held against what is left before the piece is walked: FF FF claims
    // 65535 bytes, but only 8 - 4 = 4 follow the header. The number of records comes from the
    // request, so after one record (4 + 3 bytes) the last row has two bytes that belong to none
    // before the master status.
    const Case cases[] = {
        {"cut inside the piece", {0x00, 0xFF, 0x03, 0x00, 0x07, 0x64},
         "RELAY reply: 0/255 piece states 3 bytes, 2 arrived"},
        {"cut inside the header", {0x00, 0xFF}, "RELAY reply: 0/255 missing (reply cut after 2 bytes)"},
        {"nothing", {}, "RELAY reply: 0/255 missing (reply cut after 0 bytes)"},
        {"lying piece length", {0x00, 0xFF, 0xFF, 0xFF, 0x07, 0x64, 0x6B, 0x64},
         "RELAY reply: 0/255 piece states 65535 bytes, 4 arrived"},
        {"bad checksum", {0x00, 0xFF, 0x03, 0x00, 0x07, 0x64, 0x00, 0x64},
         "RELAY reply: 0/255 3 bytes 07 64 00 status 0x64 checksum bad; master status 0x64"},
        {"two-byte piece", {0x00, 0xFF, 0x02, 0x00, 0x64, 0x64, 0x64},
         "RELAY reply: 0/255 2 bytes 64 64 status 0x64 checksum ok; master status 0x64"},
        {"empty piece", {0x00, 0xFF, 0x00, 0x00, 0x64}, "RELAY reply: 0/255 0 bytes (empty); master status 0x64"},
        {"no master status", {0x00, 0xFF, 0x03, 0x00, 0x07, 0x64, 0x6B},
         "RELAY reply: 0/255 3 bytes 07 64 6B status 0x64 checksum ok, ID 7; no master status"},
        {"bytes after the records", {0x00, 0xFF, 0x03, 0x00, 0x07, 0x64, 0x6B, 0x01, 0x02, 0x64},
         "RELAY reply: 0/255 3 bytes 07 64 6B status 0x64 checksum ok, ID 7; master status 0x64 (2 bytes before it not "
         "walked)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Reply(kGetIdRelay, c.reply), c.line) << c.name;
}

TEST(FrameDecoder, RequestsOfEveryShape) {
    struct Case {
        Bytes request;
        const char* line;
    };
    // A frame sent directly carries no checksum, while one inside a relay record does, so 05 alone
    // is whole but a relayed 05 06 has a bad sum. A payload of the wrong size is shown in hex and
    // not as a value: 04 22 is ID 34, but 04 22 01 stays bytes. The last relay rows stop at the
    // point where the data ends, after 2 of 6 header bytes or 2 of 240 frame bytes.
    const Case cases[] = {
        {{0x05}, "GET_ID"},
        {{0x04, 0x22}, "SET_ID 34"},
        {{0x04, 0xFF}, "SET_ID 255"},
        {{0x04, 0x22, 0x01}, "SET_ID 22 01 (2 payload bytes, 1 belong)"},
        {{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "SET_PARAMS 01 02 03 04 05 06 07 08 09 0A 0B 0C"},
        {{0x05, 0x01}, "GET_ID 01 (1 payload bytes, 0 belong)"},
        {{0x0B, 0x00}, "unknown code 0x0B 00"},
        {{}, "empty frame"},
        {{0x08}, "RELAY without a record count"},
        {{0x08, 0x02, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05, 0x00, 0x0C, 0x03, 0x00, 0x02, 0x00, 0x04, 0x22,
          0x26},
         "RELAY 2 records: 0/255 GET_ID (reply 3); 0/12 SET_ID 34 (reply 2)"},
        {{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x06}, "RELAY 1 record: 0/255 GET_ID (checksum bad) (reply 3)"},
        {{0x08, 0x02, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05, 0x00, 0x0C},
         "RELAY 2 records: 0/255 GET_ID (reply 3); record 2 cut after 2 of 6 header bytes"},
        {{0x08, 0x01, 0x00, 0xFF, 0xF0, 0x00, 0x03, 0x00, 0x05, 0x05}, "RELAY 1 record: 0/255 frame cut after 2 of 240 bytes"},
        {{0x08, 0x00}, "RELAY 0 records:"},
    };
    for (const Case& c : cases) EXPECT_EQ(Request(c.request), c.line);
}

// Direct replies are data and status without a checksum. The last byte is read as the status even
// if the length is wrong, and data of the wrong length isn't decoded: 07 08 stays hex.
TEST(FrameDecoder, DirectReplies) {
    EXPECT_EQ(Reply({0x05}, {0x07, 0x64}), "GET_ID reply ID 7, status 0x64");
    EXPECT_EQ(Reply({0x05}, {0xC8, 0x45}), "GET_ID reply ID 200, status 0x45");
    EXPECT_EQ(Reply({0x05}, {0x07, 0x08, 0x64}), "GET_ID reply 07 08, status 0x64 (3 of 2 bytes)");
    EXPECT_EQ(Reply({0x06}, {0x07, 0x64}), "READ_BYTE reply 07, status 0x64");
    EXPECT_EQ(Reply({0x05}, {0x64}), "GET_ID reply status 0x64 (1 of 2 bytes)");
    EXPECT_EQ(Reply({0x04, 0x22}, {0x64}), "SET_ID reply status 0x64");
    EXPECT_EQ(Reply({0x05}, {}), "GET_ID reply: nothing");
}

// Capacity 8 leaves seven characters and the terminator. The result is the length written, not the
// length the whole line would need, so a caller can't learn from it how much was cut.
TEST(FrameDecoder, ALineThatDoesNotFitIsCutAndTerminated) {
    char line[12];
    std::memset(line, 'x', sizeof line);
    // A capacity below the array's real 12 bytes makes an overrun visible in line[8].
    const std::size_t n = decoder::DescribeRequest(kGetIdRelay.data(), kGetIdRelay.size(), line, 8);
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(line, "RELAY 1");
    EXPECT_EQ(line[8], 'x') << "nothing past the capacity";
    // With capacity 0 there is no room even for a terminator.
    EXPECT_EQ(decoder::DescribeRequest(kGetIdRelay.data(), kGetIdRelay.size(), line, 0), 0u);
}

}  // namespace
