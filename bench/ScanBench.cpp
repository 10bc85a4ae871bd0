// The bus scan against the simulator's timing model: three children among
// IDs 0-254 on one channel, 0.5 ms of relay time per record, at latencies of
// 2 and 16 ms; the batched scan and the one-probe-per-ID scan in the same
// run, each against the floor its exchanges set. Also the exchanges and the
// time a scan needs against a master that leaves a request with a missing
// child unanswered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"

namespace {

constexpr double kRelayMsPerRecord = 0.5;
constexpr const char* kChildren = ";child=3;child=100;child=200";  // kChildIds below

struct Discard : bus::ScanObserver {
    void OnResult(const bus::ProbeResult& result) override { present += result.verdict == bus::Verdict::Present; }
    int present = 0;
};

struct Timed {
    double ms = 0;
    bus::ScanTotals totals;
    int present = 0;
};

Timed Scan(const std::string& description, int batch, int latency = 2) {
    std::string error;
    sim::TheBus().Describe(description, &error);
    sim::TheBus().SetLogging(false);
    KT47 master;
    Timed timed;
    if (!master.Open(CM_MASTER_ID)) return timed;
    master.SetLatency(static_cast<std::uint8_t>(latency));  // as kt47 sets it
    std::vector<bus::Target> targets;
    for (int id = 0; id <= 254; ++id) targets.push_back({0, static_cast<std::uint8_t>(id)});
    bus::BusScan scan;
    Discard discard;
    const auto start = std::chrono::steady_clock::now();
    scan.Run(master, targets.data(), targets.size(), batch, 0, discard, &timed.totals);
    timed.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    timed.present = discard.present;
    master.Close();
    return timed;
}

const int kChildIds[] = {3, 100, 200};

// What the exchanges of a scan of IDs 0-254 in batches of `batch` cost at
// the least: the relay time per record, and the latency for an answer that
// ends in a transfer shorter than 62 bytes (every answer here does: 9 x the
// latency + 255 x 0.5 ms for the batched scan). An empty piece costs nothing
// more: the reply is read by the bytes that must come.
double FloorMs(int batch, int latency) {
    constexpr int kTransfer = 62;
    double floor = 0;
    for (int first = 0; first <= 254; first += batch) {
        const int records = std::min(batch, 255 - first);
        int present = 0;
        for (int id : kChildIds) present += id >= first && id < first + records ? 1 : 0;
        const int answer = 4 * records + 3 * present + 1;  // headers, GET_ID pieces, the master's status
        floor += (answer % kTransfer != 0 ? latency : 0) + kRelayMsPerRecord * records;
    }
    return floor;
}

void BM_ScanAgainstTimingModel(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    const std::string description = "timing=on,latency:" + std::to_string(latency) + ",relay:0.5;master=1" + kChildren;
    double batchedMs = 0, singleMs = 0;
    bus::ScanTotals batched, single;
    for (auto _ : state) {
        const Timed a = Scan(description, bus::BusScan::kMaxBatch, latency);
        const Timed b = Scan(description, 1, latency);
        if (a.present != 3 || b.present != 3) state.SkipWithError("the scan did not find the three children");
        batchedMs = std::max(batchedMs, a.ms);
        singleMs = std::max(singleMs, b.ms);
        batched = a.totals;
        single = b.totals;
    }
    state.counters["batched_exchanges"] = static_cast<double>(batched.exchanges);
    state.counters["batched_slowest_ms"] = batchedMs;
    state.counters["batched_floor_ms"] = FloorMs(bus::BusScan::kMaxBatch, latency);
    state.counters["batched_over_floor"] = batchedMs / FloorMs(bus::BusScan::kMaxBatch, latency);
    state.counters["single_exchanges"] = static_cast<double>(single.exchanges);
    state.counters["single_slowest_ms"] = singleMs;
    state.counters["single_floor_ms"] = FloorMs(1, latency);
    state.counters["single_over_floor"] = singleMs / FloorMs(1, latency);
    state.counters["single_over_batched"] = singleMs / batchedMs;
}
BENCHMARK(BM_ScanAgainstTimingModel)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Against the timing model at 2 ms: every unanswered exchange waits out its
// read timeout.
void BM_ScanOfASilentMaster(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    bus::ScanTotals totals;
    double ms = 0;
    for (auto _ : state) {
        const Timed timed =
            Scan(std::string("timing=on,latency:2,relay:0.5;master=1,missing:silent") + kChildren, batch, 2);
        if (timed.present != 3) state.SkipWithError("the scan did not find the three children");
        totals = timed.totals;
        ms = timed.ms;
    }
    state.counters["exchanges"] = static_cast<double>(totals.exchanges);
    state.counters["master_checks"] = static_cast<double>(totals.masterChecks);
    state.counters["scan_ms"] = ms;
}
BENCHMARK(BM_ScanOfASilentMaster)->Arg(31)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
