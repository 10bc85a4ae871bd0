// The batched bus scan against bus layouts on the simulated bus, under both
// ways a master may treat a record for an ID that nobody holds.
#include "kt47/bus/BusScan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

struct Collected : bus::ScanObserver {
    void OnResult(const bus::ProbeResult& result) override {
        const int key = result.target.channel * 256 + result.target.id;
        ++seen[key];
        verdicts[key] = result.verdict;
        moduleIds[key] = result.moduleId;
    }
    std::map<int, int> seen;
    std::map<int, bus::Verdict> verdicts;
    std::map<int, int> moduleIds;
};

struct Layout {
    const char* name;
    std::string bus;  // KT47_SIM, without the master item
    std::vector<int> channels;
    bool with255;
};

std::vector<bus::Target> TargetsOf(const Layout& layout) {
    std::vector<bus::Target> targets;
    for (int channel : layout.channels) {
        for (int id = 0; id <= (layout.with255 ? 255 : 254); ++id) {
            targets.push_back({static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(id)});
        }
    }
    return targets;
}

// What the scan must say of one (channel, ID), worked out from the simulated
// children themselves.
bus::Verdict Expected(const sim::MasterUnit& unit, int channel, int id, bool echo, int* moduleId) {
    if (echo) return bus::Verdict::Garbled;
    int holders = 0;
    bool refuses = false;
    for (const sim::ChildUnit& child : unit.children) {
        if (id == CM_MASTER_ID ? unit.children.size() == 1 : (child.channel == channel && child.id == id)) {
            ++holders;
            refuses = child.refuses;
            *moduleId = child.id;
        }
    }
    if (holders == 0) return bus::Verdict::Absent;
    if (holders > 1) return bus::Verdict::Garbled;
    return refuses ? bus::Verdict::Refused : bus::Verdict::Present;
}

std::string ChildrenAt(int from, int to) {
    std::string text;
    for (int id = from; id <= to; ++id) text += ";child=" + std::to_string(id);
    return text;
}

class BusScanTest : public SimBusTest {};

TEST_F(BusScanTest, EveryLayoutGetsExactVerdictsUnderBothMasterBehaviours) {
    const Layout layouts[] = {
        {"empty bus", "", {0}, false},
        {"one child at 0", ";child=0", {0}, false},
        {"one child at 254", ";child=254", {0}, false},
        {"one child, asked at 255 too", ";child=12", {0}, true},
        {"a child at 255 itself", ";child=255", {0}, true},
        {"31 children", ChildrenAt(0, 30), {0}, false},
        {"32 children", ChildrenAt(0, 31), {0}, false},
        {"two children share an ID", ";child=7;child=40;child=40", {0}, false},
        {"a child that refuses", ";child=3;child=50,refuse;child=200", {0}, false},
        {"several channels", ";child=5;child=5,channel:1;child=9,channel:2;child=77,channel:1", {0, 1, 2}, false},
        {"an echoing line", ";child=5;child=9;fault=echo", {0}, false},
    };
    for (const char* behaviour : {"", ",missing:silent"}) {
        for (const Layout& layout : layouts) {
            const std::string where = std::string(layout.name) + (behaviour[0] ? " (silent master)" : "");
            std::string error;
            ASSERT_TRUE(bus().Describe("master=1" + std::string(behaviour) + layout.bus, &error)) << error;
            KT47 master;
            ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
            const std::vector<bus::Target> targets = TargetsOf(layout);
            bus::BusScan scan;
            Collected collected;
            bus::ScanTotals totals;
            const bool echo = layout.bus.find("fault=echo") != std::string::npos;
            EXPECT_TRUE(scan.Run(master, targets.data(), targets.size(), 31, 0, collected, &totals))
                << where << ": " << scan.errorText;
            std::size_t present = 0;
            for (const bus::Target& t : targets) {
                const int key = t.channel * 256 + t.id;
                int moduleId = -1;
                const bus::Verdict want = Expected(bus().Master(0), t.channel, t.id, echo, &moduleId);
                ASSERT_EQ(collected.seen[key], 1) << where << ": " << int(t.channel) << "/" << int(t.id);
                EXPECT_EQ(collected.verdicts[key], want) << where << ": " << int(t.channel) << "/" << int(t.id)
                                                         << " is " << bus::NameOf(collected.verdicts[key]);
                if (want == bus::Verdict::Present) {
                    EXPECT_EQ(collected.moduleIds[key], moduleId) << where;
                    present += t.id != CM_MASTER_ID ? 1 : 0;
                }
            }
            EXPECT_EQ(totals.asked, targets.size()) << where;
            EXPECT_EQ(totals.present, present) << where;
            // A master that answers every record needs no split. An echo is
            // the line's fault, not a record's: its batch is asked again in
            // halves, down to single records, each still an echo.
            if (!behaviour[0] && !echo) {
                const std::size_t batches = (targets.size() + 30) / 31;
                EXPECT_EQ(totals.exchanges, batches) << where;
                EXPECT_EQ(totals.masterChecks, 0u) << where;
            } else {
                // Two probes per ID (silence is asked twice) and the splits, at most.
                const std::size_t batches = (targets.size() + 30) / 31;
                EXPECT_LE(totals.exchanges, 2 * targets.size() + 2 * batches) << where;
            }
            EXPECT_LE(totals.masterChecks, 2u) << where;
            master.Close();
        }
    }
}

