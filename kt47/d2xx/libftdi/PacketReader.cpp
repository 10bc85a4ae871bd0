/*
 * Turns bulk IN transfers into a plain byte stream without the packets' status bytes. Read hands
 * out kept bytes first and, while more are wanted, starts another transfer, which Unpack turns
 * into new kept bytes. What one call leaves over waits between keptBegin_ and keptEnd_ for the
 * next.
 */
#include "kt47/d2xx/libftdi/PacketReader.h"

#include <algorithm>
#include <cstring>

namespace ftdi_read {

// Sizes outside 3 to 512 become 64, so a full packet holds data and eight fit transfer_.
PacketReader::PacketReader(int packetSize)
    : packetSize_(packetSize > kModemStatusBytes && packetSize <= kMaxPacketSize ? packetSize : 64) {}

void PacketReader::Unpack(int length) {
    // Called only when nothing is kept, so every packet's data fits.
    keptBegin_ = keptEnd_ = 0;
    // With 64-byte packets, a length of 100 splits into 64 and 36 and keeps 62 + 34 = 96 bytes.
    for (int start = 0; start < length; start += packetSize_) {
        const int packetLength = std::min(packetSize_, length - start);
        if (packetLength <= kModemStatusBytes) continue;
        const int dataLength = packetLength - kModemStatusBytes;
        std::memcpy(kept_ + keptEnd_, transfer_ + start + kModemStatusBytes, static_cast<std::size_t>(dataLength));
        keptEnd_ += static_cast<std::size_t>(dataLength);
    }
}

ReadResult PacketReader::Read(const BulkIn& bulkIn, const Clock& clock, std::uint8_t* out, std::size_t count,
                              std::size_t* received, std::uint32_t timeoutMs) {
    *received = 0;
    const std::uint64_t deadline = clock() + timeoutMs;
    const int transferSize = packetSize_ * kPacketsPerTransfer;
    bool failed = false;
    for (;;) {
        const std::size_t take = std::min(count - *received, keptEnd_ - keptBegin_);
        std::memcpy(out + *received, kept_ + keptBegin_, take);
        keptBegin_ += take;
        *received += take;
        // Going on means the kept bytes ran out, so Unpack may overwrite them; a count of 0
        // returns before any transfer.
        if (*received == count) return ReadResult::Ok;
        if (failed) return ReadResult::Error;  // after delivering what did arrive

        unsigned wait = 0;  // no limit
        if (timeoutMs != 0) {
            const std::uint64_t now = clock();
            if (now >= deadline) return ReadResult::Ok;
            wait = static_cast<unsigned>(deadline - now);
        }
        int transferred = 0;
        const int result = bulkIn(transfer_, transferSize, &transferred, wait);
        Unpack(std::clamp(transferred, 0, transferSize));
        // A USB timeout only leads to another round, where the deadline decides.
        failed = result != 0 && result != kUsbTimeout;
    }
}

}  // namespace ftdi_read
