// A relayed GetId against a device that answers at no cost: the CPU time the
// host itself spends on one relayed command.
#include <benchmark/benchmark.h>

#include "master/KT47.h"
#include "module/Protocol.h"

namespace {

void BM_RelayedGetIdHostOnly(benchmark::State& state) {
    KT47 master;
    ControlModule child;
    master.Open(CM_MASTER_ID);
    child.Attach(&master, 0, CM_MASTER_ID);
    for (auto _ : state) {
        if (!child.GetId()) state.SkipWithError("GetId failed");
        benchmark::DoNotOptimize(child.id);
    }
}
BENCHMARK(BM_RelayedGetIdHostOnly);

}  // namespace

BENCHMARK_MAIN();
