// kt47 assign run as a process on the simulated bus, modules coming and going
// on the bus's virtual clock: what it prints, its exit code, the SET_IDs on the
// wire and the log it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/LogFiles.h"
#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::Bytes;
using kt47_run::RunKt47;
using kt47_run::ToolRun;

// The process ID in the name keeps test processes that run side by side off each other's logs.
// Removing what stands at the path matters inside one test as well: loops over cases ask for the
// same name again, and each case must start without the records of the one before.
std::string TempLog(const std::string& name) {
    const std::string path = ::testing::TempDir() + "kt47-assign-" + std::to_string(getpid()) + "-" + name + ".log";
    std::remove(path.c_str());
    return path;
}

// Binary mode keeps the bytes as given, which tests that compare sizes and prefixes rely on. The
// stream is a temporary, closed at the end of the statement, so the content is in the file before
// the caller starts a process that reads it.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One log line, line end included: callers join several without a separator and count the '\n's to
// learn how many records the run should report.
std::string Record(int oldId, int newId, const char* result) { return log_files::LineA100(oldId, newId, result); }

// Every line of the log as JSON; a line that is not JSON fails the test.
std::vector<nlohmann::json> Records(const std::string& path) {
    std::vector<nlohmann::json> records;
    const std::string content = ReadWholeFile(path);
    std::size_t start = 0;
    // Each pass takes the text up to the next '\n' and moves start behind it. What follows the
    // last '\n' is not parsed; the check after the loop catches it.
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        // With exceptions switched off, a line that is no JSON gives a discarded value instead of
        // a throw. It then fails the is_object check, which prints the line itself.
        records.push_back(nlohmann::json::parse(content.substr(start, end - start), nullptr, false));
        EXPECT_TRUE(records.back().is_object()) << content.substr(start, end - start);
    }
    // After the loop start stands just behind the last '\n', so it equals the size only if the
    // file ends in a line end. An empty log passes too: 0 equals 0 and no record is returned.
    EXPECT_EQ(start, content.size()) << "the log ends in a torn line";
    return records;
}

// "setting 20", "given 20", ...
std::vector<std::string> Outcomes(const std::string& path) {
    std::vector<std::string> outcomes;
    for (const nlohmann::json& record : Records(path)) {
        // The fallbacks make a record that lacks a field show up as "?" or -1 in the compared
        // list, so the failure message tells which entry is odd.
        outcomes.push_back(record.value("result", "?") + " " + std::to_string(record.value("new_id", -1)));
    }
    return outcomes;
}

// The bytes of the FT_Write calls in the order they were made, whatever status they returned. The
// order counts for RealIdAfter, which plays them back to a fresh bus.
std::vector<Bytes> Writes(const ToolRun& run) {
    std::vector<Bytes> writes;
    for (const sim::Call& call : run.calls) {
        if (call.function == "FT_Write") writes.push_back(call.bytes);
    }
    return writes;
}

// "12->20", ...: every SET_ID on the wire, by the ID it addressed.
std::vector<std::string> SetIds(const ToolRun& run) {
    // The order on the wire is kept, and the tests compare the whole list, so a SET_ID too many,
    // one missing or two swapped all fail.
    std::vector<std::string> sets;
    for (const kt47_run::SetIdRecord& set : kt47_run::SetIdsIn(Writes(run))) {
        sets.push_back(std::to_string(set.addressed) + "->" + std::to_string(set.newId));
    }
    return sets;
}

// A module with the factory ID 12 attached from..until ms of the bus's clock.
std::string Module(int from, int until, const std::string& more = "") {
    // An until of 0 or less leaves the part out, and the module then stays attached to the end of
    // the run. Module(3000, 4500) gives ";child=12,from:3000,until:4500", Module(1000, 0) gives
    // ";child=12,from:1000". The leading semicolon lets the text be appended to a bus description;
    // a text in more brings its own leading comma.
    return ";child=12,from:" + std::to_string(from) + (until > 0 ? ",until:" + std::to_string(until) : "") + more;
}

// The serial is what --serial selects in the first test and what that test expects in the serial
// field of each record, so the three must change together.
const std::string kMaster = "master=1,serial:A100";

