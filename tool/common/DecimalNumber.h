// Strict reading of numbers typed by people, shared by the dialogue's prompt
// and the command line: digits only (no sign, no spaces, no locale), checked
// against a limit as they come, so that no length of input can overflow.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

// Takes decimal digits one at a time and tells whether the number so far
// still stays within max.
class DecimalAccumulator {
public:
    explicit DecimalAccumulator(std::uint64_t max) : max_(max) {}

    // False for a character that is not a decimal digit.
    bool Add(char c) {
        if (c < '0' || c > '9') return false;
        digits_ = true;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (!tooLarge_) {
            if (digit > max_ || value_ > (max_ - digit) / 10) {
                tooLarge_ = true;
            } else {
                value_ = value_ * 10 + digit;
            }
        }
        return true;
    }
    bool HasDigits() const { return digits_; }
    bool TooLarge() const { return tooLarge_; }
    std::uint64_t Value() const { return value_; }

private:
    std::uint64_t max_;
    std::uint64_t value_ = 0;
    bool digits_ = false;
    bool tooLarge_ = false;
};

// A whole number from min to max written in decimal, or in hex after 0x
// when allowHex; nothing else (no sign, no blanks, no trailing characters).
bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, bool allowHex, std::uint64_t* value);

}  // namespace tool
