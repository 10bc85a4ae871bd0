/*
 * Turns typed text into numbers, lists of numbers and raw bytes, refusing malformed input. A list
 * is cut at its commas, and both ends of an item go through the same number parser, so limit and
 * overflow checks are shared. The first fault ends the reading and is kept in the result, from
 * which the refusal is worded afterwards. No state outlasts a call.
 */
#include "kt47/bus/IdList.h"

#include <algorithm>
#include <utility>

namespace bus {

namespace {

// The value of a hex digit, or -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, bool allowHex, std::uint64_t* value) {
    std::uint64_t result = 0;
    // A bare "0x" is too short for this branch and is refused as decimal, at the x.
    if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (std::size_t i = 2; i < text.size(); ++i) {
            const int digit = HexDigit(text[i]);
            if (digit < 0) return false;
            const unsigned nibble = static_cast<unsigned>(digit);
            // Tested before multiplying, so result cannot overflow; nibble > max comes first
            // because max - nibble would wrap. With max 255, "0x100" reaches result 16, and 16 >
            // (255 - 0) / 16 = 15 refuses it.
            if (nibble > max || result > (max - nibble) / 16) return false;
            result = result * 16 + nibble;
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

IdList ParseIdList(const std::string& text, const IdListRules& rules) {
    IdList list;
    bool named[256] = {};
    std::vector<std::uint8_t> ids;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        const std::string from = item.substr(0, dash);
        // Only the first dash splits: "1-2-3" leaves "2-3" as the upper end, which ParseNumber
        // refuses.
        const std::string to = dash == std::string::npos ? from : item.substr(dash + 1);
        std::uint64_t first = 0, last = 0;
        const bool numbers =
            ParseNumber(from, 0, rules.max, false, &first) && ParseNumber(to, 0, rules.max, false, &last);
        if (!numbers || last < first) {
            list.problem = numbers ? IdList::Problem::Backwards : IdList::Problem::NotANumber;
            list.item = item;
            return list;
        }
        // n is wider than a byte, so a range ending at 255 can step to 256 and stop.
        for (std::uint64_t n = first; n <= last; ++n) {
            if (named[n] && !rules.repeatsAllowed) {
                list.problem = IdList::Problem::Repeated;
                list.item = item;
                list.repeated = static_cast<int>(n);
                return list;
            }
            if (!named[n]) ids.push_back(static_cast<std::uint8_t>(n));
            named[n] = true;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (rules.ascending) std::sort(ids.begin(), ids.end());
    // Handed over only here, so the early returns leave list.ids empty.
    list.ids = std::move(ids);
    return list;
}

// Pass the text and rules that ParseIdList was given: list keeps neither the limit nor the whole
// text.
std::string WhyNot(const IdList& list, const std::string& text, const IdListRules& rules) {
    switch (list.problem) {
        case IdList::Problem::None: return "";
        case IdList::Problem::NotANumber:
            return "'" + list.item + "' is not an ID (0-" + std::to_string(rules.max) +
                   ") nor a range of them (as in 20-29)";
        case IdList::Problem::Backwards: return "'" + list.item + "' runs backwards";
        case IdList::Problem::Repeated:
            return "ID " + std::to_string(list.repeated) + " stands twice in '" + text + "'";
    }
    return "";
}

HexBytesProblem ParseHexBytes(const std::string& text, std::size_t count, std::uint8_t* bytes) {
    if (text.size() != 2 * count) return HexBytesProblem::WrongLength;
    // A full pass before the first write keeps bytes untouched on failure, and no -1 reaches the
    // shift below.
    for (char c : text) {
        if (HexDigit(c) < 0) return HexBytesProblem::NotHex;
    }
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    }
    return HexBytesProblem::None;
}

}  // namespace bus