TEST(Kt47Assign, FiveModulesInARowFromAFreshLog) {
    const std::string log = TempLog("five");
    std::string bus = kMaster;
    // Modules are there from 0 to 1500, 3000 to 4500 and so on, the fifth from 12000 to 13500. The
    // 1500 ms with nothing attached let the run see that a module was taken off before the next
    // one comes with the same factory ID 12.
    for (int i = 0; i < 5; ++i) bus += Module(i * 3000, i * 3000 + 1500);
    const ToolRun run = RunKt47(bus, {"--serial", "A100", "assign", "--ids", "20-29", "--log", log, "--count", "5"});
    ASSERT_FALSE(run.process.timedOut);
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.process.out, "assign: 0 records read from " + log +
                                   "\n"
                                   "assign: ID 20 given, remove the module\n"
                                   "assign: ID 21 given, remove the module\n"
                                   "assign: ID 22 given, remove the module\n"
                                   "assign: ID 23 given, remove the module\n"
                                   "assign: ID 24 given, remove the module\n"
                                   "assign: 5 given, 0 failed; IDs given: 20, 21, 22, 23, 24\n");
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(SetIds(run), (std::vector<std::string>{"12->20", "12->21", "12->22", "12->23", "12->24"}));
    // Each module leaves two records: the intent ("setting") and then the outcome. Five modules
    // make ten, and the pairs must not interleave.
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20", "setting 21", "given 21", "setting 22",
                                                        "given 22", "setting 23", "given 23", "setting 24",
                                                        "given 24"}));
    for (const nlohmann::json& record : Records(log)) {
        EXPECT_EQ(record["serial"], "A100");
        EXPECT_EQ(record["channel"], 0);
        EXPECT_EQ(record["old_id"], 12);
        const std::string time = record["time"];
        // A time such as 2026-01-01T00:00:00.000Z has 24 characters: ten for the date, the T,
        // twelve for the time with milliseconds, the Z. Only length and last character are
        // checked, as the value changes from run to run.
        EXPECT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time.back(), 'Z') << time;
        // The JSON library holds a parsed whole number without a sign as unsigned, so a negative
        // or fractional duration fails here.
        EXPECT_TRUE(record["elapsed_ms"].is_number_unsigned());
    }
    // Each module was waited out before the next: the run slept through the timeline.
    EXPECT_GE(run.SleptMs(), 9000u);

    // The same as JSON, from where the log stands now: one object per event.
    const std::string json = TempLog("five-json");
    const ToolRun again = RunKt47(kMaster + Module(0, 0), {"--json", "assign", "--ids", "20-29", "--log", json, "--once"});
    EXPECT_EQ(again.process.exitCode, 0);
    // The first line, the log event, is cut away and the rest compared whole, so one further event
    // would fail. The elapsed time cannot be known beforehand and is taken from record 1, the
    // outcome behind the intent; the printed figure must therefore be the recorded one. The five
    // exchanges are GET_ID at 255, at 20 and at 12, the SET_ID, and the read-back at 20.
    EXPECT_EQ(again.process.out.substr(again.process.out.find('\n') + 1),
              "{\"channel\":0,\"elapsed_ms\":" + std::to_string(Records(json)[1].value("elapsed_ms", 0)) +
                  ",\"event\":\"cycle\",\"exchanges\":5,\"new_id\":20,\"old_id\":12,\"result\":\"given\","
                  "\"type\":\"event\"}\n");
}

TEST(Kt47Assign, ResumesFromTheLogAndSkipsWhatAnswersOnTheBus) {
    struct Case {
        const char* name;
        std::string log;
        std::string bus;
        int newId;
        std::string note;  // on standard error
    };
    // The lowest ID of 20-29 that is neither given, held nor answering is the one expected. Given
    // 20, 21 and 22 lead to 23; given 20 and an open intent for 21 lead to 22; a "setting" closed
    // by "failed" leaves 20 free. In the last case the log rules out 20 and the bus rules out 21.
    // There two modules are attached, and the one marked broadcast is the one that answers at 255.
    const Case cases[] = {
        {"three given", Record(12, 20, "given") + Record(12, 21, "given") + Record(12, 22, "given"), kMaster + ";child=12",
         23, ""},
        {"an intent without outcome holds its ID", Record(12, 20, "given") + Record(12, 21, "setting"),
         kMaster + ";child=12", 22,
         "kt47: assign: ID 21 held by an intent record without outcome (a cycle that did not finish): never given to "
         "another module\n"},
        {"a failed cycle frees its ID", Record(12, 20, "setting") + Record(12, 20, "failed"), kMaster + ";child=12", 20,
         ""},
        {"an ID that answers on the bus is skipped", Record(12, 20, "given"), kMaster + ";child=12,broadcast;child=21",
         22, "kt47: assign: ID 21 answers on channel 0 already (not in the log); skipped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = TempLog("resume");
        WriteFile(log, c.log);
        const ToolRun run = RunKt47(c.bus, {"assign", "--ids", "20-29", "--log", log, "--once"});
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        // Each record ends in one '\n', so counting them gives the number the run must report, for
        // example 3 for the first case.
        const std::size_t records = std::count(c.log.begin(), c.log.end(), '\n');
        EXPECT_EQ(run.process.out, "assign: " + std::to_string(records) + " records read from " + log +
                                       "\nassign: ID " + std::to_string(c.newId) + " given, remove the module\n");
        EXPECT_EQ(run.process.err, c.note);
        EXPECT_EQ(SetIds(run), std::vector<std::string>{"12->" + std::to_string(c.newId)});
        // What stood is left as it was; two records follow.
        const std::string content = ReadWholeFile(log);
        EXPECT_EQ(content.substr(0, c.log.size()), c.log);
        const std::vector<std::string> outcomes = Outcomes(log);
        // An assertion that stops the test, since the next line indexes the last entry: with 3
        // records before, there must be 5 outcomes and index 4 is the new "given".
        ASSERT_EQ(outcomes.size(), records + 2);
        EXPECT_EQ(outcomes[records + 1], "given " + std::to_string(c.newId));
    }
}

TEST(Kt47Assign, AMasterThatLeavesAMissingModuleUnansweredIsWaitedOnAlike) {
    // Its silence at 255, at the free ID and after removal reads as nobody
    // there, once its own GET_ID shows that it still answers.
    const std::string log = TempLog("silent");
    // The line has to wait twice with nobody attached: until 1000 ms, and from 3000 to 5000 ms.
    // The second module stays for good, yet the run ends, because reaching --count does not wait
    // for the last module to be taken off.
    const ToolRun run = RunKt47("master=1,missing:silent" + Module(1000, 3000) + Module(5000, 0),
                                {"assign", "--ids", "20-29", "--log", log, "--count", "2"});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.process.out, "assign: 0 records read from " + log +
                                   "\n"
                                   "assign: ID 20 given, remove the module\n"
                                   "assign: ID 21 given, remove the module\n"
                                   "assign: 2 given, 0 failed; IDs given: 20, 21\n");
    EXPECT_EQ(SetIds(run), (std::vector<std::string>{"12->20", "12->21"}));

    // A master that stops answering altogether ends the wait: exit 5, nothing written.
    const std::string lost = TempLog("silent-lost");
    const ToolRun gone = RunKt47("master=1;child=12,from:1000;fault=silent", {"assign", "--ids", "20-29", "--log", lost});
    EXPECT_EQ(gone.process.exitCode, 5);
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The
    // reason that follows the prefix is left open and printed if the check fails.
    EXPECT_EQ(gone.process.err.rfind("kt47: assign: waiting for a module failed: the exchange with the master failed", 0),
              0u)
        << gone.process.err;
    EXPECT_EQ(ReadWholeFile(lost), "");
}

