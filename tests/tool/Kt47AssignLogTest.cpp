// kt47 assign run as processes on a log that another program changes: saved
// over by rename or moved away while a line runs, or saved without its last
// line end. Judged by what each run prints, its exit code, the SET_IDs on the
// wire (the modules' real IDs) and the log's bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/LogFiles.h"
#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::RunKt47;
using kt47_run::ToolRun;

const std::string kMaster = "master=1,serial:A100";

std::string TempPath(const std::string& name) {
    const std::string path = ::testing::TempDir() + "kt47-assign-log-" + std::to_string(getpid()) + "-" + name;
    std::remove(path.c_str());
    return path;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// "setting 20", "given 20", ...: every line of the log, each a whole record.
std::vector<std::string> Outcomes(const std::string& path) {
    std::vector<std::string> outcomes;
    const std::string content = ReadWholeFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        bus::AssignmentRecord record;
        EXPECT_TRUE(bus::ParseRecord(content.substr(start, end - start), &record)) << content.substr(start, end - start);
        outcomes.push_back(record.result + " " + std::to_string(record.newId));
    }
    EXPECT_EQ(start, content.size()) << "the log ends without a line end";
    return outcomes;
}

// "12->20", ...: every SET_ID these calls put on the wire, by the ID it addressed.
std::vector<std::string> SetIds(const std::vector<sim::Call>& calls) {
    std::vector<kt47_run::Bytes> writes;
    for (const sim::Call& call : calls) {
        if (call.function == "FT_Write" && call.status == 0) writes.push_back(call.bytes);
    }
    std::vector<std::string> sets;
    for (const kt47_run::SetIdRecord& set : kt47_run::SetIdsIn(writes)) {
        sets.push_back(std::to_string(set.addressed) + "->" + std::to_string(set.newId));
    }
    return sets;
}

using kt47_run::CallsIn;

std::string Record(int oldId, int newId, const char* result) { return log_files::LineA100(oldId, newId, result); }

