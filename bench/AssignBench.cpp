// One module's cycle on the production line against the simulator's timing
// model at a latency of 2 ms (0.5 ms of relay time per record): from the
// module attached to "remove the module", the operator not counted. The
// exchanges are those of the cycle: GET_ID at 255 (the module found), GET_ID
// at the ID to give (nothing answers there: its read ends at its timeout),
// GET_ID at the module's ID (it is alone there), SET_ID, GET_ID at the new ID
// (the read-back), GET_ID at the old ID (gone quiet: its read ends at its
// timeout too); the two log records (intent and outcome) are each flushed to
// disk on the way, which the floor does not count.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kt47/bus/Assignment.h"
#include "kt47/bus/AssignmentLog.h"
#include "kt47/bus/BusScan.h"
#include "kt47/bus/UtcTime.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"

namespace {

constexpr double kRelayMsPerRecord = 0.5;

struct Found : bus::Assignment::Watcher {};

void BM_AssignOneModuleAgainstTimingModel(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    const std::string path = "kt47-assign-bench-" + std::to_string(getpid()) + ".log";
    double slowest = 0, total = 0;
    std::size_t exchanges = 0;
    int runs = 0;
    for (auto _ : state) {
        std::remove(path.c_str());
        std::string error;
        sim::TheBus().Describe("timing=on,latency:" + std::to_string(latency) + ",relay:0.5;master=1;child=12", &error);
        sim::TheBus().SetLogging(false);
        KT47 master;
        bus::AssignmentLog log;
        if (!master.Open(CM_MASTER_ID) || log.Open(path) != bus::AssignmentLog::OpenResult::Ok) {
            state.SkipWithError("cannot open the master or the log");
            break;
        }
        master.SetLatency(static_cast<std::uint8_t>(latency));  // as kt47 sets it
        bus::Assignment line(master, log, 0, {20, 21, 22}, "bench");
        Found watcher;
        const auto start = std::chrono::steady_clock::now();
        std::uint8_t current = 0;
        const bus::Assignment::WaitResult found = line.WaitForModule(watcher, &current);
        const bus::Assignment::Cycle cycle = line.AssignModule(current);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (found != bus::Assignment::WaitResult::Done || cycle.outcome != bus::Assignment::Cycle::Outcome::Given) {
            state.SkipWithError("the module was not given its ID");
            break;
        }
        slowest = std::max(slowest, ms);
        total += ms;
        ++runs;
        exchanges = line.Exchanges();
        master.Close();
    }
    std::remove(path.c_str());
    // The whole answers are short of a 62-byte packet: held for the latency,
    // plus the relay time of their one record. The answers at the free ID and
    // at the old ID have an empty piece, shorter than the read asks for: each
    // read returns at its timeout.
    const double floor = static_cast<double>(exchanges - 2) * (latency + kRelayMsPerRecord) +
                         2.0 * bus::BusScan::ReadTimeoutFor(1, static_cast<std::uint8_t>(latency));
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["floor_ms"] = floor;
    state.counters["mean_ms"] = runs > 0 ? total / runs : 0;
    state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_AssignOneModuleAgainstTimingModel)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One record appended and flushed to disk: what the cycle pays twice besides the wire.
void BM_AssignmentLogAppend(benchmark::State& state) {
    const std::string path = "kt47-assign-bench-append-" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    bus::AssignmentLog log;
    if (log.Open(path) != bus::AssignmentLog::OpenResult::Ok) {
        state.SkipWithError("cannot open the log");
        return;
    }
    bus::AssignmentRecord record;
    record.time = bus::UtcNow();
    record.serial = "bench";
    record.oldId = 12;
    record.newId = 20;
    record.result = "setting";
    for (auto _ : state) {
        if (!log.Append(record)) state.SkipWithError("append failed");
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_AssignmentLogAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line's start-up: the log opened, locked and read, on an empty log and on
// a year's log of N lines (intents and their failures for IDs 0 to 199, and
// given records for 200 to 254, as a line that gives and sets aside). Each
// open runs in a child process of its own, which reports its time and how far
// its peak resident size rose over what it had before the open: the memory
// the read takes.
// A year's log of N lines: intents and their failures for IDs 0 to 199, and
// given records for 200 to 254, as a line that gives and sets aside.
void WriteYearsLog(const std::string& path, std::size_t lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    bus::AssignmentRecord record;
    record.time = "2026-12-18T17:51:14.977Z";
    record.serial = "A100";
    record.oldId = 12;
    for (std::size_t i = 0; i < lines; ++i) {
        record.newId = i < 55 ? static_cast<int>(200 + i) : static_cast<int>(i / 2 % 200);
        record.result = i < 55 ? "given" : i % 2 == 0 ? "setting" : "failed";
        record.elapsedMs = i % 40;
        out << bus::LineOf(record);
    }
}

void BM_AssignmentLogStartUp(benchmark::State& state) {
    const std::size_t lines = static_cast<std::size_t>(state.range(0));
    const std::string path = "kt47-assign-bench-startup-" + std::to_string(getpid()) + ".log";
    WriteYearsLog(path, lines);
    double totalMs = 0, slowestMs = 0;
    long growthKb = 0;
    std::size_t records = 0;
    int runs = 0;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(report[0]);
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            const auto start = std::chrono::steady_clock::now();
            bus::AssignmentLog log;
            const bool ok = log.Open(path) == bus::AssignmentLog::OpenResult::Ok;
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            getrusage(RUSAGE_SELF, &after);
            const double values[3] = {ok ? ms : -1, static_cast<double>(after.ru_maxrss - before.ru_maxrss),
                                      static_cast<double>(log.RecordCount())};
            const ssize_t written = ::write(report[1], values, sizeof values);
            _exit(written == static_cast<ssize_t>(sizeof values) ? 0 : 1);
        }
        ::close(report[1]);
        double values[3] = {-1, 0, 0};
        const ssize_t got = pid > 0 ? ::read(report[0], values, sizeof values) : -1;
        ::close(report[0]);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        if (got != static_cast<ssize_t>(sizeof values) || values[0] < 0) {
            state.SkipWithError("the child could not open the log");
            break;
        }
        state.SetIterationTime(values[0] / 1000);
        totalMs += values[0];
        slowestMs = std::max(slowestMs, values[0]);
        growthKb = std::max(growthKb, static_cast<long>(values[1]));
        records = static_cast<std::size_t>(values[2]);
        ++runs;
    }
    std::remove(path.c_str());
    state.counters["records"] = static_cast<double>(records);
    state.counters["mean_ms"] = runs > 0 ? totalMs / runs : 0;
    state.counters["slowest_ms"] = slowestMs;
    state.counters["peak_growth_kb"] = static_cast<double>(growthKb);
}
BENCHMARK(BM_AssignmentLogStartUp)->Arg(0)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// A station's start-up as its operator sees it: from `kt47 assign` started
// to its first line (the records read, the station ready for a module), on
// an empty log and on a year's log, the two runs taking turns so that both
// see the same machine. The process is ended at that line.
double MsToFirstLine(const std::string& log) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string ids = "--ids", range = "20-29", logOption = "--log", once = "--once", assign = "assign";
    std::string program = KT47_SIMULATED;
    std::vector<char*> argv = {program.data(), assign.data(), ids.data(), range.data(), logOption.data(),
                               const_cast<char*>(log.c_str()), once.data(), nullptr};
    std::string bus = "KT47_SIM=master=1";
    std::vector<char*> env = {bus.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    double ms = -1;
    if (spawned == 0) {
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
        }
        if (c == '\n') ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    return ms;
}

void BM_AssignStationStartUp(benchmark::State& state) {
    const std::size_t lines = static_cast<std::size_t>(state.range(0));
    const std::string base = "kt47-assign-bench-station-" + std::to_string(getpid());
    const std::string empty = base + "-empty.log", year = base + "-year.log";
    std::vector<double> emptyMs, yearMs;
    for (auto _ : state) {
        std::remove(empty.c_str());
        WriteYearsLog(year, lines);
        const double a = MsToFirstLine(empty), b = MsToFirstLine(year);
        if (a < 0 || b < 0) {
            state.SkipWithError("the station did not start");
            break;
        }
        emptyMs.push_back(a);
        yearMs.push_back(b);
        state.SetIterationTime(b / 1000);
    }
    std::remove(empty.c_str());
    std::remove(year.c_str());
    if (emptyMs.empty()) return;
    std::sort(emptyMs.begin(), emptyMs.end());
    std::sort(yearMs.begin(), yearMs.end());
    const double emptyMedian = emptyMs[emptyMs.size() / 2], yearMedian = yearMs[yearMs.size() / 2];
    state.counters["empty_log_median_ms"] = emptyMedian;
    state.counters["log_median_ms"] = yearMedian;
    state.counters["ratio"] = yearMedian / emptyMedian;
}
BENCHMARK(BM_AssignStationStartUp)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace
