// kt47 watch, health and doctor as processes on the simulated bus: the
// changes a watch tells over timelines of modules that come and go, and in
// what order; one lost or damaged reply that is not a change; health's
// counter for each kind of fault; doctor's checks, hints and exit code for
// each fault a technician meets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SpawnedProcess.h"
#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::RunKt47;
using kt47_run::ToolRun;
using nlohmann::json;

// Parses each line on its own, so one line that is not JSON, an empty one included, makes
// json::parse throw and fails the test. Output with no lines gives an empty vector, which a caller
// has to rule out before it calls back() on the result.
std::vector<json> JsonLines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(json::parse(line));
    return lines;
}

// Milliseconds of the day from "2026-12-19T04:01:02.250Z".
long long MsOfDay(const std::string& iso) {
    // On a full match m holds five entries: the whole text and the four groups for hours, minutes,
    // seconds and milliseconds.
    std::smatch m;
    EXPECT_TRUE(std::regex_match(iso, m, std::regex(R"(\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.(\d{3})Z)"))) << iso;
    // EXPECT_TRUE records a failure but lets the function run on, and a failed match leaves m
    // without groups to read. The 0 only keeps the arithmetic below from working on missing
    // fields.
    if (m.size() != 5) return 0;
    // For 04:01:02.250 this is (4 * 60 + 1) * 60 + 2 = 14462 seconds, then 14462 * 1000 + 250 =
    // 14462250.
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

// "0/5 absent->present" for each change line, in order; the summary last.
std::vector<std::string> Changes(const std::vector<json>& lines) {
    // The order of the lines is kept, so comparing the result with an expected list checks the
    // sequence as well as the set of changes.
    std::vector<std::string> changes;
    for (const json& line : lines) {
        // at() throws when a key is absent, so each line passed in must carry a type. A caller
        // whose output may hold a line without one has to filter it out first.
        if (line.at("type") != "change") continue;
        changes.push_back(std::to_string(line.at("channel").get<int>()) + "/" + std::to_string(line.at("id").get<int>()) +
                          " " + line.at("from").get<std::string>() + "->" + line.at("to").get<std::string>());
    }
    return changes;
}

// Each timeline is checked twice: first the list of changes against the script, then the time of
// each change against the moment the bus script makes it happen.
TEST(Kt47Watch, TellsEveryChangeOfATimelineInItsOrderAndAtItsTime) {
    struct Case {
        const char* name;
        std::string bus;
        std::vector<std::string> changes;
        // The bus's clock (ms) at which each change happens: it is told at the
        // first scan after it, within an interval and a scan's time.
        std::vector<long long> atMs;
    };
    // Changes found by the same scan are expected in ascending ID order, not in the order of the
    // bus script: in the second case 0/5 comes before 0/12 though the script names 12 first. In
    // the third case both modules at 0/5 are there from 3000 to 5000 ms, so the ID reads garbled
    // for that span and present again once one of them has left.
    const Case cases[] = {
        {"a module arriving", "master=1;child=12;child=5,from:2500",
         {"0/12 absent->present", "0/5 absent->present"}, {0, 2500}},
        {"a module leaving", "master=1;child=12;child=5,until:3500",
         {"0/5 absent->present", "0/12 absent->present", "0/5 present->absent"}, {0, 0, 3500}},
        {"two arriving at one ID and leaving again", "master=1;child=12;child=5,from:2000,until:6000;child=5,from:3000,until:5000",
         {"0/12 absent->present", "0/5 absent->present", "0/5 present->garbled", "0/5 garbled->present",
          "0/5 present->absent"},
         {0, 2000, 3000, 5000, 6000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight seconds leave room for the latest change, at 6000 ms, plus the 2000 ms that the
        // time check below allows for telling it.
        const ToolRun run = RunKt47(c.bus, {"--json", "watch", "--ids", "0-20", "--for", "8"});
        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(run.process.err, "");
        const std::vector<json> lines = JsonLines(run.process.out);
        // Has to stop the test here, since lines.back() below is undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(Changes(lines), c.changes);
        // The times, against the first change (told at the first scan).
        std::vector<long long> told;
        for (const json& line : lines) {
            if (line.at("type") == "change") told.push_back(MsOfDay(line.at("time")));
        }
        // Guards the loop below, which uses one index for both vectors.
        ASSERT_EQ(told.size(), c.atMs.size());
        // Starts at 1 because told[0] is the zero point that the other times are measured from. A
        // change scripted at 2500 ms must be told between 2499 and 4500 ms after it.
        for (std::size_t i = 1; i < told.size(); ++i) {
            const long long since = told[i] - told[0];
            EXPECT_GE(since, c.atMs[i] - 1) << "change " << i;
            EXPECT_LE(since, c.atMs[i] + 2000) << "change " << i;  // the next scan, an interval later at most
        }
        const json& summary = lines.back();
        EXPECT_EQ(summary.at("type"), "summary");
        EXPECT_EQ(summary.at("end"), "for");
        EXPECT_EQ(summary.at("changes").get<std::size_t>(), c.changes.size());
        // Eight seconds of the bus's clock at one scan a second.
        EXPECT_GE(summary.at("elapsed_ms").get<long long>(), 8000);
        EXPECT_GE(summary.at("scans").get<int>(), 7);
        EXPECT_LE(summary.at("scans").get<int>(), 9);
        EXPECT_GE(run.SleptMs(), 5000u);  // it waited on the bus's clock between the scans
    }
}

// The pattern has to match the whole output, so an extra line, a second change or a missing
// summary fails the test. The range 3-7 holds four IDs where nobody answers, and none of them may
// be told.
TEST(Kt47Watch, TextLinesCarryTheTimeTheIdAndTheChange) {
    const ToolRun run = RunKt47("master=1;child=5,from:1500", {"watch", "--ids", "3-7", "--for", "3"});
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_TRUE(std::regex_match(run.process.out,
                                 std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  0/5   absent -> present\n)"
                                            R"(watch: \d+ scans, 1 changes, \d+ exchanges in 3\.\d s; now 1 present, 0 garbled, 0 refused; ended: its time ran out\n)")))
        << run.process.out;
}

// Starts the tool through SpawnedProcess instead of RunKt47, because the table is expected only
// when the output is a terminal. The simulated bus is chosen by the KT47_SIM variable, which
// script hands on to the command it runs.
TEST(Kt47Watch, OnATerminalATableOfWhatAnswersStaysBelowTheLines) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
    // script(1) gives the run a terminal. Scans at 0, 1 and 2 s; 0/5 comes
    // at 1.5 s: each redraw first erases the lines of the table before it.
    SpawnedProcess terminal("/usr/bin/script",
                            {"-qec", std::string(KT47_SIMULATED) + " watch --ids 3-7 --for 3", "/dev/null"},
                            {"KT47_SIM=master=1;child=5,from:1500"});
    ASSERT_TRUE(terminal.Started());
    // The -e option makes script return the exit code of its command, so this 0 is the watch's
    // own.
    EXPECT_EQ(terminal.WaitExit(30000), 0);
    const std::string out = terminal.Output(2000);
    // These are pieces of a regular expression, so the bracket is escaped and \x1b is left for the
    // regex to read as the escape character.
    const std::string erase1 = "\\x1b\\[1A\\x1b\\[J", erase2 = "\\x1b\\[2A\\x1b\\[J";  // up N lines, clear below
    // The terminal turns each newline into \r\n. The third scan, at 2 s, is the first to see 0/5:
    // the one-line table is erased, the change line is written where it stood and stays, and a
    // table of two lines follows. That is why the last erase, before the summary, goes up two
    // lines instead of one.
    EXPECT_TRUE(std::regex_match(out, std::regex("  scan 1, 0 changes \\(Ctrl-C ends\\)\r\n" + erase1 +
                                                 "  scan 2, 0 changes \\(Ctrl-C ends\\)\r\n" + erase1 +
                                                 "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  0/5   absent -> present\r\n"
                                                 "  present: 0/5\r\n  scan 3, 1 changes \\(Ctrl-C ends\\)\r\n" +
                                                 erase2 + "watch: 3 scans, 1 changes, .*\r\n")))
        << out;
}

