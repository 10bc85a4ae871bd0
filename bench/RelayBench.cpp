// One relayed GetId, from ControlModule::GetId through KT47::Transfer, the
// direct exchange and the simulated bus back to Receive. The simulator answers
// in process, without waiting and without keeping its call log.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"

namespace {

void BM_RelayedGetIdOnSimulatedBus(benchmark::State& state) {
    sim::Bus& bus = sim::TheBus();
    std::string error;
    bus.Describe("", &error);
    bus.SetLogging(false);
    KT47 master;
    ControlModule child;
    if (!master.Open(CM_MASTER_ID) || !child.Attach(&master, 0, CM_MASTER_ID)) {
        state.SkipWithError("the simulated bus did not open");
        return;
    }
    for (auto _ : state) {
        if (!child.GetId()) state.SkipWithError("GetId failed");
        benchmark::DoNotOptimize(child.id);
    }
    bus.SetLogging(true);
}
BENCHMARK(BM_RelayedGetIdOnSimulatedBus);

}  // namespace
