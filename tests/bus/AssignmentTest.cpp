// The assignment log on its own (records, torn tail, lock, what each ID is
// held as) and the assignment cycle in process on the simulated bus.
#include "kt47/bus/Assignment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "kt47/module/Protocol.h"
#include "tests/support/LogFiles.h"
#include "tests/support/SimBusFixture.h"

namespace {

using State = bus::AssignmentLog::IdState;

using log_files::Content;
using log_files::Rec;
using log_files::Write;

std::string TempPath(const std::string& name) { return log_files::TempPath("kt47-assignment-", name); }

TEST(AssignmentLog, ARecordReadsBackAsWritten) {
    bus::AssignmentRecord record = Rec(34, "failed");
    record.serial = "A\"1\\";
    record.channel = 255;
    record.elapsedMs = 18446744073709551615ull;
    const std::string line = bus::LineOf(record);
    EXPECT_EQ(line, "{\"channel\":255,\"elapsed_ms\":18446744073709551615,\"new_id\":34,\"old_id\":12,\"result\":"
                    "\"failed\",\"serial\":\"A\\\"1\\\\\",\"time\":\"2026-01-01T00:00:00.000Z\"}\n");
    bus::AssignmentRecord back;
    ASSERT_TRUE(bus::ParseRecord(line.substr(0, line.size() - 1), &back));
    EXPECT_EQ(back.serial, record.serial);
    EXPECT_EQ(back.channel, 255);
    EXPECT_EQ(back.newId, 34);
    EXPECT_EQ(back.elapsedMs, record.elapsedMs);
    EXPECT_EQ(back.result, "failed");
}

TEST(AssignmentLog, ALineIsARecordOnlyAsThisProgramWritesOne) {
    const std::string good = bus::LineOf(Rec(20, "given"));
    const std::string line = good.substr(0, good.size() - 1);
    bus::AssignmentRecord back;
    ASSERT_TRUE(bus::ParseRecord(line, &back));
    const std::string cases[] = {
        line + std::string(1, '\0') + "garbage",            // a NUL where some readers stop
        "\xEF\xBB\xBF" + line,                              // a byte-order mark
        line.substr(0, line.size() - 1) + ",\"new_id\":21}",  // new_id twice: the last would win
        line.substr(0, line.size() - 1) + ",\"time\":\"x\"}",
        "{\"channel\":0,\t\"elapsed_ms\":0}",                // a control byte inside
        " " + line,                                         // a blank before it
        "{\"channel\": 0," + line.substr(std::string("{\"channel\":0,").size()),  // a blank after a colon
        "{\"channel\":-0," + line.substr(std::string("{\"channel\":0,").size()),  // zero spelt another way
    };
    for (const std::string& bad : cases) EXPECT_FALSE(bus::ParseRecord(bad, &back)) << bad;
}

// Each number and text at the edge of what the log writes, changed in the
// line that LineOf writes: a reader that takes one byte more than it writes
// shows here.
TEST(AssignmentLog, NumbersAndTextsAreTakenOnlyAsTheLogWritesThem) {
    bus::AssignmentRecord record = Rec(254, "given");
    record.channel = 255;
    record.oldId = 255;
    record.elapsedMs = 18446744073709551615ull;
    record.serial = "Z\xC3\xBCrich-\xCE\xA9-\xF0\x9F\x98\x80";  // UTF-8 as a device may report it
    std::string line = bus::LineOf(record);
    line.pop_back();
    bus::AssignmentRecord back;
    ASSERT_TRUE(bus::ParseRecord(line, &back)) << line;
    EXPECT_EQ(back.serial, record.serial);
    EXPECT_EQ(back.elapsedMs, record.elapsedMs);
    EXPECT_EQ(back.newId, 254);
    const auto changed = [&](const std::string& from, const std::string& to) {
        std::string edited = line;
        const std::size_t at = edited.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? line : edited.replace(at, from.size(), to);
    };
    const std::pair<const char*, std::string> cases[] = {
        {"a new ID past 254", changed("\"new_id\":254", "\"new_id\":255")},
        {"an old ID past 255", changed("\"old_id\":255", "\"old_id\":256")},
        {"a channel past 255", changed("\"channel\":255", "\"channel\":256")},
        {"a leading zero", changed("\"new_id\":254", "\"new_id\":0254")},
        {"elapsed_ms past 64 bits", changed("18446744073709551615", "18446744073709551616")},
        {"elapsed_ms far past 64 bits", changed("18446744073709551615", "184467440737095516150")},
        {"a sign", changed("\"old_id\":255", "\"old_id\":+255")},
        {"no digits", changed("\"old_id\":255", "\"old_id\":")},
        {"another result", changed("\"given\"", "\"give\"")},
        {"a result with a blank", changed("\"given\"", "\"given \"")},
        {"an overlong form", changed("Z\xC3\xBC", "Z\xC0\xAF")},
        {"a surrogate", changed("Z\xC3\xBC", "Z\xED\xA0\x80")},
        {"past U+10FFFF", changed("\xF0\x9F\x98\x80", "\xF4\x90\x80\x80")},
        {"a lone continuation byte", changed("Z\xC3\xBC", "Z\xBC")},
        {"a sequence cut by the quote", changed("\xF0\x9F\x98\x80", "\xF0\x9F")},
        {"a byte that is never UTF-8", changed("Z\xC3\xBC", "Z\xFF")},
        {"a key spelt with an escape", changed("\"channel\"", "\"ch\\u0061nnel\"")},
        {"a text spelt with an escape", changed("\"given\"", "\"giv\\u0065n\"")},
        {"the closing quote of the time gone", changed("Z\"}", "Z}")},
        {"something after the object", line + "}"},
    };
    for (const auto& [what, bad] : cases) EXPECT_FALSE(bus::ParseRecord(bad, &back)) << what << ": " << bad;
}

// A module's label (a barcode from the station) is the one key a record may
// lack: a record with it reads back with it, by both readings (a label with
// an escape goes by the full one), and one without it reads as before.
TEST(AssignmentLog, ALabelIsKeptWhereThereIsOneAndOldRecordsReadAsBefore) {
    for (const char* label : {"SN-0001", "SN \"7\"\\", "Z\xC3\xBCrich"}) {
        bus::AssignmentRecord record = Rec(20, "given");
        record.label = label;
        std::string line = bus::LineOf(record);
        line.pop_back();
        bus::AssignmentRecord back;
        ASSERT_TRUE(bus::ParseRecord(line, &back)) << line;
        EXPECT_EQ(back.label, label);
        EXPECT_EQ(back.newId, 20);
        EXPECT_EQ(back.result, "given");
    }
    EXPECT_EQ(bus::LineOf(Rec(20, "given")).find("label"), std::string::npos);
    bus::AssignmentRecord labelled = Rec(20, "given");
    labelled.label = "SN-0001";
    EXPECT_EQ(bus::LineOf(labelled),
              "{\"channel\":0,\"elapsed_ms\":0,\"label\":\"SN-0001\",\"new_id\":20,\"old_id\":12,\"result\":\"given\","
              "\"serial\":\"S\",\"time\":\"2026-01-01T00:00:00.000Z\"}\n");
    std::string line = bus::LineOf(labelled);
    line.pop_back();
    const auto changed = [&](const std::string& from, const std::string& to) {
        std::string edited = line;
        return edited.replace(edited.find(from), from.size(), to);
    };
    const std::pair<const char*, std::string> cases[] = {
        {"an empty label (never written)", changed("\"SN-0001\"", "\"\"")},
        {"a label that is no text", changed("\"SN-0001\"", "7")},
        {"a label out of the keys' order", changed("\"label\":\"SN-0001\",", "") .insert(1, "\"label\":\"SN-0001\",")},
        {"a label twice", changed("\"label\"", "\"label\":\"x\",\"label\"")},
        {"another optional key", changed("\"label\"", "\"labels\"")},
    };
    bus::AssignmentRecord back;
    for (const auto& [what, bad] : cases) EXPECT_FALSE(bus::ParseRecord(bad, &back)) << what << ": " << bad;
}

// A log is read in pieces; records that run across the end of a piece, and a
// bad line after many pieces, are read as in a small log.
TEST(AssignmentLog, ALongLogReadsLikeAShortOne) {
    const std::string path = TempPath("long");
    std::string content;
    std::size_t lines = 0;
    while (content.size() < 3 * 65536 + 500) {
        bus::AssignmentRecord record = Rec(static_cast<int>(lines % 200), lines % 2 == 0 ? "setting" : "failed");
        record.serial = std::string(lines % 37, 'S');  // lines of many lengths, so that each edge falls inside one
        content += bus::LineOf(record);
        ++lines;
    }
    content += bus::LineOf(Rec(230, "given"));
    Write(path, content);
    {
        bus::AssignmentLog log;
        ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok) << log.errorText;
        EXPECT_EQ(log.RecordCount(), lines + 1);
        EXPECT_EQ(log.StateOf(230), State::Given);
        // Line i speaks of ID i % 200, an intent on even lines and a failure
        // on odd ones: even IDs are held, odd ones were never held.
        EXPECT_EQ(log.StateOf(8), State::Held);
        EXPECT_EQ(log.StateOf(7), State::Free);
        EXPECT_EQ(log.HeldIds().size(), 100u);
    }
    Write(path, content + "{\"channel\":0}\n" + bus::LineOf(Rec(231, "given")));
    bus::AssignmentLog log;
    EXPECT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Corrupt);
    EXPECT_NE(log.errorText.find("line " + std::to_string(lines + 2) + " of the log"), std::string::npos)
        << log.errorText;
    std::remove(path.c_str());
}

