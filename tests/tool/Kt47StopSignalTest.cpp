// Ctrl-C (SIGINT) and SIGTERM sent to a running kt47-simulated: a wait for
// the master ends with exit 3 and its one failure line; assign's waits end
// with the summary; a cycle in progress finishes its record first, and says
// so on a terminal; outside any wait the signal still ends the process.
//
// Each run writes the simulated bus's call log to a file: its first line
// shows that the run has begun to look for the master, and the writes in it
// are replayed to learn the module's real ID.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "sim/Bus.h"
#include "sim/CallLog.h"
#include "tests/support/LogFiles.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/tool/Kt47Run.h"

namespace {

std::string TempPath(const std::string& name) {
    const std::string path = ::testing::TempDir() + "kt47-stop-" + std::to_string(getpid()) + "-" + name;
    std::remove(path.c_str());
    return path;
}

// Waits (bounded) until the file holds text; false if it never did.
bool AwaitIn(const std::string& path, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
        if (ReadWholeFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

using kt47_run::CallsIn;
using kt47_run::RealIdAfter;

std::string Record(int newId, const char* result) { return log_files::LineA100(12, newId, result); }

const char* NameOf(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

TEST(Kt47StopSignal, AWaitForTheMasterEndsWithExitThreeAndOneFailureLine) {
    // The simulated master appears long after the wait would run out; the
    // wait runs on the bus's virtual clock, each look logged.
    struct Case {
        const char* name;
        std::string bus;
        std::vector<std::string> args;
        std::string failure;  // SIG stands for the signal's name
        std::string hint;     // what to do, the line after it
    };
    const std::string plugIn = "plug the master in and check its USB cable; kt47 list shows the devices the driver sees";
    const std::string assignLog = TempPath("assign.log");
    const Case cases[] = {
        {"a master that comes late", "master=1,appear:100000000", {"--wait", "86400", "get-id"},
         "no master: No FT device found (the wait was stopped by SIG)", plugIn},
        // A day of the bus's clock: a shorter wait could run out before the
        // signal comes, the virtual clock running fast.
        {"no device at all", "none", {"--wait", "86400", "get-id"},
         "no master: No FT device found (the wait was stopped by SIG)", plugIn},
        {"a serial that is not there", "master=1,serial:A100;child=12", {"--serial", "B200", "--wait", "86400", "get-id"},
         "no master: No FT device with serial number \"B200\"; the serial numbers attached: \"A100\" (the wait was "
         "stopped by SIG)",
         "kt47 list shows the devices attached, with their serial number, location and index"},
        {"assign waiting for its master", "master=1,appear:100000000",
         {"--wait", "86400", "assign", "--ids", "20-29", "--log", assignLog},
         "no master: No FT device found (the wait was stopped by SIG)", plugIn},
    };
    for (const Case& c : cases) {
        for (int signal : {SIGINT, SIGTERM}) {
            for (bool json : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + NameOf(signal) + (json ? ", json" : ""));
                const std::string calls = TempPath("calls");
                const std::string before = Record(20, "given");
                std::ofstream(assignLog, std::ios::binary | std::ios::trunc) << before;
                std::vector<std::string> args = c.args;
                if (json) args.insert(args.begin(), "--json");
                SpawnedProcess run(KT47_SIMULATED, args, {"KT47_SIM=" + c.bus + ";log=" + calls});
                ASSERT_TRUE(run.Started());
                ASSERT_TRUE(AwaitIn(calls, "FT_CreateDeviceInfoList")) << "the run never looked for the master";
                run.Signal(signal);
                EXPECT_EQ(run.WaitExit(30000), 3);
                std::string failure = c.failure;
                failure.replace(failure.find("SIG"), 3, NameOf(signal));
                if (json) {
                    EXPECT_EQ(run.Output(1000),
                              nlohmann::json({{"type", "error"}, {"error", failure}, {"exit", 3}, {"hint", c.hint}})
                                      .dump() +
                                  "\n");
                    EXPECT_EQ(run.Error(1000), "");
                } else {
                    EXPECT_EQ(run.Output(1000), "");
                    EXPECT_EQ(run.Error(1000), "kt47: " + failure + "\nkt47: hint: " + c.hint + "\n");
                }
                // No device was opened, nothing written.
                for (const sim::Call& call : CallsIn(calls)) {
                    EXPECT_NE(call.function.rfind("FT_Open", 0), 0u) << "a device was opened";
                    EXPECT_NE(call.function, "FT_Write");
                }
                EXPECT_EQ(ReadWholeFile(assignLog), before);
                std::remove(calls.c_str());
            }
        }
    }
    std::remove(assignLog.c_str());
}

TEST(Kt47StopSignal, AssignWaitingForAModuleEndsWithTheSummary) {
    for (int signal : {SIGINT, SIGTERM}) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(NameOf(signal)) + (json ? ", json" : ""));
            const std::string log = TempPath("waiting.log");
            std::vector<std::string> args = {"assign", "--ids", "20-29", "--log", log};
            if (json) args.insert(args.begin(), "--json");
            SpawnedProcess line(KT47_SIMULATED, args, {"KT47_SIM=master=1,serial:A100"});  // no module comes
            ASSERT_TRUE(line.Started());
            const std::string first = line.ReadOutputLine(10000);
            EXPECT_EQ(first, json ? "{\"event\":\"log\",\"file\":\"" + log +
                                        "\",\"held\":[],\"records\":0,\"torn_bytes\":0,\"type\":\"event\"}"
                                  : "assign: 0 records read from " + log);
            line.Signal(signal);
            EXPECT_EQ(line.WaitExit(10000), 0);
            EXPECT_EQ(line.Output(1000), json ? "{\"event\":\"summary\",\"failed\":0,\"given\":0,\"ids\":[],\"type\":\"summary\"}\n"
                                              : "assign: 0 given, 0 failed\n");
            EXPECT_EQ(line.Error(1000), "");
            EXPECT_EQ(ReadWholeFile(log), "");
            std::remove(log.c_str());
        }
    }
}

