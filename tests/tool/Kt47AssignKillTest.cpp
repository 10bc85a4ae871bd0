// kt47 assign --once killed (SIGKILL, from the simulated bus) at every D2XX
// call of its cycle, then run again on the same log with the module as the
// first run left it, then once more with a fresh module. After every run the
// log and the module are checked against each other:
// - every line of the log is a whole record;
// - every record that says "given" names the real ID of the module it was
//   given to, and no ID is given twice;
// - a module set but not recorded is recorded as given with the ID it has,
//   not given another;
// - an ID that an intent record holds is never given to another module.
//
// The module's real ID is learnt from the wire: every write that reached the
// simulated master is replayed into a fresh model of the same child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "sim/Bus.h"
#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::RunKt47;
using kt47_run::ToolRun;

constexpr int kFactoryId = 12;

// The child's ID after the run, from the writes that reached the master.
int RealIdAfter(const ToolRun& run, int idBefore) { return kt47_run::RealIdAfter(run.calls, idBefore); }

struct LogState {
    bool valid = true;
    std::vector<bus::AssignmentRecord> records;
};

LogState Read(const std::string& path) {
    LogState state;
    const std::string content = ReadWholeFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        bus::AssignmentRecord record;
        if (!bus::ParseRecord(content.substr(start, end - start), &record)) state.valid = false;
        state.records.push_back(record);
    }
    if (start != content.size()) state.valid = false;  // a kill between calls never tears a line
    return state;
}

// The IDs recorded as given, in order.
std::vector<int> GivenIds(const LogState& log) {
    std::vector<int> ids;
    for (const bus::AssignmentRecord& record : log.records) {
        if (record.result == "given") ids.push_back(record.newId);
    }
    return ids;
}

std::vector<std::string> Args(const std::string& log) {
    return {"--json", "assign", "--ids", "20-29", "--log", log, "--once"};
}

TEST(Kt47AssignKill, AKillAtEveryCallOfACycleNeverGivesAnIdTwice) {
    // How many D2XX calls a whole cycle makes.
    const std::string probe = ::testing::TempDir() + "kt47-assign-kill-" + std::to_string(getpid()) + ".log";
    std::remove(probe.c_str());
    const ToolRun whole = RunKt47("child=12", Args(probe));
    ASSERT_EQ(whole.process.exitCode, 0) << whole.process.err;
    const std::size_t calls = whole.DriverCalls().size();
    ASSERT_GT(calls, 8u);

    int killed = 0, recovered = 0;
    for (std::size_t n = 1; n <= calls + 1; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        const std::string log = ::testing::TempDir() + "kt47-assign-kill-" + std::to_string(getpid()) + "-" +
                                std::to_string(n) + ".log";
        std::remove(log.c_str());

        // 1: killed at call n.
        const ToolRun first = RunKt47("child=12;fault=kill@" + std::to_string(n), Args(log));
        ASSERT_FALSE(first.process.timedOut);
        const bool wasKilled = first.process.exitCode == -1;
        killed += wasKilled ? 1 : 0;
        if (!wasKilled) {
            EXPECT_EQ(first.process.exitCode, 0) << first.process.err;
        }
        EXPECT_EQ(first.DriverCalls().size(), wasKilled ? n - 1 : calls);
        const int afterFirst = RealIdAfter(first, kFactoryId);
        LogState state = Read(log);
        ASSERT_TRUE(state.valid);
        for (int id : GivenIds(state)) EXPECT_EQ(id, afterFirst) << "a record says given, the module has another ID";

        // 2: the same module, as the first run left it.
        const ToolRun second = RunKt47("child=" + std::to_string(afterFirst), Args(log));
        EXPECT_EQ(second.process.exitCode, 0) << second.process.out << second.process.err;
        const int afterSecond = RealIdAfter(second, afterFirst);
        state = Read(log);
        ASSERT_TRUE(state.valid);
        std::vector<int> given = GivenIds(state);
        if (afterFirst != kFactoryId) {
            // Set by the first run: it keeps its ID, recorded once, and nothing more is sent.
            EXPECT_EQ(afterSecond, afterFirst);
            std::vector<kt47_run::Bytes> writes;
            for (const sim::Call& call : second.calls) {
                if (call.function == "FT_Write") writes.push_back(call.bytes);
            }
            EXPECT_TRUE(kt47_run::SetIdsIn(writes).empty());
            recovered += second.process.out.find("\"result\":\"recovered\"") != std::string::npos ? 1 : 0;
        }
        ASSERT_EQ(given.size(), 1u) << "the module must be recorded as given exactly once";
        EXPECT_EQ(given[0], afterSecond);

        // 3: a fresh module gets none of the IDs the log holds.
        std::set<int> taken;
        for (const bus::AssignmentRecord& record : state.records) taken.insert(record.newId);
        const ToolRun third = RunKt47("child=12", Args(log));
        EXPECT_EQ(third.process.exitCode, 0) << third.process.err;
        const int fresh = RealIdAfter(third, kFactoryId);
        EXPECT_EQ(taken.count(fresh), 0u) << "ID " << fresh << " was held by the log";
        state = Read(log);
        given = GivenIds(state);
        ASSERT_EQ(given.size(), 2u);
        EXPECT_EQ(given[1], fresh);
        EXPECT_NE(given[0], given[1]);
        std::remove(log.c_str());
    }
    // The sweep reached every call, and some kills fell between SET_ID and its record.
    EXPECT_EQ(killed, static_cast<int>(calls));
    EXPECT_GT(recovered, 0);
    std::remove(probe.c_str());
}

TEST(Kt47AssignKill, AKillWhileWaitingForTheRemovalLeavesTheRecordAsItWas) {
    const std::string log = ::testing::TempDir() + "kt47-assign-kill-wait-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    const ToolRun once = RunKt47("child=12", Args(log));
    ASSERT_EQ(once.process.exitCode, 0);
    const std::size_t cycle = once.DriverCalls().size() - 1;  // without the close
    std::remove(log.c_str());
    // The module stays attached: the run waits for its removal until it dies.
    for (std::size_t extra : {1, 2, 3, 4, 5, 20}) {
        SCOPED_TRACE("killed " + std::to_string(extra) + " calls into the wait");
        std::remove(log.c_str());
        const ToolRun first =
            RunKt47("child=12;fault=kill@" + std::to_string(cycle + extra), {"assign", "--ids", "20-29", "--log", log});
        EXPECT_EQ(first.process.exitCode, -1);
        EXPECT_NE(first.process.out.find("assign: ID 20 given, remove the module\n"), std::string::npos);
        const std::string before = ReadWholeFile(log);
        // Restarted with the module still there: given before, nothing sent, nothing written.
        const ToolRun second = RunKt47("child=20", Args(log));
        EXPECT_EQ(second.process.exitCode, 0);
        EXPECT_NE(second.process.out.find("\"result\":\"given_before\""), std::string::npos) << second.process.out;
        EXPECT_EQ(RealIdAfter(second, 20), 20);
        EXPECT_EQ(ReadWholeFile(log), before);
        EXPECT_EQ(GivenIds(Read(log)), std::vector<int>{20});
    }
    std::remove(log.c_str());
}

}  // namespace