TEST(AssignmentLog, EachIdIsHeldAsItsRecordsSay) {
    const std::string path = TempPath("states");
    std::string content;
    for (const auto& r : {Rec(1, "given"), Rec(2, "setting"), Rec(3, "setting"), Rec(3, "failed"), Rec(4, "setting"),
                          Rec(4, "failed"), Rec(4, "setting"), Rec(5, "given"), Rec(5, "failed"), Rec(6, "failed")}) {
        content += bus::LineOf(r);
    }
    Write(path, content);
    bus::AssignmentLog log;
    ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok) << log.errorText;
    EXPECT_EQ(log.RecordCount(), 10u);
    EXPECT_EQ(log.StateOf(0), State::Free);
    EXPECT_EQ(log.StateOf(1), State::Given);
    EXPECT_EQ(log.StateOf(2), State::Held);
    EXPECT_EQ(log.StateOf(3), State::Free);  // its cycle failed
    EXPECT_EQ(log.StateOf(4), State::Held);  // failed once, then held again
    EXPECT_EQ(log.StateOf(5), State::Given);  // a given ID is never freed
    EXPECT_EQ(log.StateOf(6), State::Free);
    EXPECT_EQ(log.HeldIds(), (std::vector<int>{2, 4}));
}

TEST(AssignmentLog, ATornTailIsCutOffByTheFirstAppendAndNothingBefore) {
    const std::string path = TempPath("torn");
    const std::string whole = bus::LineOf(Rec(1, "given"));
    Write(path, whole + "{\"chan");
    {
        bus::AssignmentLog log;
        ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok);
        EXPECT_EQ(log.RecordCount(), 1u);
        EXPECT_EQ(log.TornBytes(), 6u);
        EXPECT_EQ(Content(path), whole + "{\"chan");  // reading changes nothing
        ASSERT_TRUE(log.Append(Rec(2, "setting"))) << log.errorText;
        EXPECT_EQ(log.TornBytes(), 0u);
        EXPECT_EQ(Content(path), whole + bus::LineOf(Rec(2, "setting")));
        ASSERT_TRUE(log.Append(Rec(2, "given")));
        EXPECT_EQ(log.StateOf(2), State::Given);
    }
    bus::AssignmentLog again;
    ASSERT_EQ(again.Open(path), bus::AssignmentLog::OpenResult::Ok);
    EXPECT_EQ(again.RecordCount(), 3u);
    EXPECT_EQ(again.TornBytes(), 0u);
}

