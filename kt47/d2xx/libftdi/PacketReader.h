// The D2XX read over an FTDI chip's bulk IN endpoint. Every USB packet from the
// chip starts with two modem-status bytes; the rest is data. FT_Read's meaning
// is kept: it returns when all bytes asked for have arrived or when the read
// timeout has passed, with the exact count, and bytes that arrive beyond what
// was asked stay for the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ftdi_read {

// One bulk IN transfer into buffer (at most size bytes), waiting at most
// timeoutMs (0: no limit). Stores the bytes received, also on a timeout, and
// returns a libusb code: 0, LIBUSB_ERROR_TIMEOUT (-7) or another error.
using BulkIn = std::function<int(std::uint8_t* buffer, int size, int* transferred, unsigned timeoutMs)>;
// Milliseconds from an arbitrary start, steadily increasing.
using Clock = std::function<std::uint64_t()>;

constexpr int kUsbTimeout = -7;

enum class ReadResult { Ok, Error };

class PacketReader {
public:
    // Packets of a full-speed chip are 64 bytes, of a high-speed one 512.
    static constexpr int kMaxPacketSize = 512;
    static constexpr int kPacketsPerTransfer = 8;
    static constexpr int kModemStatusBytes = 2;

    explicit PacketReader(int packetSize);

    // Reads up to count bytes into out within timeoutMs (0: wait until all
    // have arrived). *received is the exact count delivered. Error only for a
    // failed transfer; the bytes delivered before it are counted all the same.
    ReadResult Read(const BulkIn& bulkIn, const Clock& clock, std::uint8_t* out, std::size_t count,
                    std::size_t* received, std::uint32_t timeoutMs);

    // Drops the bytes kept from earlier transfers (a chip reset clears them too).
    void Discard() { keptBegin_ = keptEnd_ = 0; }

private:
    // Stores the data bytes of the packets in transfer_[0 .. length) as kept bytes.
    void Unpack(int length);

    int packetSize_;
    std::uint8_t transfer_[kMaxPacketSize * kPacketsPerTransfer] = {};
    std::uint8_t kept_[kMaxPacketSize * kPacketsPerTransfer] = {};
    std::size_t keptBegin_ = 0;
    std::size_t keptEnd_ = 0;
};

}  // namespace ftdi_read
