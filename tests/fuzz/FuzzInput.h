// Takes the fuzzer's bytes apart field by field; past the end every field is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kt47/d2xx/scripted/ScriptedD2xx.h"

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Le16() {
        const std::uint8_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        std::vector<std::uint8_t> bytes;
        while (count-- > 0 && at_ < size_) bytes.push_back(data_[at_++]);
        return bytes;
    }
    std::vector<std::uint8_t> Rest() { return Bytes(size_ - at_); }

    // A read of the device from the fields that follow: a flag byte (its low
    // nibble 0, one in 16, makes the read fail with an I/O error; the high
    // nibble is left to the target, see Flag()), the most bytes that arrive
    // (LE16), then the bytes the device has to give: the given count of them,
    // or all that remain with rest set.
    scripted_d2xx::ReadScript NextRead(bool rest) {
        scripted_d2xx::ReadScript read;
        flag_ = Byte();
        read.status = (flag_ & 0x0F) == 0 ? 4u : 0u;
        read.count = Le16();
        read.bytes = rest ? Rest() : Bytes(read.count);
        return read;
    }
    // The same with all remaining bytes, scripted as the device's only read.
    scripted_d2xx::ReadScript ScriptNextRead() {
        const scripted_d2xx::ReadScript read = NextRead(true);
        scripted_d2xx::Reads() = {read};
        return read;
    }
    // The high nibble of the last read's flag byte.
    int Flag() const { return flag_ >> 4; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint8_t flag_ = 0;
};
