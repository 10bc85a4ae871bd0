// The wall times that the assignment log and watch's changes carry.
#include "kt47/bus/UtcTime.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(UtcTime, IsoTimesAtTheEdgesOfSecondsDaysAndTheEpoch) {
    // Seconds round down, not toward zero, so times before 1970 keep a positive fraction: -1001 ms
    // is second -2 plus 999 ms, hence 23:59:58.999.
    const struct {
        std::int64_t unixMs;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {999, "1970-01-01T00:00:00.999Z"},
        {1000, "1970-01-01T00:00:01.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},      // ms stay within 0-999 before 1970
        {-1000, "1969-12-31T23:59:59.000Z"},
        {-1001, "1969-12-31T23:59:58.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {1797638399999, "2026-12-18T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(bus::IsoTimeOf(c.unixMs), c.text) << c.unixMs;
}

TEST(UtcTime, NowIsTheWallClockInTheSameForm) {
    // Two readings bracket the one under test, so no fixed time is needed; a clock set back
    // between them would fail the test.
    const std::int64_t before = bus::UnixNowMs();
    const std::string now = bus::UtcNow();
    const std::int64_t after = bus::UnixNowMs();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << now;
    // Text order is time order here, because the fields have fixed widths and run from year down
    // to millisecond.
    EXPECT_GE(now, bus::IsoTimeOf(before));
    EXPECT_LE(now, bus::IsoTimeOf(after));
}

}  // namespace
