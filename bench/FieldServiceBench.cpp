// The field service on the simulated bus. Watch: the load its scans put on
// the bus at the default interval (exchanges per second of the bus's clock),
// for a master that gives a missing child an empty piece and for one that
// leaves such a request unanswered. Health: the latency figures of its
// GET_IDs against what the timing model says one exchange costs, at
// latencies of 2 and 16 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "kt47/bus/Health.h"
#include "kt47/bus/Watch.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"

namespace {

struct Quiet : bus::WatchObserver {
    void OnChange(const bus::Change&) override { ++changes; }
    int changes = 0;
};

void BM_WatchBusLoad(benchmark::State& state) {
    const bool silent = state.range(0) != 0;
    const std::string description =
        std::string("master=1") + (silent ? ",missing:silent" : "") + ";child=3;child=100;child=200";
    bus::WatchSummary summary;
    for (auto _ : state) {
        std::string error;
        sim::TheBus().Describe(description, &error);
        sim::TheBus().SetLogging(false);
        KT47 master;
        if (!master.Open(CM_MASTER_ID)) state.SkipWithError("the master did not open");
        master.SetLatency(2);
        bus::WatchOptions options;  // the default interval
        for (int id = 0; id <= 254; ++id) options.targets.push_back({0, static_cast<std::uint8_t>(id)});
        options.forMs = 60000;
        bus::Watch watch;
        Quiet quiet;
        summary = watch.Run(master, options, quiet);
        master.Close();
        if (quiet.changes != 3 || summary.end != bus::WatchEnd::For) state.SkipWithError("the watch did not see the three");
    }
    const double seconds = static_cast<double>(summary.elapsedMs) / 1000.0;
    state.counters["scans"] = static_cast<double>(summary.scans);
    state.counters["exchanges_per_scan"] = static_cast<double>(summary.exchanges) / static_cast<double>(summary.scans);
    state.counters["exchanges_per_s"] = static_cast<double>(summary.exchanges) / seconds;
}
BENCHMARK(BM_WatchBusLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HealthLatencyAgainstTimingModel(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    bus::HealthSummary summary;
    double modelMs = 0;
    for (auto _ : state) {
        std::string error;
        sim::TheBus().Describe("timing=on,latency:" + std::to_string(latency) + ",relay:0.5;master=1;child=12", &error);
        sim::TheBus().SetLogging(false);
        KT47 master;
        if (!master.Open(CM_MASTER_ID)) state.SkipWithError("the master did not open");
        master.SetLatency(static_cast<std::uint8_t>(latency));
        judgement::MasterHabits habits;
        summary = bus::RunHealth(master, bus::HealthTarget{}, 200, habits, nullptr);
        master.Close();
        if (summary.answered != summary.sent) state.SkipWithError("an exchange failed");
        // One relayed GET_ID: a reply far shorter than a USB packet, held for
        // the latency, and one record's relay time.
        const std::size_t replyBytes = protocol::kRelayReplyHeader + protocol::ReplyOf(CM_CMD_GET_ID) + 1;
        modelMs = sim::TheBus().ExchangeCostMs(static_cast<unsigned char>(latency), replyBytes, 1);
    }
    state.counters["model_ms"] = modelMs;
    state.counters["min_over_model"] = summary.latency.min / modelMs;
    state.counters["p50_over_model"] = summary.latency.p50 / modelMs;
    state.counters["p99_over_model"] = summary.latency.p99 / modelMs;
    state.counters["max_over_model"] = summary.latency.max / modelMs;
}
BENCHMARK(BM_HealthLatencyAgainstTimingModel)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
