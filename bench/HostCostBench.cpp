// A relayed GetId against a device that answers at no cost: the CPU time the
// host itself spends on one relayed command.
#include <benchmark/benchmark.h>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "kt47/d2xx/scripted/ScriptedD2xx.h"

namespace {

void BM_RelayedGetIdHostOnly(benchmark::State& state) {
    // Every read answers with the relay reply of a GetId from a child with ID 12.
    const std::uint8_t reply[] = {0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64};
    scripted_d2xx::SetStandingReply(reply, sizeof reply);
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