TEST(AssignmentLog, ABadLineIsNamedAndALockedLogRefused) {
    const std::string path = TempPath("bad");
    Write(path, bus::LineOf(Rec(1, "given")) + bus::LineOf(Rec(2, "given")) + "{}\n" + bus::LineOf(Rec(3, "given")));
    bus::AssignmentLog log;
    EXPECT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Corrupt);
    EXPECT_EQ(log.errorText, "line 3 of the log " + path + " is not a valid record");
    EXPECT_FALSE(log.Append(Rec(4, "given")));  // it is not open

    const std::string locked = TempPath("locked");
    bus::AssignmentLog first, second;
    ASSERT_EQ(first.Open(locked), bus::AssignmentLog::OpenResult::Ok);
    EXPECT_EQ(second.Open(locked), bus::AssignmentLog::OpenResult::Locked);
    EXPECT_EQ(second.errorText, "the log " + locked + " is in use by another process");

    bus::AssignmentLog missing;
    EXPECT_EQ(missing.Open(TempPath("no-such-dir") + "/log"), bus::AssignmentLog::OpenResult::Failed);
}

class AssignmentCycle : public SimBusTest {
protected:
    struct Seen : bus::Assignment::Watcher {
        void OnPoll() override { ++polls; }
        void OnNotOneModule(const bus::IdAnswer& answer) override { notOne.push_back(answer.kind); }
        bool StopRequested() override { return polls >= stopAfter; }
        void OnFinishingCycle(int newId) override { finishing.push_back(newId); }
        int polls = 0;
        int stopAfter = 1000;
        std::vector<bus::IdAnswer::Kind> notOne;
        std::vector<int> finishing;
    };

