// Health's latency figures against a hand computation: nearest-rank
// percentiles (the smallest time with at least p% of the times at or below
// it), whatever the order the times came in.
#include <gtest/gtest.h>

#include <vector>

#include "kt47/bus/Health.h"

namespace {

TEST(HealthFigures, NearestRankPercentilesAtOneTwoTwentyAndAHundredTimes) {
    struct Case {
        const char* name;
        std::vector<double> ms;  // in the order they came
        bus::LatencyFigures want;
    };
    std::vector<double> hundred, twenty;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);  // the slowest first
    for (int i = 1; i <= 20; ++i) twenty.push_back(i);
    const Case cases[] = {
        {"none answered", {}, {0, 0, 0, 0, 0, 0, 0}},
        // min, p50, p95, p99, max, avg, last
        {"one", {4.5}, {4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5}},
        // p50: rank ceil(0.5 * 2) = 1; p95 and p99: rank 2.
        {"two", {3, 1}, {1, 1, 3, 3, 3, 2, 1}},
        // p95: rank 19; p99: rank ceil(19.8) = 20.
        {"twenty", twenty, {1, 10, 19, 20, 20, 10.5, 20}},
        // p50, p95, p99: ranks 50, 95, 99.
        {"a hundred", hundred, {1, 50, 95, 99, 100, 50.5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bus::LatencyFigures got = bus::FiguresOf(c.ms);
        EXPECT_DOUBLE_EQ(got.min, c.want.min);
        EXPECT_DOUBLE_EQ(got.p50, c.want.p50);
        EXPECT_DOUBLE_EQ(got.p95, c.want.p95);
        EXPECT_DOUBLE_EQ(got.p99, c.want.p99);
        EXPECT_DOUBLE_EQ(got.max, c.want.max);
        EXPECT_DOUBLE_EQ(got.avg, c.want.avg);
        EXPECT_DOUBLE_EQ(got.last, c.want.last);
    }
}

}  // namespace