TEST_F(BusScanTest, SilenceFromAMasterThatGivesEmptyPiecesIsNeverAbsence) {
    // One probe per ID; the master has answered IDs 0 to 2 with empty
    // pieces, then one exchange for ID 3 gets no byte: asked again, not
    // called absent. Twice nothing there is a damaged line, not absence.
    struct Case {
        const char* bus;
        bus::Verdict verdict;
    };
    const Case cases[] = {
        {"master=1;child=3;fault=silent@4", bus::Verdict::Present},
        {"master=1;child=3;fault=call-zero@21", bus::Verdict::Present},
        {"master=1;child=3;fault=silent@4;fault=silent@5", bus::Verdict::Garbled},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus().Describe(c.bus, &error)) << error;
        KT47 master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        const std::vector<bus::Target> targets = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}};
        bus::BusScan scan;
        Collected collected;
        bus::ScanTotals totals;
        EXPECT_TRUE(scan.Run(master, targets.data(), targets.size(), 1, 0, collected, &totals)) << c.bus;
        EXPECT_EQ(collected.verdicts[3], c.verdict) << c.bus;
        for (int id : {0, 1, 2, 4, 5}) EXPECT_EQ(collected.verdicts[id], bus::Verdict::Absent) << c.bus << " " << id;
    }
}

// A present module is never called absent for a failure that says nothing of
// it: a driver failure retried and failing again ends the scan; silence on
// the first records, before the master has shown that it gives missing
// children empty pieces, is asked twice, and IDs held absent from silence
// are asked again once it has.
TEST_F(BusScanTest, FailuresThatSayNothingOfAModuleNeverMakeItAbsent) {
    struct Case {
        const char* bus;
        int firstId, lastId, batch;
        std::vector<int> present;  // the verdicts a completed scan must give; the rest absent
        const char* error;         // the scan fails with this errorText instead ("" for none)
        std::vector<int> garbled = {};  // ... but for these, whose replies came damaged
    };
    const Case cases[] = {
        {"master=1;child=3;fault=read-error@1;fault=read-error@2", 3, 3, 31, {3}, ""},
        {"master=1;child=3;child=5;fault=write-error@1;fault=write-error@2", 3, 10, 1, {3, 5}, ""},
        {"master=1;child=3;fault=read-error@1;fault=read-error@2;fault=read-error@3", 3, 3, 31, {},
         "the link failed asking 0/3 (ParentModule transfer error! (Fail in FT_Read 4))"},
        // A driver failure and one lost reply are not twice silence, even
        // from a master that is silent for missing children.
        {"master=1;child=3;fault=write-error@1;fault=silent@2", 3, 3, 1, {3}, ""},
        {"master=1,missing:silent;child=3;fault=write-error@1;fault=silent@2", 3, 3, 1, {3}, ""},
        // Replies that came short are no silence, and an echo is asked again.
        {"master=1,missing:silent;child=3;child=100;fault=cut:4@14;fault=cut:4@15", 0, 254, 31, {100}, "", {3}},
        {"master=1;child=3;fault=echo@1", 0, 254, 31, {3}, ""},
        {"master=1;child=3;fault=read-error@1", 3, 3, 31, {3}, ""},
        {"master=1;child=0;child=5;fault=silent@1", 0, 10, 1, {0, 5}, ""},
        {"master=1;child=0;child=5;fault=silent@1;fault=silent@2", 0, 10, 1, {0, 5}, ""},
        {"master=1;child=3;fault=silent@1", 3, 3, 31, {3}, ""},
        {"master=1;child=0;fault=silent@1", 0, 254, 31, {0}, ""},
        {"master=1;child=0;fault=silent@1;fault=silent@2;fault=silent@3", 0, 254, 31, {0}, ""},
        {"master=1;child=0;fault=silent@1;fault=silent@2;fault=silent@3;fault=silent@4;fault=silent@5", 0, 254, 31, {0}, ""},
        {"master=1;child=0;fault=silent@1;fault=silent@2;fault=silent@3;fault=silent@4;fault=silent@5;fault=silent@6", 0, 254,
         31, {0}, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus().Describe(c.bus, &error)) << error;
        KT47 master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        std::vector<bus::Target> targets;
        for (int id = c.firstId; id <= c.lastId; ++id) targets.push_back({0, static_cast<std::uint8_t>(id)});
        bus::BusScan scan;
        Collected collected;
        const bool completed = scan.Run(master, targets.data(), targets.size(), c.batch, 0, collected, nullptr);
        EXPECT_EQ(completed, c.error[0] == '\0') << c.bus << ": " << scan.errorText;
        EXPECT_STREQ(scan.errorText, c.error) << c.bus;
        for (const auto& [id, verdict] : collected.verdicts) {
            const bool child = std::find(c.present.begin(), c.present.end(), id) != c.present.end();
            const bool garbled = std::find(c.garbled.begin(), c.garbled.end(), id) != c.garbled.end();
            const bus::Verdict want = garbled ? bus::Verdict::Garbled : child ? bus::Verdict::Present : bus::Verdict::Absent;
            EXPECT_EQ(verdict, want) << c.bus << ": ID " << id;
            EXPECT_EQ(collected.seen[id], 1) << c.bus << ": ID " << id;
        }
        if (completed) {
            EXPECT_EQ(collected.verdicts.size(), targets.size()) << c.bus;
        }
    }
}