    // Opens the master on the bus described and a fresh log.
    void Start(const std::string& description) {
        std::string error;
        ASSERT_TRUE(bus().Describe(description, &error)) << error;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        ASSERT_EQ(log.Open(TempPath("cycle")), bus::AssignmentLog::OpenResult::Ok);
    }
    void TearDown() override { master.Close(); }

    KT47 master;
    bus::AssignmentLog log;
};

TEST_F(AssignmentCycle, AModuleIsGivenTheLowestFreeIdAndWaitedOut) {
    Start("child=12");
    bus::Assignment one(master, log, 0, {20, 21, 22}, "S");
    Seen seen;
    std::uint8_t current = 0;
    ASSERT_EQ(one.WaitForModule(seen, &current), bus::Assignment::WaitResult::Done);
    EXPECT_EQ(current, 12);
    const bus::Assignment::Cycle cycle = one.AssignModule(current);
    EXPECT_EQ(cycle.outcome, bus::Assignment::Cycle::Outcome::Given);
    EXPECT_EQ(cycle.newId, 20);
    // Free at 20?, alone at 12?, SET_ID, read-back at 20, 12 gone quiet?
    EXPECT_EQ(cycle.exchanges, 5u);
    EXPECT_EQ(one.Exchanges(), 6u);
    EXPECT_EQ(bus().Master(0).children[0].id, 20);
    EXPECT_EQ(log.StateOf(20), State::Given);
    // The module is still there: the removal wait goes on until it is stopped.
    seen.polls = 0;
    seen.stopAfter = 3;
    EXPECT_EQ(one.WaitForRemoval(seen, 20), bus::Assignment::WaitResult::Stopped);
    bus().Master(0).children[0].attached = false;
    seen.stopAfter = 1000;
    EXPECT_EQ(one.WaitForRemoval(seen, 20), bus::Assignment::WaitResult::Done);
}

TEST_F(AssignmentCycle, AModuleThatComesOrGoesIsNoticedWithinFiftyMilliseconds) {
    // On the bus's clock, which the polls' sleeps and any read timeouts move
    // on: the module is plugged in at 1000 ms and taken off at 3000 ms.
    Start("master=1;child=12,from:1000,until:3000");
    bus::Assignment line(master, log, 0, {20, 21, 22}, "S");
    Seen seen;
    std::uint8_t current = 0;
    ASSERT_EQ(line.WaitForModule(seen, &current), bus::Assignment::WaitResult::Done);
    EXPECT_GE(bus().NowMs(), 1000u);
    EXPECT_LT(bus().NowMs(), 1050u) << "noticed late";
    ASSERT_EQ(line.AssignModule(current).outcome, bus::Assignment::Cycle::Outcome::Given);
    EXPECT_LT(bus().NowMs(), 3000u);
    ASSERT_EQ(line.WaitForRemoval(seen, 20), bus::Assignment::WaitResult::Done);
    EXPECT_GE(bus().NowMs(), 3000u);
    EXPECT_LT(bus().NowMs(), 3050u) << "its removal noticed late";
}