// A reply that fails once must not show up as a module leaving or turning garbled. The four faults
// cover a bad checksum, no reply at all, a reply cut short and a wrong length.
TEST(Kt47Watch, OneLostOrDamagedReplyIsAskedAgainAndNotTold) {
    // The third exchange is the second scan's (the first scan's and its
    // confirmation come before it); it fails once, in each way.
    for (const char* fault : {"fault=checksum@3", "fault=silent@3", "fault=cut:6@3", "fault=length:9@3"}) {
        SCOPED_TRACE(fault);
        const ToolRun run =
            RunKt47(std::string("master=1;child=5;child=7;") + fault, {"--json", "watch", "--ids", "0-20", "--for", "3"});
        EXPECT_EQ(run.process.exitCode, 0);
        const std::vector<json> lines = JsonLines(run.process.out);
        // Two arrivals and nothing more: a fault taken for a change would add entries such as a
        // present->absent followed by its return.
        EXPECT_EQ(Changes(lines), (std::vector<std::string>{"0/5 absent->present", "0/7 absent->present"}));
        EXPECT_EQ(lines.back().at("present"), 2);
        // The fault was met: the second scan cost more than the others.
        EXPECT_GT(lines.back().at("exchanges").get<int>(), lines.back().at("scans").get<int>() + 2);
    }
}

