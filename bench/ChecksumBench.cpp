/*
 * Times checksum::Write at lengths doubling from 1 to 256 bytes and reports throughput; the buffer
 * has one byte beyond the length passed.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "kt47/module/Checksum.h"

namespace {

void BM_Checksum(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)) + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        // This and ClobberMemory keep the compiler from dropping the writes.
        benchmark::DoNotOptimize(bytes.data());
        checksum::Write(bytes.data(), static_cast<std::uint16_t>(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Checksum)->RangeMultiplier(2)->Range(1, 256);

}  // namespace
