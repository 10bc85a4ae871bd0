// Cuts the byte stream that a master unit's USB side receives into direct
// frames. A frame's length follows from its code and, for a relay, from the
// records it announces. Bytes that cannot start a frame are dropped one at a
// time, as a device resynchronises; the buffer never grows past its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

class StreamFrameReader {
public:
    // Larger than any request the host sends (256 bytes); a relay that
    // announces more is no frame.
    static constexpr std::size_t kCapacity = 1024;

    using FrameHandler = std::function<void(const std::uint8_t* frame, std::size_t length)>;

    // Takes the bytes that arrived and hands each complete frame to onFrame.
    void Feed(const std::uint8_t* data, std::size_t length, const FrameHandler& onFrame);

    // Drops a frame left incomplete (the line went quiet in the middle of it).
    void DropPartial() { length_ = 0; }
    std::size_t Buffered() const { return length_; }

private:
    static constexpr std::size_t kNeedMore = 0;
    static constexpr std::size_t kNotAFrame = SIZE_MAX;

    // Length of the frame at the start of the buffer, kNeedMore or kNotAFrame.
    std::size_t FrameLength() const;
    void DropFront(std::size_t count);

    std::uint8_t buffer_[kCapacity];
    std::size_t length_ = 0;
};

}  // namespace sim
