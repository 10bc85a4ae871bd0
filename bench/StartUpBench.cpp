// What a whole short run costs: `kt47 get-id` on the simulated bus (one
// master, one child: two exchanges that take no time) as a process, against
// a C hello-world, and against the same kt47 with its C++ runtime loaded as a
// shared library. The three run in turn, round after round, so that a busy
// machine weighs on each alike; wall time from the spawn to the reaped exit,
// CPU time (user and system) from the child's own account.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>

extern char** environ;

namespace {

struct Cost {
    double wallUs = 0;
    double cpuUs = 0;
    bool ok = true;
};

// Runs program with its output to /dev/null; adds its cost to *total.
void RunOnce(const char* program, char* const* argv, Cost* total) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (!spawned || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        total->ok = false;
        return;
    }
    total->wallUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    total->cpuUs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

void BM_GetIdProcessAgainstHelloWorld(benchmark::State& state) {
    char hello[] = KT47_HELLO;
    char kt47[] = KT47_SIMULATED;
    char shared[] = KT47_SIMULATED_SHARED_RUNTIME;
    char getId[] = "get-id";
    char* helloArgv[] = {hello, nullptr};
    char* kt47Argv[] = {kt47, getId, nullptr};
    char* sharedArgv[] = {shared, getId, nullptr};
    unsetenv("KT47_SIM");  // the default bus
    Cost helloCost, kt47Cost, sharedCost;
    int rounds = 0;
    for (auto _ : state) {
        RunOnce(hello, helloArgv, &helloCost);
        RunOnce(kt47, kt47Argv, &kt47Cost);
        RunOnce(shared, sharedArgv, &sharedCost);
        ++rounds;
    }
    if (!helloCost.ok || !kt47Cost.ok || !sharedCost.ok || rounds == 0) {
        state.SkipWithError("a program did not run to a clean exit");
        return;
    }
    state.counters["hello_wall_us"] = helloCost.wallUs / rounds;
    state.counters["hello_cpu_us"] = helloCost.cpuUs / rounds;
    state.counters["kt47_wall_us"] = kt47Cost.wallUs / rounds;
    state.counters["kt47_cpu_us"] = kt47Cost.cpuUs / rounds;
    state.counters["shared_rt_wall_us"] = sharedCost.wallUs / rounds;
    state.counters["shared_rt_cpu_us"] = sharedCost.cpuUs / rounds;
    state.counters["kt47_over_hello_wall"] = kt47Cost.wallUs / helloCost.wallUs;
    state.counters["kt47_over_hello_cpu"] = kt47Cost.cpuUs / helloCost.cpuUs;
    state.counters["shared_rt_over_hello_wall"] = sharedCost.wallUs / helloCost.wallUs;
    state.counters["shared_rt_over_hello_cpu"] = sharedCost.cpuUs / helloCost.cpuUs;
}
BENCHMARK(BM_GetIdProcessAgainstHelloWorld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