TEST_F(BusScanTest, ARequestOrReplyThatDoesNotAddUpIsAskedAgain) {
    // A record stating an empty piece with its bytes behind it, a module
    // saying the frame it got failed its checksum, a record answered for
    // another address: each exchange is asked again in halves.
    for (const char* faults : {";fault=length:0@1", ";fault=call-corrupt:8@6", ";fault=call-corrupt:3@6"}) {
        std::string error;
        ASSERT_TRUE(bus().Describe(std::string("master=1;child=0;child=7;child=30") + faults, &error)) << error;
        KT47 master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        std::vector<bus::Target> targets;
        for (int id = 0; id < 31; ++id) targets.push_back({0, static_cast<std::uint8_t>(id)});
        bus::BusScan scan;
        Collected collected;
        bus::ScanTotals totals;
        EXPECT_TRUE(scan.Run(master, targets.data(), targets.size(), 31, 0, collected, &totals)) << faults;
        for (int id = 0; id < 31; ++id) {
            const bool child = id == 0 || id == 7 || id == 30;
            EXPECT_EQ(collected.verdicts[id], child ? bus::Verdict::Present : bus::Verdict::Absent) << faults << " " << id;
        }
        EXPECT_EQ(totals.exchanges, 3u) << faults << ": the damaged exchange and its two halves";
    }
}

TEST_F(BusScanTest, ASilentMasterEndsTheScanAsFailed) {
    std::string error;
    ASSERT_TRUE(bus().Describe("master=1;child=12;fault=silent", &error));
    KT47 master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    const std::vector<bus::Target> targets = TargetsOf({"", "", {0}, false});
    bus::BusScan scan;
    Collected collected;
    bus::ScanTotals totals;
    EXPECT_FALSE(scan.Run(master, targets.data(), targets.size(), 31, 0, collected, &totals));
    EXPECT_STREQ(scan.errorText,
                 "the master stopped answering (Read size missmatch: required 2  actual 0  Status 0)");
    for (const auto& [key, verdict] : collected.verdicts) EXPECT_NE(verdict, bus::Verdict::Present) << key;
    EXPECT_EQ(master.timeoutMs, 2000u) << "the timeouts are set back";
}

// A master that has answered with empty pieces, then falls silent for good:
// its silence is not a bus of garbled IDs but a scan that failed.
TEST_F(BusScanTest, AMasterThatFallsSilentMidScanEndsItAsFailed) {
    std::string description = "master=1;child=3;child=200";
    for (int exchange = 4; exchange < 400; ++exchange) description += ";fault=silent@" + std::to_string(exchange);
    std::string error;
    ASSERT_TRUE(bus().Describe(description, &error)) << error;
    KT47 master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    const std::vector<bus::Target> targets = TargetsOf({"", "", {0}, false});
    bus::BusScan scan;
    Collected collected;
    EXPECT_FALSE(scan.Run(master, targets.data(), targets.size(), 31, 0, collected, nullptr));
    EXPECT_STREQ(scan.errorText,
                 "the master stopped answering (Read size missmatch: required 2  actual 0  Status 0)");
    EXPECT_EQ(collected.verdicts.at(3), bus::Verdict::Present);
    EXPECT_EQ(collected.verdicts.size(), 3u * 31) << "only the first three exchanges' IDs are told";
    for (const auto& [key, verdict] : collected.verdicts) {
        if (key != 3) {
            EXPECT_EQ(verdict, bus::Verdict::Absent) << key;
        }
    }
}

}  // namespace
