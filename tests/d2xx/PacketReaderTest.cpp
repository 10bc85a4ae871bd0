/*
 * Runs PacketReader against scripted USB transfers and a clock that moves only when a transfer
 * runs, so timeouts are checked exactly and without real waiting. ScriptedUsb supplies both
 * callbacks and records the wait and buffer size of every transfer asked for. The Read helper
 * passes them to the reader, checks that nothing was written past the requested count and returns
 * the result with the bytes received. The tests then compare those bytes, the recorded waits or
 * the elapsed time with what the script implies.
 */
#include "kt47/d2xx/libftdi/PacketReader.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One scripted bulk IN transfer: the raw USB bytes it delivers (modem status
// bytes included), its libusb result, and how long it takes.
struct Transfer {
    Bytes raw;
    int result = 0;
    std::uint64_t takesMs = 1;
    bool takesTheWholeWait = false;  // a timeout that waits as long as it was allowed
};

// Both callbacks capture this, so the object must outlive every use of them. They share now: a
// transfer advances it and the clock reads it, so elapsed time is the sum of the transfers'
// durations.
class ScriptedUsb {
public:
    explicit ScriptedUsb(std::deque<Transfer> script) : script_(std::move(script)) {}

    ftdi_read::BulkIn BulkIn() {
        return [this](std::uint8_t* buffer, int size, int* transferred, unsigned timeoutMs) {
            waits.push_back(timeoutMs);
            sizes.push_back(size);
            if (script_.empty()) {  // nothing more comes: the transfer times out
                // To libusb a timeout of 0 means no limit. An endless wait cannot be played out,
                // so the clock jumps by 1000000 ms and the call still returns.
                now += timeoutMs == 0 ? 1000000 : timeoutMs;
                *transferred = 0;
                return ftdi_read::kUsbTimeout;
            }
            Transfer step = script_.front();
            script_.pop_front();
            // Bytes beyond the buffer's size are dropped with the step, not kept for the next
            // transfer.
            const std::size_t n = std::min<std::size_t>(step.raw.size(), static_cast<std::size_t>(size));
            std::copy_n(step.raw.begin(), n, buffer);
            *transferred = static_cast<int>(n);
            now += step.takesTheWholeWait ? timeoutMs : step.takesMs;
            return step.result;
        };
    }
    ftdi_read::Clock Clock() {
        return [this] { return now; };
    }

    std::uint64_t now = 1000;
    std::vector<unsigned> waits;
    std::vector<int> sizes;

private:
    std::deque<Transfer> script_;
};