TEST(Kt47StopSignal, ACycleInProgressFinishesItsRecordAndSaysSoOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
    // Each exchange takes half a second of real time (and so the read timeout
    // is longer): the signal comes once the intent record is on disk, while
    // the SET_ID and its read-back are still to go.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(NameOf(signal));
        const std::string log = TempPath("cycle.log");
        const std::string calls = TempPath("cycle-calls");
        const std::string pidFile = TempPath("cycle.pid");
        // script(1) gives the run a terminal; the shell it starts becomes kt47.
        SpawnedProcess terminal("/usr/bin/script",
                                {"-qec",
                                 "echo $$ > " + pidFile + "; exec " + KT47_SIMULATED + " --timeout 2000 assign --ids 20-29 --log " +
                                     log,
                                 "/dev/null"},
                                {"KT47_SIM=master=1,serial:A100;child=12;timing=on,relay:500;log=" + calls, "NO_COLOR"});
        ASSERT_TRUE(terminal.Started());
        ASSERT_TRUE(AwaitIn(log, "\"result\":\"setting\"")) << "no intent record came";
        const pid_t kt47 = static_cast<pid_t>(std::stol(ReadWholeFile(pidFile)));
        ASSERT_GT(kt47, 0);
        kill(kt47, signal);
        EXPECT_EQ(terminal.WaitExit(30000), 0);
        EXPECT_EQ(terminal.Output(1000), "assign: 0 records read from " + log +
                                             "\r\n"
                                             "attach the next module  \r                          \r"
                                             "assign: stopping (" + NameOf(signal) +
                                             "): finishing the record for ID 20 first\r\n"
                                             "assign: \x1b[32mID 20 given, remove the module\x1b[0m\r\n"
                                             "assign: 1 given, 0 failed; IDs given: 20\r\n");
        // The record is whole, and says what the module has.
        const std::string content = ReadWholeFile(log);
        bus::AssignmentRecord intent, given;
        const std::size_t firstEnd = content.find('\n');
        ASSERT_NE(firstEnd, std::string::npos);
        ASSERT_TRUE(bus::ParseRecord(content.substr(0, firstEnd), &intent)) << content;
        ASSERT_TRUE(bus::ParseRecord(content.substr(firstEnd + 1, content.size() - firstEnd - 2), &given)) << content;
        EXPECT_EQ(content.back(), '\n');
        EXPECT_EQ(intent.result, "setting");
        EXPECT_EQ(given.result, "given");
        EXPECT_EQ(given.newId, 20);
        EXPECT_EQ(RealIdAfter(CallsIn(calls), 12), 20);
        for (const std::string& path : {log, calls, pidFile}) std::remove(path.c_str());
    }
}

TEST(Kt47StopSignal, AOnceCycleStoppedOffATerminalFinishesQuietlyWithTheSummary) {
    const std::string log = TempPath("once.log");
    const std::string calls = TempPath("once-calls");
    SpawnedProcess run(KT47_SIMULATED, {"--timeout", "2000", "assign", "--ids", "20-29", "--log", log, "--once"},
                       {"KT47_SIM=master=1,serial:A100;child=12;timing=on,relay:500;log=" + calls});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(AwaitIn(log, "\"result\":\"setting\"")) << "no intent record came";
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(30000), 0);
    EXPECT_EQ(run.Output(1000), "assign: 0 records read from " + log +
                                    "\n"
                                    "assign: ID 20 given, remove the module\n"
                                    "assign: 1 given, 0 failed; IDs given: 20\n");
    EXPECT_EQ(run.Error(1000), "");  // the note is for a terminal
    const std::string content = ReadWholeFile(log);
    EXPECT_NE(content.find("\"new_id\":20,\"old_id\":12,\"result\":\"given\""), std::string::npos) << content;
    EXPECT_EQ(RealIdAfter(CallsIn(calls), 12), 20);
    std::remove(log.c_str());
    std::remove(calls.c_str());
}

TEST(Kt47StopSignal, OutsideAnyWaitTheSignalStillEndsTheProcess) {
    // get-id's exchanges take most of a second each; the signal comes during the first.
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(NameOf(signal));
        const std::string calls = TempPath("exchange-calls");
        SpawnedProcess run(KT47_SIMULATED, {"get-id"},
                           {"KT47_SIM=master=1;child=12;timing=on,relay:900;log=" + calls});
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(AwaitIn(calls, "FT_Write")) << "the exchange never began";
        run.Signal(signal);
        EXPECT_EQ(run.WaitExit(30000), -1) << "it ended by itself, not by the signal";
        EXPECT_FALSE(run.Running());
        EXPECT_EQ(run.Output(1000), "");
        std::remove(calls.c_str());
    }
    // A SIGINT that the parent ignores (a background job's) stays ignored.
    const std::string calls = TempPath("ignored-calls");
    SpawnedProcess run("/bin/sh", {"-c", "trap '' INT; exec \"$0\" get-id", KT47_SIMULATED},
                       {"KT47_SIM=master=1;child=12;timing=on,relay:900;log=" + calls});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(AwaitIn(calls, "FT_Write")) << "the exchange never began";
    run.Signal(SIGINT);
    EXPECT_EQ(run.WaitExit(30000), 0);
    EXPECT_EQ(run.Output(1000), "12\n");
    std::remove(calls.c_str());
}

}  // namespace