TEST(Kt47AssignLog, ALogReplacedUnderARunningLineStopsItBeforeItsNextSetId) {
    struct Case {
        const char* name;
        bool savedOver;  // a copy renamed over it (else moved away): a second run may go on from it
    };
    const Case cases[] = {{"saved over by rename, as editors save", true}, {"moved away", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = TempPath("line.log");
        const std::string aside = TempPath("line.log.new");
        const std::string calls = TempPath("line-calls");
        // The second module comes 40 s of the bus's clock later; with the
        // timing model each poll's read waits out its real timeout, so the
        // line waits some seconds of real time for it, whatever the machine.
        SpawnedProcess line(KT47_SIMULATED, {"assign", "--ids", "20-29", "--log", log, "--count", "2"},
                            {"KT47_SIM=timing=on;" + kMaster + ";child=12,until:1500;child=12,from:40000;log=" + calls});
        ASSERT_TRUE(line.Started());
        ASSERT_EQ(line.ReadOutputLine(10000), "assign: 0 records read from " + log);
        ASSERT_EQ(line.ReadOutputLine(10000), "assign: ID 20 given, remove the module");
        line.Signal(SIGSTOP);  // held while its log is replaced and another run goes on
        const std::string first = ReadWholeFile(log);
        ASSERT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20"}));
        if (c.savedOver) {
            WriteFile(aside, first);
            ASSERT_EQ(std::rename(aside.c_str(), log.c_str()), 0);
            // Not refused by the lock, which is on the file replaced: it gives 21.
            const ToolRun second = RunKt47(kMaster + ";child=12", {"assign", "--ids", "20-29", "--log", log, "--once"});
            EXPECT_EQ(second.process.exitCode, 0) << second.process.err;
            EXPECT_EQ(second.process.out,
                      "assign: 2 records read from " + log + "\nassign: ID 21 given, remove the module\n");
            EXPECT_EQ(SetIds(second.calls), std::vector<std::string>{"12->21"});
        } else {
            ASSERT_EQ(std::rename(log.c_str(), aside.c_str()), 0);
        }
        const std::string atPath = c.savedOver ? ReadWholeFile(log) : "";
        line.Signal(SIGCONT);

        EXPECT_EQ(line.WaitExit(30000), 5);
        EXPECT_EQ(line.Error(1000), "kt47: assign: the log " + log +
                                        " was replaced under this run (the name now stands for another file or "
                                        "none: it was saved over, moved or deleted); nothing written (the intent "
                                        "record for ID 21); nothing was sent\n");
        // The second module got no SET_ID: it keeps its factory ID.
        EXPECT_EQ(SetIds(CallsIn(calls)), std::vector<std::string>{"12->20"});
        if (c.savedOver) {
            EXPECT_EQ(ReadWholeFile(log), atPath);  // nothing of the first run's after the replacement
            EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20", "setting 21", "given 21"}));
        } else {
            EXPECT_EQ(ReadWholeFile(aside), first);
            EXPECT_FALSE(std::ifstream(log).good()) << "the run made a log again";
        }
        std::remove(log.c_str());
        std::remove(aside.c_str());
        std::remove(calls.c_str());
    }
}

TEST(Kt47AssignLog, ALastRecordSavedWithoutItsLineEndStaysARecord) {
    // A module recovered as given, then the log saved without its final
    // newline (truncate -s -1): the next run keeps ID 20 as given.
    const std::string log = TempPath("unended.log");
    WriteFile(log, Record(12, 20, "setting"));
    const ToolRun recovered = RunKt47(kMaster + ";child=20", {"assign", "--ids", "20-29", "--log", log, "--once"});
    ASSERT_EQ(recovered.process.exitCode, 0) << recovered.process.err;
    ASSERT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20"}));
    const std::string whole = ReadWholeFile(log);
    WriteFile(log, whole.substr(0, whole.size() - 1));

    const ToolRun next = RunKt47(kMaster + ";child=12", {"--json", "assign", "--ids", "20-29", "--log", log, "--once"});
    EXPECT_EQ(next.process.exitCode, 0) << next.process.err;
    EXPECT_EQ(next.process.err, "");
    const std::string out = next.process.out;
    EXPECT_EQ(out.substr(0, out.find('\n')), "{\"event\":\"log\",\"file\":\"" + log +
                                                 "\",\"held\":[],\"records\":2,\"torn_bytes\":0,\"type\":\"event\"}");
    EXPECT_NE(out.find("\"new_id\":21,\"old_id\":12,\"result\":\"given\",\"type\":\"event\"}"), std::string::npos) << out;
    EXPECT_EQ(SetIds(next.calls), std::vector<std::string>{"12->21"});
    // The two records byte for byte as they were, the line end back, two more.
    const std::string after = ReadWholeFile(log);
    EXPECT_EQ(after.substr(0, whole.size()), whole);
    EXPECT_EQ(Outcomes(log), (std::vector<std::string>{"setting 20", "given 20", "setting 21", "given 21"}));

    // The module given 20 attached again: given before, nothing sent, nothing written.
    WriteFile(log, whole.substr(0, whole.size() - 1));
    const ToolRun again = RunKt47(kMaster + ";child=20", {"assign", "--ids", "20-29", "--log", log, "--once"});
    EXPECT_EQ(again.process.exitCode, 0) << again.process.err;
    EXPECT_EQ(again.process.out, "assign: 2 records read from " + log +
                                     "\nassign: the module has ID 20, which the log records as given: it was "
                                     "commissioned before; nothing was sent. Remove the module\n");
    EXPECT_TRUE(SetIds(again.calls).empty());
    EXPECT_EQ(ReadWholeFile(log), whole.substr(0, whole.size() - 1));
    std::remove(log.c_str());
}

}  // namespace