// A USB packet: two modem-status bytes, then data.
Bytes Packet(const Bytes& data) {
    Bytes packet{0x31, 0x60};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Outcome {
    ftdi_read::ReadResult result;
    Bytes data;
};

Outcome Read(ftdi_read::PacketReader& reader, ScriptedUsb& usb, std::size_t count, std::uint32_t timeoutMs) {
    Bytes out(count + 8, 0xEE);
    // A value no test expects, so a Read that left the count unset would yield 12345 bytes and
    // fail the comparison.
    std::size_t received = 12345;
    const ftdi_read::ReadResult result = reader.Read(usb.BulkIn(), usb.Clock(), out.data(), count, &received, timeoutMs);
    for (std::size_t i = count; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the count";
    out.resize(received);
    return {result, out};
}

TEST(PacketReader, StripsTheModemStatusOfEveryPacket) {
    Bytes data62(62), data30(30);
    for (int i = 0; i < 62; ++i) data62[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 30; ++i) data30[i] = static_cast<std::uint8_t>(100 + i);
    // Two full 64-byte packets and a short one in a single transfer.
    ScriptedUsb usb({{Concat({Packet(data62), Packet(data62), Packet(data30)})}});
    ftdi_read::PacketReader reader(64);
    // 62 + 62 + 30 = 154 data bytes out of 160 raw ones, the other six being modem status.
    const Outcome outcome = Read(reader, usb, 154, 2000);
    EXPECT_EQ(outcome.result, ftdi_read::ReadResult::Ok);
    EXPECT_EQ(outcome.data, Concat({data62, data62, data30}));
    EXPECT_EQ(usb.sizes, std::vector<int>{64 * ftdi_read::PacketReader::kPacketsPerTransfer});
}

TEST(PacketReader, GathersAReplyOverSeveralTransfers) {
    ScriptedUsb usb({
        {Packet({})},  // the chip's status packet, nothing pending yet
        {Packet({0x00, 0xFF, 0x03})},
        {Packet({})},
        {Packet({0x00, 0x0C, 0x64, 0x70, 0x64})},
    });
    ftdi_read::PacketReader reader(64);
    const Outcome outcome = Read(reader, usb, 8, 2000);
    EXPECT_EQ(outcome.result, ftdi_read::ReadResult::Ok);
    EXPECT_EQ(outcome.data, (Bytes{0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64}));
    // The data comes as 0 + 3 + 0 + 5 = 8 bytes, so a status-only packet must not end the read
    // early.
    EXPECT_EQ(usb.waits.size(), 4u);
}

TEST(PacketReader, KeepsBytesBeyondTheCountForTheNextRead) {
    ScriptedUsb usb({{Packet({1, 2, 3, 4, 5})}});
    ftdi_read::PacketReader reader(64);
    // The transfer brings five bytes; the three not asked for stay in the reader.
    EXPECT_EQ(Read(reader, usb, 2, 2000).data, (Bytes{1, 2}));
    EXPECT_EQ(Read(reader, usb, 3, 2000).data, (Bytes{3, 4, 5}));
    EXPECT_EQ(usb.waits.size(), 1u) << "the second read needed no transfer";

    reader.Discard();
    const Outcome afterReset = Read(reader, usb, 1, 50);
    EXPECT_TRUE(afterReset.data.empty());
}

TEST(PacketReader, TimeoutEndsTheReadWithWhatArrived) {
    struct Case {
        const char* name;
        std::deque<Transfer> script;
        Bytes data;
    };
    const Case cases[] = {
        {"nothing at all", {}, {}},
        {"one byte, then quiet", {{Packet({0x45})}}, {0x45}},
        // libusb reports the bytes of a transfer that timed out after some packets.
        {"bytes in a transfer that timed out", {{Packet({0x07}), ftdi_read::kUsbTimeout, 0, true}}, {0x07}},
        {"status packets only", {{Packet({})}, {Packet({})}, {Packet({})}}, {}},
    };
    for (const Case& c : cases) {
        ScriptedUsb usb(c.script);
        ftdi_read::PacketReader reader(64);
        const std::uint64_t start = usb.now;
        const Outcome outcome = Read(reader, usb, 2, 2000);
        EXPECT_EQ(outcome.result, ftdi_read::ReadResult::Ok) << c.name;
        EXPECT_EQ(outcome.data, c.data) << c.name;
        // For one byte and then quiet, 1 ms passes first and the next wait is the remaining 1999
        // ms, 2000 in all.
        EXPECT_GE(usb.now - start, 2000u) << c.name << ": waited out the timeout";
        EXPECT_LE(usb.now - start, 2001u) << c.name << ": and no longer";
        // A remainder passed on as 0 would be an unlimited wait to libusb.
        for (unsigned wait : usb.waits) EXPECT_GT(wait, 0u) << c.name << ": a bounded wait";
    }
}

TEST(PacketReader, EachTransferWaitsOnlyForWhatIsLeftOfTheTimeout) {
    ScriptedUsb usb({{Packet({}), 0, 300}, {Packet({}), 0, 500}});
    ftdi_read::PacketReader reader(64);
    Read(reader, usb, 1, 1000);
    ASSERT_EQ(usb.waits.size(), 3u);
    EXPECT_EQ(usb.waits[0], 1000u);
    // 1000 - 300 = 700, then 700 - 500 = 200; the third transfer finds the script empty and uses
    // up the rest.
    EXPECT_EQ(usb.waits[1], 700u);
    EXPECT_EQ(usb.waits[2], 200u);
}

TEST(PacketReader, WithoutTimeoutItWaitsUntilAllHaveArrived) {
    ScriptedUsb usb({{Packet({}), 0, 5000}, {Packet({}), 0, 5000}, {Packet({0x07, 0x64})}});
    ftdi_read::PacketReader reader(64);
    // The clock passes 10000 ms before the data comes, which must not count as an expired timeout
    // of 0.
    const Outcome outcome = Read(reader, usb, 2, 0);
    EXPECT_EQ(outcome.data, (Bytes{0x07, 0x64}));
    for (unsigned wait : usb.waits) EXPECT_EQ(wait, 0u);
}

TEST(PacketReader, TransferErrorCountsTheBytesBeforeIt) {
    ScriptedUsb usb({{Packet({0x07})}, {{}, -4}});  // LIBUSB_ERROR_NO_DEVICE: unplugged
    ftdi_read::PacketReader reader(64);
    const Outcome outcome = Read(reader, usb, 2, 2000);
    EXPECT_EQ(outcome.result, ftdi_read::ReadResult::Error);
    // The byte from the first transfer is still reported, although the read as a whole fails.
    EXPECT_EQ(outcome.data, Bytes{0x07});
}

TEST(PacketReader, MalformedTransfersNeverOverrunAnything) {
    // A lone byte (shorter than the modem status) and a high-speed chip's
    // 512-byte packets.
    ScriptedUsb usb({{Bytes{0x31}}, {Packet(Bytes(510, 0x5A))}});
    ftdi_read::PacketReader reader(512);
    // Only 510 of the 600 bytes ever come, so the read ends by its 100 ms timeout. The lone 0x31
    // is taken as status and must not appear in the data.
    const Outcome outcome = Read(reader, usb, 600, 100);
    EXPECT_EQ(outcome.data, Bytes(510, 0x5A));
    EXPECT_EQ(usb.sizes.at(0), 512 * ftdi_read::PacketReader::kPacketsPerTransfer);

    // A packet size the reader cannot take falls back to full speed's 64.
    ScriptedUsb small({{Concat({Packet(Bytes(62, 1)), Packet({2})})}});
    ftdi_read::PacketReader fallback(0);
    // The 67 raw bytes split into packets of 64 and 3, which leaves 62 + 1 = 63 data bytes.
    EXPECT_EQ(Read(fallback, small, 63, 100).data.size(), 63u);
}

}  // namespace