TEST(Kt47Assign, ARangeThatRunsOutEndsWithExitSevenAndNeverWrapsRound) {
    const std::string log = TempLog("used-up");
    std::string bus = kMaster;
    for (int i = 0; i < 3; ++i) bus += Module(i * 3000, i * 3000 + 1500);
    const ToolRun run = RunKt47(bus, {"assign", "--ids", "20-21", "--log", log});
    // No --count is given, so the run goes on to the third module, finds 20 and 21 used and ends
    // with 7. The summary of what was given still goes to standard output, while the reason goes
    // to standard error.
    EXPECT_EQ(run.process.exitCode, 7);
    EXPECT_EQ(run.process.out, "assign: 0 records read from " + log +
                                   "\n"
                                   "assign: ID 20 given, remove the module\n"
                                   "assign: ID 21 given, remove the module\n"
                                   "assign: 2 given, 0 failed; IDs given: 20, 21\n");
    EXPECT_EQ(run.process.err,
              "kt47: assign: RANGE USED UP: no ID of 20-21 is left (each is given or held in the log, or answers on "
              "the bus); nothing was sent. Give a new range\n");
    EXPECT_EQ(SetIds(run), (std::vector<std::string>{"12->20", "12->21"}));
    // Two records for each of the two IDs given. The third module adds none: the range is found
    // used up before an intent is written.
    EXPECT_EQ(Outcomes(log).size(), 4u);

    // With --once and --json too, and nothing more in the log.
    const ToolRun once = RunKt47(kMaster + ";child=12", {"--json", "assign", "--ids", "20-21", "--log", log, "--once"});
    EXPECT_EQ(once.process.exitCode, 7);
    // Under --json the error is an object on standard output, in place of the text that the run
    // above put on standard error.
    EXPECT_NE(once.process.out.find("{\"error\":\"assign: RANGE USED UP"), std::string::npos) << once.process.out;
    EXPECT_TRUE(SetIds(once).empty());
    EXPECT_EQ(Outcomes(log).size(), 4u);
}

TEST(Kt47Assign, AModuleWhoseReadBackDiffersIsAFailedCycle) {
    const std::string log = TempLog("keepid");
    const ToolRun run = RunKt47(kMaster + ";child=12,keepid", {"assign", "--ids", "20-29", "--log", log, "--once"});
    // A cycle that ends in a known failure gives 1. That differs from 5, the code for a read-back
    // that failed and left the result unknown.
    EXPECT_EQ(run.process.exitCode, 1);
    EXPECT_EQ(run.process.out, "assign: 0 records read from " + log +
                                   "\nassign: ID 20 failed: the module did not take it (at ID 20 it reads back ID "
                                   "12); recorded as failed, ID 20 stays free. Remove the module and set it aside\n");
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "failed 20"}));
    // The next module gets the ID that failed.
    const ToolRun next = RunKt47(kMaster + ";child=12", {"assign", "--ids", "20-29", "--log", log, "--once"});
    EXPECT_EQ(next.process.exitCode, 0);
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "failed 20", "setting 20", "given 20"}));

    // In a running line the failure is counted and the line goes on.
    const std::string line = TempLog("keepid-line");
    // The first module keeps ID 12 and fails, the second takes 20. With --count 1 the run would
    // stop after the first one if failures used up the count, so the "given 20" at the end shows
    // that only IDs given are counted. The failure does not change the exit code either.
    const ToolRun going = RunKt47(kMaster + Module(0, 1500, ",keepid") + Module(3000, 4500),
                                  {"assign", "--ids", "20-29", "--log", line, "--count", "1"});
    EXPECT_EQ(going.process.exitCode, 0);
    EXPECT_NE(going.process.out.find("assign: 1 given, 1 failed; IDs given: 20\n"), std::string::npos)
        << going.process.out;
    EXPECT_EQ(Outcomes(line), (std::vector<std::string>{"setting 20", "failed 20", "setting 20", "given 20"}));
}

