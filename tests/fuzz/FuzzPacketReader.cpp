// The libftdi read loop with any USB transfers. Input: a packet size (of 64,
// 512, 8, 3 by the byte % 4), then operations: op % 4 == 3 discards what is
// kept, anything else reads a count (LE16 % 5000) within a timeout (a byte, 0
// for none). Each bulk transfer that a read makes takes from the input a
// result byte (% 8: 0-3 success, 4-5 timeout, 6-7 failure), a length (LE16
// taken as signed), that many bytes at most, and the milliseconds it took.
//
// Demanded: every byte out is a data byte that came in (a packet's bytes after
// its two modem-status bytes), in order, none twice, none past the count, and
// nothing written past the count; a read ends short only by its timeout or a
// failed transfer.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kt47/d2xx/libftdi/PacketReader.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

namespace {

using oracle::Bytes;
using oracle::Require;

constexpr int kPacketSizes[] = {64, 512, 8, 3};
constexpr std::uint8_t kOutPoison = 0xD5;
constexpr int kMaxTransfer = ftdi_read::PacketReader::kMaxPacketSize * ftdi_read::PacketReader::kPacketsPerTransfer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const int packetSize = kPacketSizes[input.Byte() % 4];
    auto reader = std::make_unique<ftdi_read::PacketReader>(packetSize);  // on the heap, so that ASan sees its end

    Bytes stream;         // every data byte that came in, in order
    std::size_t at = 0;   // the first of them not yet delivered or dropped
    std::uint64_t now = 5000;
    bool failedInRead = false;
    const ftdi_read::BulkIn bulkIn = [&](std::uint8_t* buffer, int room, int* transferred, unsigned) {
        Require(room > 0 && room <= kMaxTransfer, "a transfer asks for a size the reader cannot hold");
        *transferred = 0;
        if (input.AtEnd()) {  // nothing more comes: the device is gone
            failedInRead = true;
            return -4;
        }
        const int kind = input.Byte() % 8;
        const int stated = static_cast<std::int16_t>(input.Le16());
        const Bytes raw = input.Bytes(static_cast<std::size_t>(std::clamp(stated, 0, room)));
        std::copy(raw.begin(), raw.end(), buffer);
        // A negative length is stated as it is, and so is one beyond the room
        // when the room was filled; else the length is the bytes written.
        const bool roomFilled = raw.size() == static_cast<std::size_t>(room);
        *transferred = stated < 0 || (stated > room && roomFilled) ? stated : static_cast<int>(raw.size());
        now += input.Byte();
        for (std::size_t start = 0; start < raw.size(); start += packetSize) {
            const std::size_t end = std::min(raw.size(), start + packetSize);
            if (end - start > 2) stream.insert(stream.end(), raw.begin() + start + 2, raw.begin() + end);
        }
        if (kind < 4) return 0;
        if (kind < 6) return ftdi_read::kUsbTimeout;
        failedInRead = true;
        return -1;
    };
    const ftdi_read::Clock clock = [&now] { return now; };

    for (int n = 0; n < 32 && !input.AtEnd(); ++n) {
        const std::uint8_t op = input.Byte();
        if (op % 4 == 3) {
            reader->Discard();
            at = stream.size();
            continue;
        }
        const std::size_t count = input.Le16() % 5000;
        const std::uint32_t timeoutMs = input.Byte();
        // Exactly the count (one byte for none), so that a write past it is caught.
        std::vector<std::uint8_t> out(count > 0 ? count : 1, kOutPoison);
        std::size_t received = 99999;
        failedInRead = false;
        const std::uint64_t startedAt = now;
        const ftdi_read::ReadResult result = reader->Read(bulkIn, clock, out.data(), count, &received, timeoutMs);
        Require(received <= count, "a read delivers more than its count");
        Require(received <= stream.size() - at, "a read delivers more bytes than data came in");
        for (std::size_t i = 0; i < received; ++i) {
            Require(out[i] == stream[at + i], "a read delivers bytes that are not the data in order");
        }
        for (std::size_t i = received; i < out.size(); ++i) {
            Require(out[i] == kOutPoison, "a read writes past what it delivers");
        }
        at += received;
        if (result == ftdi_read::ReadResult::Error) {
            Require(received < count, "a complete read reports an error");
            Require(failedInRead, "a read reports an error that no transfer had");
        } else if (received < count) {
            Require(timeoutMs != 0 && now >= startedAt + timeoutMs, "a read ends short before its timeout passed");
        }
    }
    return 0;
}
