// The ID list reader with any text under any rules, against a reading of the
// same bytes of its own. The first byte holds the rules (bit 0: a repeat
// counts once, else it refuses the list; bit 1: lowest first, else in the
// order named), the second the highest number allowed, the rest is the text.
//
// A list is accepted exactly when every item between commas is a decimal
// number from 0 to the highest, or two of them joined by one '-' and not
// running backwards, and, where repeats are refused, no number is named
// twice; it then reports every number named, each once, in the order the
// rules ask. Else the first item at fault from the left is reported, with
// why, and no number at all.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kt47/bus/IdList.h"
#include "tests/fuzz/Oracle.h"

namespace {

using Problem = bus::IdList::Problem;

struct Reading {
    Problem problem = Problem::None;
    std::string item;
    int repeated = -1;
    std::vector<std::uint8_t> ids;
};

// The value of a decimal number within max, or -1. Compares digit strings
// instead of accumulating, so that no arithmetic of the reader's kind is
// repeated.
int NumberWithin(const std::string& text, unsigned max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    const std::size_t significant = text.find_first_not_of('0');
    const std::string digits = significant == std::string::npos ? "0" : text.substr(significant);
    const std::string highest = std::to_string(max);
    if (digits.size() > highest.size() || (digits.size() == highest.size() && digits > highest)) return -1;
    return std::stoi(digits);
}

Reading ReadIndependently(const std::string& text, const bus::IdListRules& rules) {
    std::vector<std::string> items(1);
    for (char c : text) {
        if (c == ',') {
            items.emplace_back();
        } else {
            items.back() += c;
        }
    }
    Reading reading;
    std::vector<bool> named(256, false);
    std::vector<std::uint8_t> order;
    for (const std::string& item : items) {
        const auto dashes = std::count(item.begin(), item.end(), '-');
        int first = -1, last = -1;
        if (dashes == 0) {
            first = last = NumberWithin(item, rules.max);
        } else if (dashes == 1) {
            const std::size_t dash = item.find('-');
            first = NumberWithin(item.substr(0, dash), rules.max);
            last = NumberWithin(item.substr(dash + 1), rules.max);
        }
        if (first < 0 || last < 0) {
            reading.problem = Problem::NotANumber;
            reading.item = item;
            return reading;
        }
        if (last < first) {
            reading.problem = Problem::Backwards;
            reading.item = item;
            return reading;
        }
        for (int n = first; n <= last; ++n) {
            if (named[n] && !rules.repeatsAllowed) {
                reading.problem = Problem::Repeated;
                reading.item = item;
                reading.repeated = n;
                return reading;
            }
            if (!named[n]) order.push_back(static_cast<std::uint8_t>(n));
            named[n] = true;
        }
    }
    if (rules.ascending) {
        for (int n = 0; n < 256; ++n) {
            if (named[n]) reading.ids.push_back(static_cast<std::uint8_t>(n));
        }
    } else {
        reading.ids = order;
    }
    return reading;
}

// How a caller words a refused range.
std::string ExpectedWords(const Reading& reading, const std::string& text, const bus::IdListRules& rules) {
    switch (reading.problem) {
        case Problem::None: return "";
        case Problem::NotANumber:
            return "'" + reading.item + "' is not an ID (0-" + std::to_string(rules.max) +
                   ") nor a range of them (as in 20-29)";
        case Problem::Backwards: return "'" + reading.item + "' runs backwards";
        case Problem::Repeated: return "ID " + std::to_string(reading.repeated) + " stands twice in '" + text + "'";
    }
    return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oracle::Require;
    bus::IdListRules rules;
    const std::uint8_t flags = size > 0 ? data[0] : 0;
    rules.repeatsAllowed = (flags & 1) != 0;
    rules.ascending = (flags & 2) != 0;
    rules.max = size > 1 ? data[1] : 255;
    const std::string text = size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : "";

    const Reading expected = ReadIndependently(text, rules);
    const bus::IdList list = bus::ParseIdList(text, rules);
    Require(list.Ok() == (expected.problem == Problem::None),
            list.Ok() ? "a text that is no such list was taken" : "a list within the rules was refused");
    Require(list.problem == expected.problem, "the refusal names another fault than the first");
    Require(list.ids == expected.ids, list.Ok() ? "the numbers reported are not those named, each once, in order"
                                                : "a refused list reports numbers");
    if (!list.Ok()) {
        Require(list.item == expected.item, "the item at fault is not the first from the left");
        Require(list.repeated == expected.repeated, "the number named twice is not the one repeated first");
    }
    for (std::uint8_t id : list.ids) Require(id <= rules.max, "a number above the highest allowed was reported");
    Require(bus::WhyNot(list, text, rules) == ExpectedWords(expected, text, rules),
            "the refusal is not worded as the caller words it");
    return 0;
}