// The wanted verdict is judged on what a scan found, not on a starting assumption: waiting for
// 0/5=absent does not end the watch before 0/5 has been seen present and has left.
TEST(Kt47Watch, UntilEndsOnceTheIdReachesTheVerdict) {
    struct Case {
        const char* name;
        std::string bus;
        std::string until;
        std::vector<std::string> changes;
    };
    // The last case asks for 0/40 while --ids stops at 9. Its arrival is still told, so the ID
    // named by --until is watched in addition to the range.
    const Case cases[] = {
        {"arrives", "master=1;child=5,from:2500", "0/5=present", {"0/5 absent->present"}},
        {"leaves", "master=1;child=5,until:2500", "0/5=absent", {"0/5 absent->present", "0/5 present->absent"}},
        {"is so at the start", "master=1;child=5", "0/5=present", {"0/5 absent->present"}},
        {"an ID outside --ids", "master=1;child=5;child=40,from:1000", "0/40=present",
         {"0/5 absent->present", "0/40 absent->present"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 60 seconds are only a backstop. The checks on the end reason and on an elapsed time
        // below 5000 ms show that --until ended the run and not the time limit.
        const ToolRun run = RunKt47(c.bus, {"--json", "watch", "--ids", "0-9", "--until", c.until, "--for", "60"});
        EXPECT_EQ(run.process.exitCode, 0);
        const std::vector<json> lines = JsonLines(run.process.out);
        EXPECT_EQ(Changes(lines), c.changes);
        EXPECT_EQ(lines.back().at("end"), "until");
        EXPECT_LT(lines.back().at("elapsed_ms").get<int>(), 5000);
    }
}

// A fault without an exchange number applies to every exchange, so the master is silent from the
// start. No change is told: the output is the summary, then the failure line, which repeats the
// exit code of the process.
TEST(Kt47Watch, AMasterThatStopsAnsweringEndsItWithExitFive) {
    const ToolRun run = RunKt47("master=1;child=5;fault=silent", {"--json", "watch", "--ids", "0-9", "--for", "10"});
    EXPECT_EQ(run.process.exitCode, 5);
    const std::vector<json> lines = JsonLines(run.process.out);
    // Must be an ASSERT, as both lines are read by index below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("end"), "master-silent");
    EXPECT_EQ(lines[1].at("exit"), 5);
    EXPECT_NE(lines[1].at("error").get<std::string>().find("the master stopped answering"), std::string::npos);
}

TEST(Kt47Watch, OneLostReplyOfTheMasterDoesNotEndItButAMasterFallenSilentDoes) {
    struct Case {
        const char* name;
        std::string bus;
        int exitCode;
        std::string end;
    };
    // This master leaves a request with a missing child unanswered: the
    // sixth exchange, after the first scan's silences, is its own GET_ID.
    std::string fallsSilent = "master=1;child=5";
    // Each entry silences one exchange, so a lasting silence is spelled out as 75 entries, from 6
    // to 80. The watch has to give up within that span, because later exchanges would be answered
    // again.
    for (int n = 6; n <= 80; ++n) fallsSilent += ";fault=silent@" + std::to_string(n);
    const Case cases[] = {
        {"its own GET_ID lost once", "master=1,missing:silent;child=5;fault=silent@6", 0, "for"},
        {"silent from the sixth exchange on", fallsSilent, 5, "master-silent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunKt47(c.bus, {"--json", "watch", "--ids", "0-9", "--for", "5"});
        EXPECT_EQ(run.process.exitCode, c.exitCode);
        std::vector<json> lines;
        // The failure line has no type, and Changes would throw on it.
        for (const json& line : JsonLines(run.process.out)) {
            if (line.contains("type")) lines.push_back(line);  // not the failure line of exit 5
        }
        // Holds for both cases: when the master falls silent, 0/5 must not be told as having left,
        // since nothing is known about it any more.
        EXPECT_EQ(Changes(lines), (std::vector<std::string>{"0/5 absent->present"}));
        // Points into lines, so nothing may be added to that vector after the search. It stays
        // null when no summary was written, which the ASSERT below catches before it is used.
        const json* summary = nullptr;
        for (const json& line : lines) {
            if (line.at("type") == "summary") summary = &line;
        }
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->at("end"), c.end);
        // The master's own GET_ID, direct: asked again before the watch gives up on it.
        std::size_t ownGetIds = 0;
        for (const std::string& write : run.Wire()) ownGetIds += write == "05" ? 1 : 0;
        // Only the lasting silence proves the repeat: at least two direct requests must have gone
        // out before the watch ended with exit 5.
        if (c.exitCode == 5) {
            EXPECT_GE(ownGetIds, 2u);
        }
    }
}

// There is no --for and no --until here, so only the signal can end the run.
TEST(Kt47Watch, CtrlCAndSigtermEndItWithItsSummaryAndExitZero) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        SpawnedProcess run(KT47_SIMULATED, {"--json", "watch", "--ids", "0-9"}, {"KT47_SIM=master=1;child=5"});
        ASSERT_TRUE(run.Started());
        // Waiting for the first change line shows that the watch is already scanning. A signal
        // sent right after the start could arrive before the tool is ready for it and end the
        // process without a summary.
        const std::string first = run.ReadOutputLine(10000);
        ASSERT_NE(first.find("\"type\":\"change\""), std::string::npos) << first;
        run.Signal(signal);
        EXPECT_EQ(run.WaitExit(10000), 0);
        // Holds what came after the line already read, so the summary has to be in this part.
        const std::string rest = run.Output(2000);
        EXPECT_NE(rest.find("\"end\":\"stopped\""), std::string::npos) << rest;
        EXPECT_EQ(run.Error(1000), "");
    }
}

