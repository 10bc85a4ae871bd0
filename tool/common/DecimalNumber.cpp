/*
 * Reads a whole text as one unsigned number from min to max, in hex after 0x if the caller allows
 * it and otherwise in decimal, and writes *value only on success.
 */
#include "tool/common/DecimalNumber.h"

namespace tool {

bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, bool allowHex, std::uint64_t* value) {
    std::uint64_t result = 0;
    if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (std::size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            // Tested before the multiplication, so result can neither pass max nor wrap; digit >
            // max keeps max - digit from wrapping. With max 255, 0xFF passes (15 <= 240 / 16) and
            // 0xFFF fails at its third digit.
            if (digit > max || result > (max - digit) / 16) return false;
            result = result * 16 + digit;
        }
    } else {
        DecimalAccumulator number(max);
        for (char c : text) {
            if (!number.Add(c)) return false;
        }
        if (!number.HasDigits() || number.TooLarge()) return false;
        result = number.Value();
    }
    if (result < min) return false;
    *value = result;
    return true;
}

}  // namespace tool
