// The whole ID-setting dialogue in process on the simulated bus: without
// waiting, and against the timing model at a latency of 16 ms and of 1 ms,
// compared with the floor that the USB exchanges set. Also the peak resident
// size of the kt47-setid-sim process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/Bus.h"
#include "tool/SetIdDialogue.h"

extern char** environ;

namespace {

// One relayed record each, which is why the floor below multiplies the latency and the relay time
// alike.
constexpr int kExchanges = 4;          // Attach, GetId, SetId, read-back
constexpr double kRelayMsPerRecord = 0.5;

// Runs the dialogue once with "34" typed, its console output thrown away.
int RunQuietDialogue() {
    // The dialogue reads its answer from a FILE, so a temporary one stands for the keyboard;
    // without the rewind it would start reading after the "34".
    std::FILE* input = std::tmpfile();
    std::fputs("34\n", input);
    std::rewind(input);
    // Text already buffered must leave before descriptor 1 is redirected, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const int exitCode = tool::RunSetIdDialogue(input);
    // Flushed while descriptor 1 is still /dev/null: stdio may hold the dialogue's text until now,
    // and after the second dup2 it would reach the console.
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    std::fclose(input);
    return exitCode;
}

// Called before each run with the timer paused, so describing the bus is not measured.
void Prepare(const std::string& description) {
    std::string error;
    sim::TheBus().Describe(description, &error);
    sim::TheBus().SetLogging(false);
}

void BM_DialogueInProcess(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Prepare("");
        state.ResumeTiming();
        // Here 1 is the exit code of a dialogue that reached its end, not of a failure.
        if (RunQuietDialogue() != 1) state.SkipWithError("the dialogue did not reach its end");
    }
}
BENCHMARK(BM_DialogueInProcess);

void BM_DialogueAgainstTimingModel(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    const std::string description =
        "timing=on,latency:" + std::to_string(latency) + ",relay:" + std::to_string(kRelayMsPerRecord);
    double slowestMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Prepare(description);
        state.ResumeTiming();
        // Timed by hand as well, because the slowest single run is wanted and the library reports
        // an average over the iterations.
        const auto start = std::chrono::steady_clock::now();
        if (RunQuietDialogue() != 1) state.SkipWithError("the dialogue did not reach its end");
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        slowestMs = std::max(slowestMs, took.count());
    }
    // The floor: four exchanges, each held for the latency and relaying one record.
    const double floorMs = kExchanges * (latency + kRelayMsPerRecord);
    state.counters["floor_ms"] = floorMs;
    // Five percent over the floor: at 16 ms the floor is 4 x 16.5 = 66 ms and the limit 69.3 ms;
    // at 1 ms they are 6 and 6.3 ms.
    state.counters["limit_ms"] = floorMs * 1.05;
    state.counters["slowest_ms"] = slowestMs;
}
BENCHMARK(BM_DialogueAgainstTimingModel)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SetIdSimProcessPeakResident(benchmark::State& state) {
    long peakKb = 0;
    for (auto _ : state) {
        char in[] = "/tmp/kt47-bench-in-XXXXXX";
        // mkstemp replaces the X's in place, so from here the array holds the real path that the
        // spawn opens and unlink removes.
        const int fd = mkstemp(in);
        if (write(fd, "34\n", 3) != 3) state.SkipWithError("cannot write the input");
        close(fd);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char program[] = KT47_SETID_SIM;
        char* argv[] = {program, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start kt47-setid-sim");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would mix in others
        // already waited for.
        wait4(pid, &status, 0, &usage);
        unlink(in);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) state.SkipWithError("kt47-setid-sim did not succeed");
        peakKb = std::max(peakKb, usage.ru_maxrss);
    }
    state.counters["peak_rss_kB"] = static_cast<double>(peakKb);
}
// Real time, since the work is done in the child and the parent's CPU time would leave it out.
BENCHMARK(BM_SetIdSimProcessPeakResident)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