TEST_F(AssignmentCycle, TwoModulesAtTwoFiftyFiveAreNeverWrittenTo) {
    Start("child=12,broadcast;child=12,broadcast");
    bus::Assignment line(master, log, 0, {20}, "S");
    Seen seen;
    seen.stopAfter = 5;
    std::uint8_t current = 0;
    EXPECT_EQ(line.WaitForModule(seen, &current), bus::Assignment::WaitResult::Stopped);
    EXPECT_EQ(seen.notOne, std::vector<bus::IdAnswer::Kind>{bus::IdAnswer::Kind::Damaged});  // told once
    for (const auto& write : BytesOf("FT_Write")) {
        ASSERT_GE(write.size(), 10u);
        EXPECT_EQ(write[8], CM_CMD_GET_ID);
    }
    EXPECT_EQ(log.RecordCount(), 0u);
}

TEST_F(AssignmentCycle, ALostMasterEndsTheWaitAsALinkFailure) {
    Start("child=12;fault=write-error");
    bus::Assignment line(master, log, 0, {20}, "S");
    Seen seen;
    std::uint8_t current = 0;
    EXPECT_EQ(line.WaitForModule(seen, &current), bus::Assignment::WaitResult::LinkFailed);
    EXPECT_NE(line.errorText.find("the exchange with the master failed"), std::string::npos) << line.errorText;
}

TEST_F(AssignmentCycle, AModuleAtAnIdOfTheRangeIsRecoveredOnlyWhereAnIntentHoldsIt) {
    // The module comes with ID 12, inside the range 10-19.
    using Outcome = bus::Assignment::Cycle::Outcome;
    struct Case {
        const char* name;
        std::string log;
        Outcome outcome;
        bool recorded;  // the cycle appends "given 12"
    };
    const std::string intent = bus::LineOf(Rec(12, "setting"));
    const Case cases[] = {
        {"a fresh log", "", Outcome::NotFromThisLog, false},
        {"an intent for 12 without outcome", intent, Outcome::Recovered, true},
        {"an intent for 12 that failed", intent + bus::LineOf(Rec(12, "failed")), Outcome::NotFromThisLog, false},
        {"an intent for another ID", bus::LineOf(Rec(13, "setting")), Outcome::NotFromThisLog, false},
    };
    const std::vector<std::uint8_t> range = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().Clear();
        std::string error;
        ASSERT_TRUE(bus().Describe("child=12", &error)) << error;
        KT47 here;
        ASSERT_EQ(here.Open(CM_MASTER_ID), 1);
        const std::string path = TempPath("in-range");
        Write(path, c.log);
        bus::AssignmentLog held;
        ASSERT_EQ(held.Open(path), bus::AssignmentLog::OpenResult::Ok) << held.errorText;
        bus::Assignment line(here, held, 0, range, "S");
        Seen seen;
        std::uint8_t current = 0;
        ASSERT_EQ(line.WaitForModule(seen, &current), bus::Assignment::WaitResult::Done);
        ASSERT_EQ(current, 12);
        const bus::Assignment::Cycle cycle = line.AssignModule(current);
        EXPECT_EQ(cycle.outcome, c.outcome);
        EXPECT_EQ(cycle.oldId, 12);
        EXPECT_EQ(cycle.newId, 12);
        // Only GET_IDs went out, and the module still has its ID.
        for (const auto& write : BytesOf("FT_Write")) {
            ASSERT_GE(write.size(), 10u);
            EXPECT_EQ(write[8], CM_CMD_GET_ID);
        }
        EXPECT_EQ(bus().Master(0).children[0].id, 12);
        const std::string after = Content(path);
        ASSERT_EQ(after.substr(0, c.log.size()), c.log);
        if (!c.recorded) {
            EXPECT_EQ(after, c.log);
            EXPECT_EQ(cycle.exchanges, 0u);  // the answer at 255 told it all
            EXPECT_NE(held.StateOf(12), State::Given);
        } else {
            const std::string added = after.substr(c.log.size());
            bus::AssignmentRecord record;
            ASSERT_FALSE(added.empty());
            ASSERT_TRUE(bus::ParseRecord(added.substr(0, added.size() - 1), &record)) << added;
            EXPECT_EQ(record.result, "given");
            EXPECT_EQ(record.oldId, 12);
            EXPECT_EQ(record.newId, 12);
            EXPECT_EQ(held.StateOf(12), State::Given);
        }
        here.Close();
    }
}