TEST(Kt47Assign, AReadBackThatFailsLeavesTheIntentStandingAndEndsWithExitFive) {
    // Exchanges: GET_ID at 255, GET_ID at 20 (free?), GET_ID at 12 (the module
    // alone at its ID), SET_ID, GET_ID at 20 (read-back). A read-back without
    // any answer is asked again; silent twice, and the master answering
    // itself, it reads as nobody at ID 20, and nothing answers at the old ID
    // either.
    const char* const faults[] = {"cut:6@5", "checksum@5", "silent@5;fault=silent@6", "length:2@5"};
    // The text goes in behind ";fault=", and the number after @ is the exchange it hits. That is
    // why the third entry carries a second ";fault=" of its own: it silences exchange 5 and
    // exchange 6, the read-back and its repetition.
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        const std::string log = TempLog("unknown");
        const ToolRun run = RunKt47(kMaster + ";child=12;fault=" + std::string(fault),
                                    {"assign", "--ids", "20-29", "--log", log, "--once"});
        EXPECT_EQ(run.process.exitCode, 5);
        EXPECT_EQ(run.process.err.rfind("kt47: assign: the read-back at ID 20 failed, so whether the module took it "
                                        "is unknown: ",
                                        0),
                  0u)
            << run.process.err;
        // The reason in the middle differs from fault to fault, so the message is checked in two
        // pieces: the fixed start above and this fixed end.
        EXPECT_NE(run.process.err.find(". ID 20 stays held in the log; check the module (kt47 get-id)\n"),
                  std::string::npos)
            << run.process.err;
        // No "failed" record may follow. It would free ID 20 for the next module although this one
        // may already hold it, and two modules would then share an ID.
        EXPECT_EQ(Outcomes(log), std::vector<std::string>{"setting 20"});
        // The module took it: on the next run it is found with ID 20 and recorded, nothing sent.
        const ToolRun next = RunKt47(kMaster + ";child=20", {"assign", "--ids", "20-29", "--log", log, "--once"});
        EXPECT_EQ(next.process.exitCode, 0);
        EXPECT_EQ(next.process.out, "assign: 1 records read from " + log +
                                        "\nassign: the module has ID 20 from a cycle that was not recorded; "
                                        "recorded as given. ID 20 given, remove the module\n");
        EXPECT_TRUE(SetIds(next).empty());
        EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20"}));
    }
}

