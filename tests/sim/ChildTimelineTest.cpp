// Children that come and go on the bus's virtual clock, children that answer
// at 255 beside others, and how a description gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Bus.h"

namespace {

// The bytes the master answers to a GET_ID relayed to id on channel 0.
std::vector<std::uint8_t> AskAt(sim::MasterUnit& master, std::uint8_t id) {
    // One relay record: channel 0, the ID, a two-byte frame, three reply bytes expected, then
    // GET_ID with its checksum.
    const std::uint8_t frame[] = {0x08, 0x01, 0x00, id, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    return master.Exchange(frame, sizeof frame, 1);
}

// A piece of length 0 followed by the master's status: the relay itself worked, but no child
// answered.
const std::vector<std::uint8_t> kNobody255 = {0x00, 0xFF, 0x00, 0x00, 0x64};
// Child 12 answers 0x0C, status 0x64 and the sum 0x70.
const std::vector<std::uint8_t> kTwelve255 = {0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64};

TEST(ChildTimeline, AChildAnswersOnlyWhileItIsAttached) {
    sim::Bus bus;
    std::string error;
    ASSERT_TRUE(bus.Describe("child=12,from:1000,until:2000;child=40,until:500", &error)) << error;
    sim::MasterUnit& master = bus.Master(0);
    struct Moment {
        std::uint64_t ms;
        std::vector<std::uint8_t> at255;
    };
    const std::vector<std::uint8_t> forty = {0x00, 0xFF, 0x03, 0x00, 0x28, 0x64, 0x8C, 0x64};
    // The start time is inclusive and the end exclusive: child 40 still answers at 499 but not at
    // 500, and child 12 answers at 1000 and 1999 but not at 2000. At most one is attached at a
    // time.
    for (const Moment& m : {Moment{0, forty}, Moment{499, forty}, Moment{500, kNobody255}, Moment{1000, kTwelve255},
                            Moment{1999, kTwelve255}, Moment{2000, kNobody255}}) {
        // Setting the clock directly moves to the moment without waiting.
        master.nowMs = m.ms;
        EXPECT_EQ(AskAt(master, 0xFF), m.at255) << m.ms << " ms";
    }
}

TEST(ChildTimeline, BroadcastChildrenAnswerAt255BesideOthersAndCollide) {
    sim::Bus bus;
    std::string error;
    ASSERT_TRUE(bus.Describe("child=30;child=12,broadcast", &error)) << error;
    EXPECT_EQ(AskAt(bus.Master(0), 0xFF), kTwelve255);
    ASSERT_TRUE(bus.Describe("child=30;child=12,broadcast;child=12,broadcast", &error)) << error;
    // Two answers at once spoil the checksum: 0x0C + 0x64 is 0x70, but 0x8F arrives.
    EXPECT_EQ(AskAt(bus.Master(0), 0xFF), (std::vector<std::uint8_t>{0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x8F, 0x64}));
    // A new description replaces the earlier children; a broadcast child left over would still
    // answer here.
    ASSERT_TRUE(bus.Describe("child=30;child=12", &error)) << error;
    EXPECT_EQ(AskAt(bus.Master(0), 0xFF), kNobody255);  // two plain children: nobody at 255
}

TEST(ChildTimeline, BadTimesAndKillValuesAreRefused) {
    sim::Bus bus;
    std::string error;
    for (const char* bad : {"child=12,from:x", "child=12,until:", "child=12,from:-1", "fault=kill:3@2", "fault=kill@0"}) {
        // Emptied first, so a text found afterwards comes from this description.
        error.clear();
        EXPECT_FALSE(bus.Describe(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_EQ(error, "bad exchange number in fault 'kill@0'");
    // Exchange numbers start at 1, so 0 is refused above while 1000 is accepted.
    ASSERT_TRUE(bus.Describe("child=12;fault=kill@1000", &error)) << error;
}

}  // namespace
