/*
 * Feed puts arriving bytes behind those already buffered, then has FrameLength judge the front
 * until no complete frame is left there. A complete frame goes to the handler and is removed;
 * after a byte that starts no frame, the search resumes at the next one. An incomplete frame waits
 * for the next call.
 */
#include "sim/StreamFrameReader.h"

#include <algorithm>
#include <cstring>

#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "kt47/module/Wire.h"
#include "sim/ModuleCommand.h"

namespace sim {

std::size_t StreamFrameReader::FrameLength() const {
    if (length_ == 0) return kNeedMore;
    const std::uint8_t code = buffer_[0];
    const int payload = PayloadLengthOf(code);
    if (payload >= 0) return 1 + static_cast<std::size_t>(payload);
    if (code != CM_CMD_RELAY) return kNotAFrame;

    // The code, the record count, then the records (module/CommandTable.h).
    constexpr std::size_t kHeader = protocol::kRelayRecordHeader;
    std::size_t end = protocol::kCodeLength + protocol::kRelayCountLength;
    if (length_ < end) return kNeedMore;
    const std::size_t records = buffer_[protocol::kCodeLength];
    for (std::size_t r = 0; r < records; ++r) {
        // Capacity is tested before waiting for more: a record that can never fit would leave the
        // buffer full and Feed looping with take at 0.
        if (end + kHeader > kCapacity) return kNotAFrame;
        if (end + kHeader > length_) return kNeedMore;
        const std::size_t frameLength = wire::GetLe16(buffer_ + end + protocol::kRelayRecordFrameLengthOffset);
        end += kHeader + frameLength;
        if (end > kCapacity) return kNotAFrame;
    }
    return end <= length_ ? end : kNeedMore;
}

void StreamFrameReader::DropFront(std::size_t count) {
    // The ranges may overlap, hence memmove; count must not exceed length_, or the subtraction
    // wraps.
    std::memmove(buffer_, buffer_ + count, length_ - count);
    length_ -= count;
}

void StreamFrameReader::Feed(const std::uint8_t* data, std::size_t length, const FrameHandler& onFrame) {
    while (length > 0) {
        // With 1000 bytes buffered and 100 arriving, 24 are taken now and the other 76 after
        // frames are cut.
        const std::size_t take = std::min(length, kCapacity - length_);
        std::memcpy(buffer_ + length_, data, take);
        length_ += take;
        data += take;
        length -= take;
        for (;;) {
            const std::size_t frame = FrameLength();
            if (frame == kNeedMore) break;
            if (frame == kNotAFrame) {
                DropFront(1);
                continue;
            }
            // FrameLength gives a fixed-payload code's length before its payload has arrived.
            if (frame > length_) break;
            // The handler's pointer is into buffer_ and holds only until it returns, as DropFront
            // then moves the bytes.
            onFrame(buffer_, frame);
            DropFront(frame);
        }
    }
}

}  // namespace sim
