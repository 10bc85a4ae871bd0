// Takes the fuzzer's bytes apart field by field; past the end every field is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/ScriptedD2xx.h"

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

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

    // Scripts the device's next read from the fields that follow: a status
    // flag (an I/O error for 1 in 16), the count the driver reports (LE16),
    // then the bytes that arrive.
    scripted_d2xx::ReadScript ScriptNextRead() {
        scripted_d2xx::ReadScript read;
        read.status = (Byte() & 0x0F) == 0 ? 4u : 0u;
        read.reportedCount = Le16();
        read.bytes = Rest();
        scripted_d2xx::Reads() = {read};
        return read;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
