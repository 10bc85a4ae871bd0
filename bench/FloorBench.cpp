// The ID change and one production-line cycle against the simulator's timing
// model (0.5 ms of relay time per record), each against the floor its
// exchanges set: every answer is shorter than a 62-byte transfer, so each
// exchange costs the latency and the relay time of its one record, the
// answers with an empty piece (a free ID, an old ID gone quiet) included.
// The cycle's two log records are flushed to disk on the way: the time off
// the wire (outside the link's D2XX calls) is shown apart, and two appends of
// the same records timed after the cycle beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "kt47/bus/Assignment.h"
#include "kt47/bus/AssignmentLog.h"
#include "kt47/bus/IdChange.h"
#include "kt47/bus/UtcTime.h"
#include "kt47/master/LinkObserver.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"

namespace {

constexpr double kRelayMsPerRecord = 0.5;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool OpenTimedBus(KT47& master, int latency) {
    std::string error;
    sim::TheBus().Describe("timing=on,latency:" + std::to_string(latency) + ",relay:0.5;master=1;child=12", &error);
    sim::TheBus().SetLogging(false);
    if (!master.Open(CM_MASTER_ID)) return false;
    master.SetLatency(static_cast<std::uint8_t>(latency));  // as kt47 sets it
    return true;
}

// kt47 --id 12 set-id 34: the module attached (OPEN), its current ID, the
// new ID free, SET_ID, the read-back there, the old ID quiet: 6 exchanges.
void BM_SetIdAgainstTimingModel(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    constexpr int kExchanges = 6;
    double slowest = 0, total = 0;
    int runs = 0;
    for (auto _ : state) {
        KT47 master;
        if (!OpenTimedBus(master, latency)) {
            state.SkipWithError("the simulated bus did not open");
            break;
        }
        ObservedModule module;
        judgement::MasterHabits habits;
        bus::IdChange change;
        change.idAsked = 12;
        change.newId = 34;
        const auto start = Clock::now();
        const bool attached = module.Attach(&master, 0, 12) == 1;
        const bus::IdChangeResult result = bus::ChangeId(master, &module, change, habits);
        const double ms = MsSince(start);
        slowest = std::max(slowest, ms);
        total += ms;
        ++runs;
        if (!attached || result.kind != bus::IdChangeResult::Kind::Changed) {
            state.SkipWithError("the module did not take its new ID");
            break;
        }
        master.Close();
    }
    const double floor = kExchanges * (latency + kRelayMsPerRecord);
    const double mean = runs > 0 ? total / runs : 0;
    state.counters["floor_ms"] = floor;
    state.counters["mean_ms"] = mean;
    state.counters["slowest_ms"] = slowest;
    state.counters["over_floor"] = mean / floor;
}
BENCHMARK(BM_SetIdAgainstTimingModel)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

struct Found : bus::Assignment::Watcher {};

// The time the link spends in its D2XX calls: the wire's share of the cycle.
struct WireTime : LinkObserver {
    void OnLinkEvent(const LinkEvent& event) override { ms += event.microseconds / 1000.0; }
    double ms = 0;
};

// From the module found (its GET_ID at 255 answered) to its outcome record.
void BM_AssignCycleAgainstTimingModel(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    const std::string path = "kt47-floor-bench-" + std::to_string(getpid()) + ".log";
    double total = 0, wireTotal = 0, logTotal = 0;
    int runs = 0;
    std::size_t exchanges = 0;
    for (auto _ : state) {
        std::remove(path.c_str());
        KT47 master;
        bus::AssignmentLog log;
        if (!OpenTimedBus(master, latency) || log.Open(path) != bus::AssignmentLog::OpenResult::Ok) {
            state.SkipWithError("cannot open the master or the log");
            break;
        }
        bus::Assignment line(master, log, 0, {20, 21, 22}, "bench");
        Found watcher;
        std::uint8_t current = 0;
        if (line.WaitForModule(watcher, &current) != bus::Assignment::WaitResult::Done) {
            state.SkipWithError("the module was not found");
            break;
        }
        const std::size_t before = line.Exchanges();
        WireTime wire;
        master.SetObserver(&wire);
        const auto start = Clock::now();
        const bus::Assignment::Cycle cycle = line.AssignModule(current);
        const double ms = MsSince(start);
        master.SetObserver(nullptr);
        if (cycle.outcome != bus::Assignment::Cycle::Outcome::Given) {
            state.SkipWithError("the module was not given its ID");
            break;
        }
        exchanges = line.Exchanges() - before;
        // The cycle's two records (intent and outcome), again on the same log.
        bus::AssignmentRecord record;
        record.time = bus::UtcNow();
        record.serial = "bench";
        record.oldId = 12;
        record.newId = 21;
        record.result = "setting";
        const auto logStart = Clock::now();
        log.Append(record);
        record.result = "given";
        log.Append(record);
        logTotal += MsSince(logStart);
        total += ms;
        wireTotal += wire.ms;
        ++runs;
        master.Close();
    }
    std::remove(path.c_str());
    const double wireFloor = static_cast<double>(exchanges) * (latency + kRelayMsPerRecord);
    const double mean = runs > 0 ? total / runs : 0;
    const double wireMean = runs > 0 ? wireTotal / runs : 0;
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["wire_floor_ms"] = wireFloor;
    state.counters["mean_ms"] = mean;
    state.counters["wire_ms"] = wireMean;  // in the D2XX calls
    // Off the wire: the two log records flushed to disk, and the host's own work.
    state.counters["off_wire_ms"] = mean - wireMean;
    state.counters["two_appends_ms"] = runs > 0 ? logTotal / runs : 0;  // the same two records, timed apart
    state.counters["over_floor"] = wireFloor > 0 ? mean / (wireFloor + (mean - wireMean)) : 0;
}
BENCHMARK(BM_AssignCycleAgainstTimingModel)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