TEST(Kt47Assign, AnAnswerLostOnceIsAskedAgain) {
    // Exchange 2 asks whether ID 20 is free, exchange 4 reads back. An answer
    // lost once never reads as "nobody there": asked again, the module at ID
    // 20 is seen, and the read-back decides as if nothing had been lost.
    struct Case {
        const char* fault;
        std::string bus;
        std::vector<std::string> outcomes;
        std::vector<std::string> sets;
    };
    // In the first case the module at 20 stands in no log, so the bus alone can rule that ID out;
    // if the lost answer were read as a free ID, 20 would be given a second time. The second case
    // must end just as it would without the fault, with a single SET_ID on the wire.
    const Case cases[] = {
        {"silent@2", kMaster + ";child=12,broadcast;child=20", {"setting 21", "given 21"}, {"12->21"}},
        {"silent@4", kMaster + ";child=12", {"setting 20", "given 20"}, {"12->20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string log = TempLog("lost-once");
        const ToolRun run = RunKt47(c.bus + ";fault=" + c.fault, {"assign", "--ids", "20-29", "--log", log, "--once"});
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        EXPECT_EQ(Outcomes(log), c.outcomes);
        EXPECT_EQ(SetIds(run), c.sets);
    }
}

TEST(Kt47Assign, NothingIsSentWhereTheModuleIsNotAloneOrNotTheOneAsked) {
    struct Case {
        const char* name;
        std::string bus;
        int exitCode;
        std::vector<std::string> setIds;
        std::vector<std::string> outcomes;
    };
    // Each case names the exit code, the SET_IDs and the log together, because a run that refuses
    // to send must not leave an intent behind either. In the second case the module that refuses
    // does not use up --once: the run goes on past 3000 ms and works on the one that comes at
    // 4000.
    const Case cases[] = {
        // One answers at 255, but two hold its ID 12: a SET_ID would rename both.
        {"two modules at its ID", ";child=12,broadcast;child=12", 5, {}, {}},
        // A module that refuses at 255 is waited out, the next one given 20.
        {"a refusing module", ";child=12,refuse,until:3000;child=12,from:4000", 0, {"12->20"},
         {"setting 20", "given 20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = TempLog("alone");
        const ToolRun run = RunKt47(kMaster + c.bus, {"assign", "--ids", "20-29", "--log", log, "--once"});
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.err;
        EXPECT_EQ(SetIds(run), c.setIds);
        EXPECT_EQ(Outcomes(log), c.outcomes);
    }
}

TEST(Kt47Assign, AModuleRecordedAsGivenIsNeverGivenAnotherIdWhateverTheRange) {
    const std::string log = TempLog("other-range");
    // This run makes the log that the test is about, so a failure here stops the test instead of
    // letting the second run judge an empty log.
    ASSERT_EQ(RunKt47(kMaster + ";child=12", {"assign", "--ids", "20-29", "--log", log, "--once"}).process.exitCode, 0);
    // The same module again, on a run with another range.
    const ToolRun again = RunKt47(kMaster + ";child=20", {"assign", "--ids", "30-39", "--log", log, "--once"});
    // ID 20 lies outside 30-39, and still the module is not renumbered: the record of it as given
    // decides, before the range comes into play. The outcome list stays at the first run's two
    // entries.
    EXPECT_EQ(again.process.exitCode, 0);
    EXPECT_TRUE(SetIds(again).empty());
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20"}));
}

// The ID of the one child of the bus described after the run, from the
// writes that reached the master.
int RealIdAfter(const ToolRun& run, const std::string& child) {
    // The child is described without faults or timing, and the run's own writes are applied to it
    // in order. The ID read at the end is therefore what the frames did to a module, independent
    // of what the run printed or logged.
    sim::Bus model;
    std::string error;
    EXPECT_TRUE(model.Describe(child, &error)) << error;
    std::uint32_t exchange = 0;
    // Exchanges are numbered from 1, as in the fault descriptions. The answers are dropped; only
    // the change in the model matters.
    for (const Bytes& write : Writes(run)) model.Master(0).Exchange(write.data(), write.size(), ++exchange);
    // at() throws if the description held no child, where an index would read past the end.
    return model.Master(0).children.at(0).id;
}

TEST(Kt47Assign, AModuleAtAnIdOfTheRangeThatTheLogNeverGaveIsAConflictAndLeftAlone) {
    // One text for both output forms, so that the case for plain output and the one for JSON
    // cannot drift apart.
    const std::string conflict =
        "the module holds ID 12, which lies in the range 10-19 but was not given by this log (nor held by an intent "
        "record); nothing was sent. A range must not hold the factory ID: remove the module, and give a range "
        "without ID 12";
    struct Case {
        const char* name;
        std::vector<std::string> args;  // before the range and the log
        std::string out, err;           // "LOG" stands for the log's name
    };
    // The same conflict is reported on standard error as text and on standard output as an error
    // object with the exit code in it. In the JSON case standard error must stay empty, which the
    // exact comparison below checks.
    const Case cases[] = {
        {"text", {}, "assign: 1 records read from LOG\n", "kt47: assign: " + conflict + "\n"},
        {"json",
         {"--json"},
         "{\"event\":\"log\",\"file\":\"LOG\",\"held\":[],\"records\":1,\"torn_bytes\":0,\"type\":\"event\"}\n"
         "{\"error\":\"assign: " + conflict + "\",\"exit\":6,\"type\":\"error\"}\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = TempLog("in-range");
        // The record names 12 only as the old ID and 30 as the one given. A check that looked at
        // either field would wrongly take the attached module for one of this log's.
        const std::string given = Record(12, 30, "given");  // another range's: no bearing on 12
        WriteFile(log, given);
        std::vector<std::string> args = c.args;
        // What the case adds, such as --json, is an option of the tool itself and has to stand
        // before the word assign; hence the arguments are built up from the case's own.
        for (const char* arg : {"assign", "--ids", "10-19", "--log"}) args.push_back(arg);
        args.push_back(log);
        args.push_back("--once");
        const ToolRun run = RunKt47(kMaster + ";child=12", args);
        // Replaces LOG until none is left, searching from the start each time. The path put in
        // must not contain LOG in capitals itself, or the search would keep finding it; the part
        // of the name that TempLog adds is in small letters.
        const auto named = [&log](std::string text) {
            for (std::size_t at; (at = text.find("LOG")) != std::string::npos;) text.replace(at, 3, log);
            return text;
        };
        EXPECT_EQ(run.process.exitCode, 6);
        EXPECT_EQ(run.process.out, named(c.out));
        EXPECT_EQ(run.process.err, c.err);
        EXPECT_EQ(ReadWholeFile(log), given);  // nothing written
        EXPECT_TRUE(SetIds(run).empty());
        EXPECT_EQ(RealIdAfter(run, "child=12"), 12);
        // Nothing but the GET_IDs of the wait: the answer at 255 told it all.
        for (const Bytes& write : Writes(run)) {
            // The length is asserted first because the next two lines read bytes 3 and 8, the ID
            // addressed and the command.
            ASSERT_GE(write.size(), 10u);
            EXPECT_EQ(write[3], CM_MASTER_ID);
            EXPECT_EQ(write[8], CM_CMD_GET_ID);
        }
    }
}

TEST(Kt47Assign, InARunningLineAModuleAtAnIdOfTheRangeNotFromTheLogIsWaitedOut) {
    // A module with ID 15 from elsewhere comes first; once it is taken off,
    // two factory modules follow, and ID 15, never given, goes to the first.
    const std::string bus =
        kMaster + ";child=15,until:1500;child=12,from:3000,until:4500;child=12,from:6000";
    const std::string log = TempLog("in-range-line");
    // With --once such a module ends the run with exit code 6; in a running line it is reported
    // and waited out. The module at 15 leaves at 1500 ms, and from then on 15 is an ordinary free
    // ID of the range, so the factory modules get 15 and 16.
    const ToolRun run = RunKt47(bus, {"assign", "--ids", "15-19", "--log", log, "--count", "2"});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    // Here the conflict belongs to the normal course of the line, so it stands on standard output
    // between the other messages and standard error stays empty.
    EXPECT_EQ(run.process.out, "assign: 0 records read from " + log +
                                   "\n"
                                   "assign: the module holds ID 15, which lies in the range 15-19 but was not given "
                                   "by this log (nor held by an intent record); nothing was sent. A range must not "
                                   "hold the factory ID: remove the module, and give a range without ID 15\n"
                                   "assign: ID 15 given, remove the module\n"
                                   "assign: ID 16 given, remove the module\n"
                                   "assign: 2 given, 0 failed; IDs given: 15, 16\n");
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(SetIds(run), (std::vector<std::string>{"12->15", "12->16"}));
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 15", "given 15", "setting 16", "given 16"}));

    // As JSON: a cycle line of its own.
    const std::string json = TempLog("in-range-line-json");
    const ToolRun again = RunKt47(bus, {"--json", "assign", "--ids", "15-19", "--log", json, "--count", "1"});
    EXPECT_EQ(again.process.exitCode, 0) << again.process.out;
    const std::string out = again.process.out;
    // The first line is the log event; this is the start of the second, which reports the
    // conflict. Its old and new ID are both 15 and it counts no exchanges, since no cycle was
    // begun.
    const std::size_t second = out.find('\n') + 1;
    EXPECT_EQ(out.substr(second, out.find('\n', second) + 1 - second),
              "{\"channel\":0,\"elapsed_ms\":0,\"event\":\"cycle\",\"exchanges\":0,\"new_id\":15,\"old_id\":15,"
              "\"result\":\"not_from_this_log\",\"type\":\"event\"}\n");
    // Just the two records of the module that was given 15: the one with the same ID that was
    // waited out left no trace in the log.
    EXPECT_EQ(Outcomes(json), (std::vector<std::string>{"setting 15", "given 15"}));
}

TEST(Kt47Assign, TwoModulesAtOnceAreReportedAndWaitedOutNeverWrittenTo) {
    const std::string log = TempLog("two");
    // Both modules of the pair are marked broadcast, so both answer at 255 and their replies
    // collide. They are gone at 2000 ms, and a single module comes at 4000.
    const ToolRun run = RunKt47(kMaster + Module(0, 2000, ",broadcast") + Module(0, 2000, ",broadcast") +
                                    Module(4000, 0),
                                {"assign", "--ids", "20-29", "--log", log, "--count", "1"});
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    // The output is compared whole, so the warning has to appear once, although the pair stays
    // attached for 2000 ms and is polled again during that time.
    EXPECT_EQ(run.process.out, "assign: 0 records read from " + log +
                                   "\n"
                                   "assign: more than one module answers at ID 255 (the reply was damaged): attach "
                                   "one module at a time; nothing is sent to them\n"
                                   "assign: ID 20 given, remove the module\n"
                                   "assign: 1 given, 0 failed; IDs given: 20\n");
    // The one SET_ID went out after the pair was gone.
    EXPECT_EQ(SetIds(run), std::vector<std::string>{"12->20"});
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20"}));
}

TEST(Kt47Assign, ATornLastLineIsReportedAndCutOffBeforeTheFirstAppend) {
    const std::string log = TempLog("torn");
    const std::string whole = Record(12, 20, "given");
    // No record of this run could start so: its elapsed_ms is not a few ms.
    const std::string torn = "{\"channel\":0,\"elapsed_ms\":987654,\"new";
    WriteFile(log, whole + torn);
    const ToolRun run = RunKt47(kMaster + ";child=12", {"assign", "--ids", "20-29", "--log", log, "--once"});
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.process.out, "assign: 1 records read from " + log + "\nassign: ID 21 given, remove the module\n");
    // The byte count covers just what stands behind the last line end, here the 37 bytes of torn;
    // the complete record before it is counted as read.
    EXPECT_EQ(run.process.err, "kt47: assign: the last line of " + log + " was cut short (" +
                                   std::to_string(torn.size()) +
                                   " bytes without a line end, from a crash or power loss); it is no record and is "
                                   "cut off before the first record written\n");
    // Three things are checked: the good record is untouched, the torn bytes are gone, and the new
    // records start on a line of their own. Had they been appended straight behind the torn piece,
    // the first of them would have merged with it into a line that is no record.
    const std::string content = ReadWholeFile(log);
    EXPECT_EQ(content.substr(0, whole.size()), whole);
    EXPECT_EQ(content.find(torn), std::string::npos);
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"given 20", "setting 21", "given 21"}));

    // Nothing to append before the run ends: the torn bytes stay, reported again.
    WriteFile(log, whole + torn);
    const ToolRun used = RunKt47(kMaster + ";child=12", {"--json", "assign", "--ids", "20", "--log", log, "--once"});
    // The only ID of the range is already given, so the run ends before it has anything to append.
    // Cutting the torn bytes belongs to the first append and not to opening the log, so the file
    // must be unchanged.
    EXPECT_EQ(used.process.exitCode, 7);
    EXPECT_EQ(used.process.out.substr(0, used.process.out.find('\n')),
              "{\"event\":\"log\",\"file\":\"" + log + "\",\"held\":[],\"records\":1,\"torn_bytes\":" +
                  std::to_string(torn.size()) + ",\"type\":\"event\"}");
    EXPECT_EQ(ReadWholeFile(log), whole + torn);
}

TEST(Kt47Assign, ALineThatIsNoRecordStopsTheRunBeforeTheMasterIsOpened) {
    const std::string good = Record(12, 20, "given");
    // Each entry breaks one rule: not JSON, an empty line, not an object, a field missing (time),
    // a field too many, an ID above 254, a negative channel, a fractional duration, a number given
    // as a string, an unknown result.
    const char* const bad[] = {
        "not json",
        "",
        "[1,2,3]",
        "{\"channel\":0,\"elapsed_ms\":0,\"new_id\":21,\"old_id\":12,\"result\":\"given\",\"serial\":\"A100\"}",
        "{\"channel\":0,\"elapsed_ms\":0,\"new_id\":21,\"old_id\":12,\"result\":\"given\",\"serial\":\"A100\",\"time\":"
        "\"t\",\"more\":1}",
        "{\"channel\":0,\"elapsed_ms\":0,\"new_id\":255,\"old_id\":12,\"result\":\"given\",\"serial\":\"A\",\"time\":"
        "\"t\"}",
        "{\"channel\":-1,\"elapsed_ms\":0,\"new_id\":21,\"old_id\":12,\"result\":\"given\",\"serial\":\"A\",\"time\":"
        "\"t\"}",
        "{\"channel\":0,\"elapsed_ms\":1.5,\"new_id\":21,\"old_id\":12,\"result\":\"given\",\"serial\":\"A\",\"time\":"
        "\"t\"}",
        "{\"channel\":0,\"elapsed_ms\":0,\"new_id\":\"21\",\"old_id\":12,\"result\":\"given\",\"serial\":\"A\","
        "\"time\":\"t\"}",
        "{\"channel\":0,\"elapsed_ms\":0,\"new_id\":21,\"old_id\":12,\"result\":\"done\",\"serial\":\"A\",\"time\":"
        "\"t\"}",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        const std::string log = TempLog("corrupt");
        const std::string content = good + line + "\n" + good;
        WriteFile(log, content);
        const ToolRun run = RunKt47(kMaster + ";child=12", {"assign", "--ids", "20-29", "--log", log});
        EXPECT_EQ(run.process.exitCode, 2);
        EXPECT_EQ(run.process.err,
                  "kt47: assign: line 2 of the log " + log + " is not a valid record; nothing was opened\n");
        EXPECT_FALSE(run.logWritten) << "a D2XX call took place";
        EXPECT_EQ(ReadWholeFile(log), content);
    }
}

// Valid records for ID 100 (each cycle failed) of exactly size bytes.
std::string LogOfSize(std::size_t size) {
    std::string content;
    bus::AssignmentRecord padding;
    padding.time = "2026-01-01T00:00:00.000Z";
    padding.newId = 100;
    padding.result = "failed";
    // Result flips on each pass, starting with "setting", so the log fills with intents and their
    // outcomes. The last 400 bytes or so are left for the closing pair; size must be above 400, as
    // the subtraction is unsigned.
    while (content.size() < size - 400) {
        padding.result = padding.result == "setting" ? "failed" : "setting";
        content += bus::LineOf(padding);
    }
    // The loop may stop on an intent. It is closed here, because an open one would hold ID 100 and
    // bring a note on standard error, which the caller compares whole.
    if (padding.result == "setting") {
        padding.result = "failed";
        content += bus::LineOf(padding);
    }
    bus::AssignmentRecord last = padding;
    last.result = "failed";
    padding.result = "setting";
    // Both closing lines are measured while the serial is still empty; what then lacks to size is
    // filled with x, one byte each. The room left must cover both lines, or the unsigned
    // subtraction would wrap.
    padding.serial = std::string(size - content.size() - bus::LineOf(padding).size() - bus::LineOf(last).size(), 'x');
    return content + bus::LineOf(padding) + bus::LineOf(last);
}

TEST(Kt47Assign, ARecordThatCannotBeWrittenEndsTheRunAndTheIntentDecides) {
    // The log may grow to 8 KiB only (a full disk, as far as the run can
    // tell). The intent record as the run writes it (its elapsed_ms may take
    // a few digits more):
    bus::AssignmentRecord intent;
    intent.time = "2026-01-01T00:00:00.000Z";
    intent.oldId = 12;
    intent.newId = 20;
    intent.result = "setting";
    const std::size_t intentSize = bus::LineOf(intent).size();
    struct Case {
        const char* name;
        std::string bus;
        std::size_t size;
        std::string message;
        bool sent;
    };
    // 8192 - 40 leaves 40 bytes, too few for a record, so the intent itself fails and nothing may
    // be sent. 8192 - intentSize - 4 leaves room for the intent and four bytes more, so the SET_ID
    // goes out but its outcome cannot be written.
    const Case cases[] = {
        {"no room for the intent", "child=12", 8192 - 40,
         "kt47: assign: writing the log failed: File too large (the intent record for ID 20); nothing was sent\n",
         false},
        {"room for the intent only", "child=12", 8192 - intentSize - 4,
         "kt47: assign: writing the log failed: File too large; the module was set to ID 20 but its outcome is not "
         "recorded: the intent record holds ID 20, and the module is recorded as given when it is attached again\n",
         true},
        {"room for the intent only, and the module did not take the ID", "child=12,keepid", 8192 - intentSize - 4,
         "kt47: assign: writing the log failed: File too large; the module did not take ID 20 (at ID 20 it reads "
         "back ID 12), and the intent record still holds it. Remove the module and set it aside\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = TempLog("full");
        const std::string content = LogOfSize(c.size);
        // The cases depend on the exact number of bytes left below the limit, so a wrong filler
        // must stop the test before it says anything about the run.
        ASSERT_EQ(content.size(), c.size);
        WriteFile(log, content);
        const std::string calls = TempLog("full-calls");
        // Going over the file size limit raises SIGXFSZ, which would kill the process. Ignored by
        // the trap, and still ignored after exec, it lets the write fail with "File too large"
        // instead. The limit of 8 counts blocks of 1024 bytes, 8192 in all. $0 is the tool, the
        // first word after the script text, and $@ its arguments.
        const ProcessResult run = RunProcess(
            "/bin/bash",
            {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", KT47_SIMULATED, "assign", "--ids", "20-29",
             "--log", log, "--once"},
            "", {"KT47_SIM=" + c.bus + ";log=" + calls});
        EXPECT_EQ(run.exitCode, 5);
        EXPECT_EQ(run.err, c.message);
        const std::string wire = ReadWholeFile(calls);
        // Even without room for the intent there is traffic: the run finds the module and checks
        // the ID before it tries to write. Only the SET_ID looked for in the next line depends on
        // the intent being in the log.
        EXPECT_NE(wire.find("FT_Write"), std::string::npos);
        // In hex 0C is 12, the ID addressed, and 14 is 20, the new one, so this is the SET_ID from
        // 12 to 20. It must be there exactly when the intent could be written.
        EXPECT_EQ(wire.find("08 01 00 0C 03 00 02 00 04 14") != std::string::npos, c.sent);
        // Whole records only: what did not fit left nothing behind.
        const std::string after = ReadWholeFile(log);
        EXPECT_EQ(after.substr(0, content.size()), content);
        if (!c.sent) {
            EXPECT_EQ(after, content);
        } else {
            EXPECT_EQ(Outcomes(log).back(), "setting 20");
        }
        // Left out for the keepid case: that module is still at 12, so attaching one at 20 would
        // not be the same module again.
        if (c.sent && c.bus == "child=12") {
            // Attached again (with the room back): recorded as given, nothing sent.
            const ToolRun next = RunKt47("child=20", {"--json", "assign", "--ids", "20-29", "--log", log, "--once"});
            EXPECT_EQ(next.process.exitCode, 0);
            EXPECT_NE(next.process.out.find("\"result\":\"recovered\""), std::string::npos) << next.process.out;
            EXPECT_EQ(Outcomes(log).back(), "given 20");
        }
        std::remove(calls.c_str());
    }
}

TEST(Kt47Assign, ASecondProcessOnTheSameLogIsRefused) {
    const std::string log = TempLog("locked");
    WriteFile(log, Record(12, 20, "given"));
    bus::AssignmentLog holder;  // this process holds the log, as a running assign would
    // The lock must be held before the process starts, or the refusal below would not be tested.
    ASSERT_EQ(holder.Open(log), bus::AssignmentLog::OpenResult::Ok) << holder.errorText;
    const ToolRun run = RunKt47(kMaster + ";child=12", {"assign", "--ids", "20-29", "--log", log, "--once"});
    EXPECT_EQ(run.process.exitCode, 2);
    EXPECT_EQ(run.process.err, "kt47: assign: the log " + log +
                                   " is in use by another process (another assign runs on it); nothing was opened\n");
    EXPECT_FALSE(run.logWritten);

    // And a running assign holds it against this one.
    std::remove(log.c_str());
    bus::AssignmentLog released;
    // Destroys the holder and builds a new one in the same place. The second step is needed
    // because the destructor runs again at the end of the test and must find a live object.
    holder.~AssignmentLog();
    new (&holder) bus::AssignmentLog();
    SpawnedProcess line(KT47_SIMULATED, {"assign", "--ids", "20-29", "--log", log},
                        {"KT47_SIM=" + kMaster});  // no child: it waits
    ASSERT_TRUE(line.Started());
    // Waiting for this line also sets the order: once it is printed the process has read the log,
    // so the attempt to open it below cannot come too early.
    EXPECT_EQ(line.ReadOutputLine(10000), "assign: 0 records read from " + log);
    EXPECT_EQ(released.Open(log), bus::AssignmentLog::OpenResult::Locked);
    // Ctrl-C ends the wait with the summary and exit 0.
    line.Signal(SIGINT);
    EXPECT_EQ(line.WaitExit(10000), 0);
    EXPECT_EQ(line.Output(1000), "assign: 0 given, 0 failed\n");
    // The lock went with the process. The same object is used again after its refused attempt, so
    // Locked must leave it fit for another Open.
    EXPECT_EQ(released.Open(log), bus::AssignmentLog::OpenResult::Ok);
}

TEST(Kt47Assign, OnATerminalItAsksForTheNextModuleWithASpinner) {
    // Without the program there is no terminal to offer, so the test is skipped and not failed.
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
    const std::string log = TempLog("terminal");
    // script(1) gives the run a terminal; the module comes after four polls.
    const ProcessResult run = RunProcess(
        "/usr/bin/script",
        {"-qec", std::string(KT47_SIMULATED) + " assign --ids 20-29 --log " + log + " --once", "/dev/null"}, "",
        {"KT47_SIM=" + kMaster + Module(1000, 0), "NO_COLOR"});  // the given line in green
    // The option -e makes script return the exit code of the command it ran; without it this would
    // not speak for the tool.
    EXPECT_EQ(run.exitCode, 0);
    // The terminal turns each line end into \r\n. The prompt ends in a blank that serves as the
    // spinner's place: each \b steps back onto it and the next sign overwrites it, one for each of
    // the four polls. Then \r, blanks and \r wipe the line, so that the result starts in column
    // one.
    EXPECT_EQ(run.out, "assign: 0 records read from " + log +
                           "\r\n"
                           "attach the next module  \b|\b/\b-\b\\\r                          \r"
                           "assign: \x1b[32mID 20 given, remove the module\x1b[0m\r\n");
}

TEST(Kt47Assign, BadCommandLinesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // IDs end at 254 because 255 is where the run asks for modules. In '20-29,25' the 25 already
    // lies in the range before it, and it is refused instead of being quietly merged.
    const Case cases[] = {
        {{"assign", "--log", "x"}, "kt47: --ids is required (see kt47 --help)\n"},
        {{"assign", "--ids", "20-29"}, "kt47: --log is required (see kt47 --help)\n"},
        {{"assign", "--ids", "29-20", "--log", "x"}, "kt47: assign: --ids takes IDs from 0 to 254: '29-20' runs backwards\n"},
        {{"assign", "--ids", "20-255", "--log", "x"},
         "kt47: assign: --ids takes IDs from 0 to 254: '20-255' is not an ID (0-254) nor a range of them (as in 20-29)\n"},
        {{"assign", "--ids", "20-29,25", "--log", "x"},
         "kt47: assign: --ids takes IDs from 0 to 254: ID 25 stands twice in '20-29,25'\n"},
        {{"assign", "--ids", "20", "--log", "x", "--count", "0"},
         "kt47: assign: --count takes a number from 1 to 255, not '0'\n"},
        {{"assign", "--ids", "20", "--log", "x", "--count", "2", "--once"},
         "kt47: assign: --once and --count exclude each other\n"},
        {{"--id", "12", "assign", "--ids", "20", "--log", "x"},
         "kt47: assign: finds each module at ID 255 itself; it takes no --id\n"},
    };
    for (const Case& c : cases) {
        // A master and a module are present, so the empty call log shows that the command line was
        // judged before the bus was touched, not that there was nothing to find.
        const ToolRun run = RunKt47(kMaster + ";child=12", c.args);
        EXPECT_EQ(run.process.exitCode, 2) << c.message;
        EXPECT_EQ(run.process.err, c.message);
        EXPECT_FALSE(run.logWritten);
    }
}

}  // namespace
