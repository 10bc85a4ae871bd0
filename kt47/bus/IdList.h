// Numbers as people type them for the bus: an ID, a channel, a count or a
// byte; lists of IDs or channels with ranges in them ("7", "20-29",
// "1,5,9-12"); bytes in hex. Strict: digits only (no sign, no blanks, no
// locale), checked against the limit as they come, so that no length of
// input can overflow. The command line, an assignment's range and the
// dialogue's prompt read their numbers here alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bus {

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

// A whole number from min to max written in decimal, or in hex after 0x or
// 0X when allowHex; nothing else (no sign, no blanks, no trailing
// characters). False leaves *value alone.
bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, bool allowHex, std::uint64_t* value);

// What a list of IDs or channels may hold; each caller keeps its own rules.
struct IdListRules {
    std::uint8_t max = 255;  // the highest number it may name
    // A number named twice counts once (a scan's list), or the list is
    // refused (an assignment's range, where a repeat is a slip of the pen).
    bool repeatsAllowed = true;
    // The numbers lowest first (a range is given out lowest first), or in
    // the order they are named (a scan's verdicts come in that order).
    bool ascending = false;
};

// A list as read: the numbers it names, or what is wrong with it.
struct IdList {
    enum class Problem {
        None,
        NotANumber,  // an item is neither a number from 0 to max nor a range FIRST-LAST of them
        Backwards,   // a range whose last number is below its first
        Repeated,    // a number named twice, where the rules refuse that
    };
    Problem problem = Problem::None;
    std::vector<std::uint8_t> ids;  // the numbers named, each once; empty unless the list is fine
    std::string item;               // the item at fault, as typed ("20-255", "29-20")
    int repeated = -1;              // Problem::Repeated: the number named twice

    bool Ok() const { return problem == Problem::None; }
};

// Reads items separated by commas, each a number or a range FIRST-LAST of
// them, within the rules: "7", "0-254", "1,5,9-12". The first item at fault,
// from the left, is the one reported. Nothing else is a list: no blanks, no
// empty item, no sign.
IdList ParseIdList(const std::string& text, const IdListRules& rules);

// Why a list is refused, in the words of an ID range: "'20-255' is not an ID
// (0-254) nor a range of them (as in 20-29)", "'29-20' runs backwards", "ID
// 25 stands twice in '20-29,25'". "" for a list that is fine. text: the list
// as typed.
std::string WhyNot(const IdList& list, const std::string& text, const IdListRules& rules);

// Exactly count bytes as 2 * count hex digits, two a byte, high nibble first
// ("0102A0ff"), without prefix or separator. Anything else leaves bytes alone.
enum class HexBytesProblem {
    None,
    WrongLength,  // not 2 * count characters
    NotHex,       // the right length, but a character that is not a hex digit
};
HexBytesProblem ParseHexBytes(const std::string& text, std::size_t count, std::uint8_t* bytes);

}  // namespace bus