// The bus given is a working one, so each refusal comes from the arguments alone. Exit code 2, an
// empty standard output and the exact error text are checked for each case.
TEST(Kt47FieldService, ABadCommandLineSendsNothingAndSaysWhyInOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Several values sit just past a limit: ID 256 where 255 is the highest, and 0 where an
    // interval or a count starts at 1. The others are malformed values or options that the command
    // does not take.
    const Case cases[] = {
        {{"watch", "--until", "0/5"},
         "kt47: --until takes C/ID=VERDICT like 0/5=present (VERDICT: present, absent, garbled or refused), not '0/5'\n"},
        {{"watch", "--until", "0/5=there"},
         "kt47: --until takes C/ID=VERDICT like 0/5=present (VERDICT: present, absent, garbled or refused), not "
         "'0/5=there'\n"},
        {{"watch", "--until", "0/256=present"},
         "kt47: --until takes C/ID=VERDICT like 0/5=present (VERDICT: present, absent, garbled or refused), not "
         "'0/256=present'\n"},
        {{"watch", "--interval", "0"}, "kt47: --interval takes milliseconds from 1 to 3600000, not '0'\n"},
        {{"watch", "--for", "-1"}, "kt47: --for takes seconds from 1 to 604800, not '-1'\n"},
        {{"watch", "--id", "5"},
         "kt47: watch asks every ID itself: it takes --channels and --ids, not --master, --id or --channel\n"},
        {{"watch", "--ids", "3-300"}, "kt47: --ids takes IDs from 0 to 255 like 7, 0-254 or 1,5,9-12, not '3-300'\n"},
        {{"health", "--count", "0"}, "kt47: --count takes a number from 1 to 1000000, not '0'\n"},
        {{"health", "--max-errors", "x"}, "kt47: --max-errors takes a number from 0 to 1000000, not 'x'\n"},
        {{"health", "--ids", "1-3", "--master"}, "kt47: health --ids asks each module of the range: it takes no --id or --master\n"},
        {{"doctor", "--id", "3"}, "kt47: doctor asks the master and the module at 255 itself: it takes no --id or --master\n"},
    };
    for (const Case& c : cases) {
        // Reads two arguments, so each case needs at least a command and one option.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolRun run = RunKt47("master=1;child=5", c.args);
        EXPECT_EQ(run.process.exitCode, 2);
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.process.err, c.err);
        // No write reached the driver, so the arguments are refused before the first request and
        // not after it.
        EXPECT_EQ(run.Count("FT_Write"), 0u);
    }
}

