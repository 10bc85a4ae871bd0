#include "sim/StreamFrameReader.h"

#include <algorithm>
#include <cstring>

#include "module/Protocol.h"
#include "sim/ModuleCommand.h"

namespace sim {

std::size_t StreamFrameReader::FrameLength() const {
    if (length_ == 0) return kNeedMore;
    const std::uint8_t code = buffer_[0];
    const int payload = PayloadLengthOf(code);
    if (payload >= 0) return 1 + static_cast<std::size_t>(payload);
    if (code != CM_CMD_RELAY) return kNotAFrame;

    // 8, N, then N records of channel, id, L (LE16), R (LE16), frame[L].
    if (length_ < 2) return kNeedMore;
    const std::size_t records = buffer_[1];
    std::size_t end = 2;
    for (std::size_t r = 0; r < records; ++r) {
        if (end + 6 > kCapacity) return kNotAFrame;
        if (end + 6 > length_) return kNeedMore;
        const std::size_t frameLength = buffer_[end + 2] | (buffer_[end + 3] << 8);
        end += 6 + frameLength;
        if (end > kCapacity) return kNotAFrame;
    }
    return end <= length_ ? end : kNeedMore;
}

void StreamFrameReader::DropFront(std::size_t count) {
    std::memmove(buffer_, buffer_ + count, length_ - count);
    length_ -= count;
}

void StreamFrameReader::Feed(const std::uint8_t* data, std::size_t length, const FrameHandler& onFrame) {
    while (length > 0) {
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
            if (frame > length_) break;
            onFrame(buffer_, frame);
            DropFront(frame);
        }
    }
}

}  // namespace sim
