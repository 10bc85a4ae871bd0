// The readers of typed numbers, ID lists and hex bytes, under the rules each
// caller keeps: a scan's list (up to 255, repeats counted once, in the order
// named) and an assignment's range (up to 254, a repeat refused, lowest
// first), with the words a refused range is told in.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kt47/bus/IdList.h"

namespace {

using Ids = std::vector<std::uint8_t>;
using Problem = bus::IdList::Problem;

// The three values are the highest ID taken, whether a repeat is let pass and counted once, and
// whether the result is put lowest first. A scan keeps the order typed, so "9-12,1" stays 9, 10,
// 11, 12, 1.
const bus::IdListRules kScan{255, true, false};
// The same three values the other way round: 255 is out of bounds here, a repeat refuses the whole
// list, and the IDs come back sorted.
const bus::IdListRules kRange{254, false, true};

// Both ends are included. The counter is an int because a std::uint8_t would wrap from 255 to 0
// and the loop for Span(0, 255) would never end.
Ids Span(int first, int last) {
    Ids ids;
    for (int id = first; id <= last; ++id) ids.push_back(static_cast<std::uint8_t>(id));
    return ids;
}

TEST(IdList, AScanListNamesEachNumberOnceInTheOrderNamed) {
    struct Case {
        const char* text;
        Ids ids;
    };
    // In "12,3,12,3-4" the second 12 adds nothing and 3-4 adds only its 4, which leaves 12, 3, 4.
    // A range with equal ends is one ID, and leading zeros neither change the value nor count
    // against a length limit.
    const Case cases[] = {
        {"0", {0}},
        {"7", {7}},
        {"1,5,9-12", {1, 5, 9, 10, 11, 12}},
        {"12,3,12,3-4", {12, 3, 4}},
        {"9-12,1,10-11", {9, 10, 11, 12, 1}},
        {"255", {255}},
        {"254-255,0", {254, 255, 0}},
        {"0-255", Span(0, 255)},
        {"5-5", {5}},
        {"007", {7}},
        {"00000000000000000000000000000000000000012", {12}},
    };
    for (const Case& c : cases) {
        const bus::IdList list = bus::ParseIdList(c.text, kScan);
        EXPECT_EQ(list.problem, Problem::None) << c.text;
        EXPECT_EQ(list.ids, c.ids) << c.text;
    }
}

TEST(IdList, ARangeIsGivenLowestFirst) {
    // The items are out of order on purpose: 7 is typed after 20-22 and must come out before it.
    const bus::IdList list = bus::ParseIdList("20-22,7,254", kRange);
    EXPECT_EQ(list.problem, Problem::None);
    EXPECT_EQ(list.ids, (Ids{7, 20, 21, 22, 254}));
    // An accepted list has no reason to tell, so the wording is empty.
    EXPECT_EQ(bus::WhyNot(list, "20-22,7,254", kRange), "");
    // Leading zeros are digits like any other, as in every number of kt47.
    EXPECT_EQ(bus::ParseIdList("0020", kRange).ids, (Ids{20}));
}

// Each refusal names the first item at fault from the left, under both rule
// sets where they agree, and an assignment's range words it.
TEST(IdList, AnythingElseIsRefusedWithTheItemAtFault) {
    struct Case {
        const char* text;
        Problem problem;
        // The text between two commas exactly as typed, blanks included: "1, 2" is at fault in "
        // 2", not in "2".
        const char* item;
        const char* why;  // under the range's rules
    };
    // An empty text is one empty item, not an empty list, and so is what follows a trailing comma.
    // A number above the bound is told as NotANumber, just like letters. "x,5-3" and "5-3,x" hold
    // the same two faults in either order, and the leftmost decides the problem.
    const Case cases[] = {
        {"", Problem::NotANumber, "", "'' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"-", Problem::NotANumber, "-", "'-' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"20-", Problem::NotANumber, "20-", "'20-' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"-20", Problem::NotANumber, "-20", "'-20' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"1-2-3", Problem::NotANumber, "1-2-3", "'1-2-3' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"a", Problem::NotANumber, "a", "'a' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"20-29,", Problem::NotANumber, "", "'' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {",7", Problem::NotANumber, "", "'' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"1,,2", Problem::NotANumber, "", "'' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"0x14", Problem::NotANumber, "0x14", "'0x14' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"+5", Problem::NotANumber, "+5", "'+5' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {" 5", Problem::NotANumber, " 5", "' 5' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"5 ", Problem::NotANumber, "5 ", "'5 ' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"1, 2", Problem::NotANumber, " 2", "' 2' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"1000", Problem::NotANumber, "1000", "'1000' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"99999999999999999999999", Problem::NotANumber, "99999999999999999999999",
         "'99999999999999999999999' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"5-3", Problem::Backwards, "5-3", "'5-3' runs backwards"},
        {"x,5-3", Problem::NotANumber, "x", "'x' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"5-3,x", Problem::Backwards, "5-3", "'5-3' runs backwards"},
    };
    for (const Case& c : cases) {
        // No row here holds a repeat or the number 255, the points on which the two rule sets
        // part, so both must give the same problem and item.
        for (const bus::IdListRules& rules : {kScan, kRange}) {
            const bus::IdList list = bus::ParseIdList(c.text, rules);
            EXPECT_EQ(list.problem, c.problem) << "'" << c.text << "' up to " << int(rules.max);
            EXPECT_EQ(list.item, c.item) << c.text;
            // A refusal gives back no IDs at all, even where good items came first: "20-29," does
            // not leave ten of them behind.
            EXPECT_TRUE(list.ids.empty()) << c.text;
        }
        // The wording carries the bound of the rules passed in, 254 here, so it is compared under
        // the range's rules alone.
        EXPECT_EQ(bus::WhyNot(bus::ParseIdList(c.text, kRange), c.text, kRange), c.why);
    }
}

TEST(IdList, TheRulesThatDifferAreEachCallersOwn) {
    struct Case {
        const char* text;
        Problem scan;  // up to 255, repeats counted once
        Problem range;  // up to 254, repeats refused
        const char* why;  // under the range's rules
    };
    // Items are judged from the left and the first fault ends it. In "1,1,x" the range stops at
    // the second 1, while the scan lets that pass and stops at x. In "5-7,3-6" the IDs 3 and 4 are
    // new, so 5 is the first told twice.
    const Case cases[] = {
        {"255", Problem::None, Problem::NotANumber, "'255' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"20-255", Problem::None, Problem::NotANumber,
         "'20-255' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"256", Problem::NotANumber, Problem::NotANumber,
         "'256' is not an ID (0-254) nor a range of them (as in 20-29)"},
        {"1,1", Problem::None, Problem::Repeated, "ID 1 stands twice in '1,1'"},
        {"20-29,25", Problem::None, Problem::Repeated, "ID 25 stands twice in '20-29,25'"},
        {"5-7,3-6", Problem::None, Problem::Repeated, "ID 5 stands twice in '5-7,3-6'"},
        {"1,1,x", Problem::NotANumber, Problem::Repeated, "ID 1 stands twice in '1,1,x'"},
        {"x,1,1", Problem::NotANumber, Problem::NotANumber, "'x' is not an ID (0-254) nor a range of them (as in 20-29)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bus::ParseIdList(c.text, kScan).problem, c.scan) << c.text;
        const bus::IdList range = bus::ParseIdList(c.text, kRange);
        EXPECT_EQ(range.problem, c.range) << c.text;
        EXPECT_EQ(bus::WhyNot(range, c.text, kRange), c.why);
    }
    // The repeated ID is given as a number as well as in the item, which names the single 25 and
    // not the range 20-29 that held it first.
    const bus::IdList repeated = bus::ParseIdList("20-29,25", kRange);
    EXPECT_EQ(repeated.repeated, 25);
    EXPECT_EQ(repeated.item, "25");
    // The bound is the caller's: a list of channels 0 to 3.
    EXPECT_EQ(bus::ParseIdList("0-3", bus::IdListRules{3, true, false}).ids, (Ids{0, 1, 2, 3}));
    // One above the caller's bound of 3 is refused, though both rule sets above would take it.
    EXPECT_EQ(bus::ParseIdList("4", bus::IdListRules{3, true, false}).problem, Problem::NotANumber);
}

TEST(ParseNumber, DigitsWithinTheBoundsAndHexOnlyWhereAllowed) {
    // A value that no row expects, so that a refused text which still wrote to the output is
    // noticed.
    constexpr std::uint64_t kUntouched = 4242;
    // The largest value that fits: 18446744073709551615 is taken, and one more must be refused
    // instead of wrapping round to 0.
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::uint64_t min, max;
        bool hex;
        bool ok;
        std::uint64_t value;
    };
    // Both bounds are included. A leading zero does not mean octal, so "0255" is 255, and allowing
    // hex does not make plain digits hex: "12" stays 12. The prefix and the digits may be in
    // either case, but "0x" needs a digit after it. In the refused rows the last value is not
    // used.
    const Case cases[] = {
        {"0", 0, 255, false, true, 0},
        {"255", 0, 255, false, true, 255},
        {"0255", 0, 255, false, true, 255},
        {"256", 0, 255, false, false, 0},
        {"0", 1, 255, false, false, 0},
        {"1", 1, 255, false, true, 1},
        {"18446744073709551615", 0, kMax64, false, true, kMax64},
        {"18446744073709551616", 0, kMax64, false, false, 0},
        {"00000000000000000000000000000000000000001", 0, 9, false, true, 1},
        {"", 0, 255, false, false, 0},
        {"-1", 0, 255, false, false, 0},
        {"+1", 0, 255, false, false, 0},
        {" 1", 0, 255, false, false, 0},
        {"1 ", 0, 255, false, false, 0},
        {"1.0", 0, 255, false, false, 0},
        {"0x1F", 0, 255, false, false, 0},
        {"0x1F", 0, 255, true, true, 31},
        {"0XfF", 0, 255, true, true, 255},
        {"0x0000FF", 0, 255, true, true, 255},
        {"0x100", 0, 255, true, false, 0},
        {"0xFFFFFFFF", 0, 0xFFFFFFFF, true, true, 0xFFFFFFFF},
        {"0x100000000", 0, 0xFFFFFFFF, true, false, 0},
        {"0x", 0, 255, true, false, 0},
        {"0xG", 0, 255, true, false, 0},
        {"0x-1", 0, 255, true, false, 0},
        {"0x0", 1, 255, true, false, 0},
        {"x1", 0, 255, true, false, 0},
        {"12", 0, 255, true, true, 12},
    };
    for (const Case& c : cases) {
        std::uint64_t value = kUntouched;
        EXPECT_EQ(bus::ParseNumber(c.text, c.min, c.max, c.hex, &value), c.ok) << "'" << c.text << "'";
        // On refusal the output must keep what it held before the call.
        EXPECT_EQ(value, c.ok ? c.value : kUntouched) << "'" << c.text << "'";
    }
}

TEST(ParseHexBytes, ExactlyTwoDigitsAByte) {
    // The filler differs from all four expected bytes, so a byte left unwritten would show.
    std::uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(bus::ParseHexBytes("0A1bC2fF", 4, bytes), bus::HexBytesProblem::None);
    EXPECT_EQ(Ids(bytes, bytes + 4), (Ids{0x0A, 0x1B, 0xC2, 0xFF}));

    struct Case {
        const char* text;
        bus::HexBytesProblem problem;
    };
    // The first three texts have 0, 7 and 10 characters where 4 bytes need 8. The others have
    // exactly 8, so they pass the length and fail on a character: the x of a prefix, a G, a blank.
    const Case cases[] = {
        {"", bus::HexBytesProblem::WrongLength},
        {"0A1bC2f", bus::HexBytesProblem::WrongLength},
        {"0A1bC2fF00", bus::HexBytesProblem::WrongLength},
        {"0x1bC2fF", bus::HexBytesProblem::NotHex},
        {"0A1bC2fG", bus::HexBytesProblem::NotHex},
        {"0A 1bC2f", bus::HexBytesProblem::NotHex},
    };
    for (const Case& c : cases) {
        std::uint8_t untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(bus::ParseHexBytes(c.text, 4, untouched), c.problem) << c.text;
        // Nothing is written unless the whole text is good: "0A1bC2fG" has three valid bytes
        // before its fault, and none of them may reach the output.
        EXPECT_EQ(Ids(untouched, untouched + 4), (Ids{0xEE, 0xEE, 0xEE, 0xEE})) << c.text;
    }
}

}  // namespace