TEST_F(AssignmentCycle, AStopAskedForDuringACycleLetsItFinishItsRecord) {
    Start("child=12");
    bus::Assignment line(master, log, 0, {20, 21}, "S");
    Seen seen;
    std::uint8_t current = 0;
    ASSERT_EQ(line.WaitForModule(seen, &current), bus::Assignment::WaitResult::Done);
    seen.stopAfter = 0;  // asked for from now on
    const bus::Assignment::Cycle cycle = line.AssignModule(current, &seen);
    EXPECT_EQ(cycle.outcome, bus::Assignment::Cycle::Outcome::Given);
    EXPECT_EQ(cycle.exchanges, 5u);
    EXPECT_EQ(bus().Master(0).children[0].id, 20);
    EXPECT_EQ(log.StateOf(20), State::Given);
    EXPECT_EQ(seen.finishing, std::vector<int>{20});  // told once
    // A cycle that records nothing has nothing to finish.
    seen.finishing.clear();
    EXPECT_EQ(line.AssignModule(20, &seen).outcome, bus::Assignment::Cycle::Outcome::GivenBefore);
    EXPECT_EQ(line.AssignModule(21, &seen).outcome, bus::Assignment::Cycle::Outcome::NotFromThisLog);
    EXPECT_TRUE(seen.finishing.empty());
}

}  // namespace

namespace {

// Saves a copy over the log by rename (as an editor does) when the SET_ID
// goes out: the cycle's outcome record then finds its log replaced.
class ReplaceAtSetId : public LinkObserver {
public:
    explicit ReplaceAtSetId(std::string path) : path_(std::move(path)) {}
    void OnLinkEvent(const LinkEvent& event) override {
        if (done_ || event.kind != LinkEvent::Kind::Write || event.count < 9 || event.bytes[8] != CM_CMD_SET_ID) return;
        const std::string copy = path_ + ".saved";
        Write(copy, Content(path_));
        done_ = std::rename(copy.c_str(), path_.c_str()) == 0;
    }

private:
    std::string path_;
    bool done_ = false;
};

TEST_F(AssignmentCycle, ALogReplacedAfterTheSetIdSaysWhereTheIntentStands) {
    Start("child=12");
    // The log Start opened (TempPath would remove it).
    const std::string path = ::testing::TempDir() + "kt47-assignment-" + std::to_string(getpid()) + "-cycle";
    ReplaceAtSetId replace(path);
    master.SetObserver(&replace);
    bus::Assignment line(master, log, 0, {20, 21}, "S");
    const bus::Assignment::Cycle cycle = line.AssignModule(12);
    master.SetObserver(nullptr);
    EXPECT_EQ(cycle.outcome, bus::Assignment::Cycle::Outcome::LogFailed);
    EXPECT_TRUE(cycle.sent);
    EXPECT_TRUE(cycle.logReplaced) << cycle.message;
    EXPECT_EQ(bus().Master(0).children[0].id, 20) << "the module took the ID";
    // What the path names now holds the intent, copied when the SET_ID went
    // out; the outcome record was refused, not written to the file replaced.
    EXPECT_EQ(Content(path).find("\"result\":\"given\""), std::string::npos);
    EXPECT_NE(Content(path).find("\"new_id\":20"), std::string::npos);
}

}  // namespace