// The expected errors are compared as a whole object, so a fault counted under a second kind as
// well fails the test, just like one counted under the wrong kind.
TEST(Kt47Health, EachKindOfFaultCountsInItsOwnCounter) {
    struct Case {
        const char* name;
        std::string bus;
        std::vector<std::string> args;
        std::size_t answered;
        json errors;
        std::vector<int> failedAt;  // the numbers of the exchanges told as errors
        int exitCode;
    };
    const json none = {{"timeout", 0}, {"garbled", 0}, {"refused", 0}, {"driver", 0}, {"other_id", 0}};
    // Copies the all-zero object and sets one counter. A misspelled kind would add a sixth key,
    // and the comparison with the tool's summary would then fail.
    const auto with = [&none](const char* kind, int count) {
        json errors = none;
        errors[kind] = count;
        return errors;
    };
    // In each case the answered count and the error counts add up to the ten exchanges sent. The
    // exit code is 0 while the errors stay within --max-errors, 1 when more failed but some were
    // answered, and 5 when none was answered.
    const Case cases[] = {
        {"a good link", "master=1;child=12", {}, 10, none, {}, 0},
        {"one reply lost", "master=1;child=12;fault=silent@4", {}, 9, with("timeout", 1), {4}, 1},
        {"one reply damaged", "master=1;child=12;fault=checksum@2", {}, 9, with("garbled", 1), {2}, 1},
        {"one reply cut short", "master=1;child=12;fault=cut:5@7", {}, 9, with("garbled", 1), {7}, 1},
        {"a write the driver refused", "master=1;child=12;fault=write-error@3", {}, 9, with("driver", 1), {3}, 1},
        {"a module that refuses", "master=1;child=12,refuse", {}, 0, with("refused", 10),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5},
        {"a module that reports another ID", "master=1;child=12,reports:13", {"--id", "12"}, 0, with("other_id", 10),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5},
        {"nobody at the ID", "master=1;child=12", {"--id", "30"}, 0, with("timeout", 10),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5},
        {"errors within --max-errors", "master=1;child=12;fault=silent@4;fault=silent@6", {"--max-errors", "2"}, 8,
         with("timeout", 2), {4, 6}, 0},
        {"the master's own exchange", "master=1;child=12;fault=silent@5", {"--master"}, 9, with("timeout", 1), {5}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's own options are appended to these. With a count of ten, the exchanges are
        // numbered 1 to 10, and a fault at @4 must be told as the error with n = 4.
        std::vector<std::string> args = {"--json", "health", "--count", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunKt47(c.bus, args);
        EXPECT_EQ(run.process.exitCode, c.exitCode);
        const std::vector<json> lines = JsonLines(run.process.out);
        std::vector<int> failedAt;
        const json* summary = nullptr;
        for (const json& line : lines) {
            // The failure line of exit 5 is of type error too, with no exchange number.
            if (!line.contains("type") || (line.at("type") == "error" && !line.contains("n"))) continue;
            if (line.at("type") == "error") {
                failedAt.push_back(line.at("n"));
                EXPECT_GE(line.at("ms").get<double>(), 0.0);
            }
            if (line.at("type") == "summary") summary = &line;
        }
        // The faults at 4 and 6 are told as 4 and 6, so a failed exchange is not repeated: a
        // repeat after the fourth would shift the numbers that follow.
        EXPECT_EQ(failedAt, c.failedAt);
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->at("sent"), 10);
        EXPECT_EQ(summary->at("answered").get<std::size_t>(), c.answered);
        EXPECT_EQ(summary->at("errors"), c.errors);
        // Only the order of the figures is checked, as their size depends on the run. Equal values
        // pass, and a case where nothing was answered must still give all five.
        const json& l = summary->at("latency_ms");
        EXPECT_LE(l.at("min").get<double>(), l.at("p50").get<double>());
        EXPECT_LE(l.at("p50").get<double>(), l.at("p95").get<double>());
        EXPECT_LE(l.at("p95").get<double>(), l.at("p99").get<double>());
        EXPECT_LE(l.at("p99").get<double>(), l.at("max").get<double>());
        // Ten exchanges went out, each a GET_ID: a relay request, or the master's direct frame.
        EXPECT_EQ(run.Count("FT_Write"), 10u);
        // The name is a char pointer, so one side is made a std::string to compare the text and
        // not the addresses.
        if (c.name == std::string("the master's own exchange")) {
            for (const std::string& write : run.Wire()) EXPECT_EQ(write, "05");  // GET_ID, direct
        }
    }
}

// Both channels have a module with ID 3, so an answer alone would not show which one was asked.
// The bytes written settle that.
TEST(Kt47Health, IdsOfTheChannelGiven) {
    const ToolRun run =
        RunKt47("master=1;child=3;child=3,channel:2", {"--json", "health", "--ids", "3", "--channel", "2", "--count", "3"});
    EXPECT_EQ(run.process.exitCode, 0);
    const std::vector<json> lines = JsonLines(run.process.out);
    // A range of one ID gives one line, with no separate summary after it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("channel"), 2);
    EXPECT_EQ(lines[0].at("answered"), 3);
    // Eleven characters are the first four bytes in hex: four times two digits and the three
    // spaces between them.
    for (const std::string& write : run.Wire()) EXPECT_EQ(write.substr(0, 11), "08 01 02 03");  // channel 2, ID 3
}

// The missing 0/4 keeps its row, with 100% loss and zero in the four time columns.
TEST(Kt47Health, IdsGiveOneRowPerModule) {
    const ToolRun run = RunKt47("master=1;child=3;child=5", {"health", "--ids", "3-5", "--count", "4"});
    // Exit code 1 and not 5, because 0/3 and 0/5 did answer.
    EXPECT_EQ(run.process.exitCode, 1);  // 0/4 lost all four
    EXPECT_TRUE(std::regex_match(run.process.out,
                                 std::regex(R"(channel/ID   sent   loss%    last     avg    best   worst \(ms\)\n)"
                                            R"(0/3             4    0\.0%( +\d+\.\d\d){4}\n)"
                                            R"(0/4             4  100\.0%( +0\.00){4}\n)"
                                            R"(0/5             4    0\.0%( +\d+\.\d\d){4}\n)")))
        << run.process.out;
}

// The expected string fixes which checks run, their order and which one fails, so a check that is
// skipped or added is noticed too.
TEST(Kt47Doctor, EachFaultGivesItsCheckItsHintAndItsExitCode) {
    struct Case {
        const char* name;
        std::string bus;
        std::string checks;  // each check's name, "!" before one that is not ok
        std::string failing;  // the start of the failing check's detail
        int exitCode;
    };
    // A failure at devices, open or master ends the list there, while one at latency or child lets
    // the later checks run. Exit code 3 means no device, 4 a master that cannot be opened, and 5
    // any of the later failures. The exchange number decides which check a lost reply hits: the
    // second belongs to the child check, the fifth to the health check.
    const Case cases[] = {
        {"a healthy bus", "master=1;child=12", "backend devices open latency master child health", "", 0},
        {"no master", "none", "backend !devices", "0 devices", 3},
        {"a busy master", "master=1,busy;child=12", "backend devices !open", "a master is there but cannot be opened", 4},
        {"a silent master", "master=1;child=12;fault=silent", "backend devices open latency !master",
         "the master does not answer its own GET_ID", 5},
        {"two children at 255", "master=1;child=1,broadcast;child=2,broadcast",
         "backend devices open latency master !child health", "more than one module answers at 255", 5},
        {"no child", "master=1;child=1;child=2", "backend devices open latency master !child health",
         "no module answers at 255", 5},
        {"a driver that keeps latency 16", "master=1,keeplatency;child=12",
         "backend devices open !latency master child health", "asked for 2 ms; the driver keeps 16 ms", 5},
        {"a link that loses a reply", "master=1;child=12;fault=silent@5",
         "backend devices open latency master child !health", "20 GET_ID to the child, 19 answered; 1 timeout", 5},
        // The child check asks again after a lost reply; the loss still counts.
        {"a reply lost at the child check", "master=1;child=12;fault=silent@2",
         "backend devices open latency master child !health",
         "20 GET_ID to the child, 20 answered; and 1 request of the child check got no usable reply", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunKt47(c.bus, {"--json", "doctor"});
        EXPECT_EQ(run.process.exitCode, c.exitCode);
        std::string checks;
        // Each line must be a check, so a failing doctor adds no separate failure line to its JSON
        // output.
        for (const json& line : JsonLines(run.process.out)) {
            EXPECT_EQ(line.at("type"), "check");
            const bool ok = line.at("ok");
            // The separator is left out before the first name, so a failed latency check reads
            // "backend devices open !latency master child health".
            checks += (checks.empty() ? "" : " ") + std::string(ok ? "" : "!") + line.at("name").get<std::string>();
            // Works both ways: a failed check without a hint is an error, and so is a passed check
            // that has one.
            EXPECT_EQ(line.at("hint").get<std::string>().empty(), ok) << line.dump();
            if (!ok) {
                // rfind with position 0 can only match at the start, which makes this a prefix
                // test. The rest of the detail is left open.
                EXPECT_EQ(line.at("detail").get<std::string>().rfind(c.failing, 0), 0u) << line.dump();
            }
        }
        EXPECT_EQ(checks, c.checks);
    }
}

// Looks for three neighbouring lines inside the output, so the checks before and after them are
// free to change. The hint has to follow directly below the check it belongs to.
TEST(Kt47Doctor, TextSaysOkOrNotOkAndWhatToDo) {
    const ToolRun run = RunKt47("master=1,keeplatency;child=12", {"doctor"});
    EXPECT_EQ(run.process.exitCode, 5);
    EXPECT_NE(run.process.out.find("ok      open: opened the master (chosen by first)\n"
                                   "not ok  latency: asked for 2 ms; the driver keeps 16 ms\n"
                                   "        what to do: every reply that does not fill a USB packet now waits up to "
                                   "16 ms: set the port's latency timer to 2 ms in the driver's settings"),
              std::string::npos)
        << run.process.out;
}

}  // namespace
