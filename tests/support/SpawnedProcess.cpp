/*
 * Starts a program with posix_spawn, wires its output and error descriptors, then follows it
 * through waitpid and its pipes. The constructor queues the descriptor actions for the child and
 * keeps the reading ends. Running reaps the exit status that WaitExit decodes, and Signal and the
 * destructor ask it first. Drain and ReadOutputLine both fill kept text through ReadSome, so a
 * line taken by ReadOutputLine no longer appears in Output.
 */
#include "tests/support/SpawnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/ProcessRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends the program does not inherit unless they are handed to it.
bool MakePipe(int ends[2]) {
    if (pipe(ends) != 0) return false;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
}

// Sets up descriptor target of the program; *parentEnd is the test's reading end, if any.
void Prepare(SpawnedProcess::Stream stream, int target, posix_spawn_file_actions_t* actions, int* parentEnd,
             std::vector<int>* closeAfterSpawn) {
    if (stream == SpawnedProcess::Stream::Closed) {
        posix_spawn_file_actions_addclose(actions, target);
        return;
    }
    int ends[2];
    if (!MakePipe(ends)) return;
    // The copy made by dup2 lacks FD_CLOEXEC, so target stays open in the program while both
    // original ends close at exec.
    posix_spawn_file_actions_adddup2(actions, ends[1], target);
    closeAfterSpawn->push_back(ends[1]);
    if (stream == SpawnedProcess::Stream::Pipe) {
        *parentEnd = ends[0];
    } else {
        close(ends[0]);  // before the program starts: its first write finds no reader
    }
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, Stream out, Stream err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<int> closeAfterSpawn;
    Prepare(out, 1, &actions, &out_, &closeAfterSpawn);
    Prepare(err, 2, &actions, &err_, &closeAfterSpawn);

    SpawnVectors vectors(program, args, env);
    pid_t pid = 0;
    // On failure pid_ stays -1, which leaves Running, Signal and WaitExit no process to act on.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv.data(), vectors.envp.data()) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    // A pipe reports its end only after the last writing end closes, so a copy kept here would
    // leave Drain waiting for its whole timeout.
    for (const int fd : closeAfterSpawn) close(fd);
}

SpawnedProcess::~SpawnedProcess() {
    if (Running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool SpawnedProcess::Running() {
    if (pid_ <= 0 || exited_) return false;
    // Once waitpid has reaped the program its pid may be reused; exited_ stops later calls from
    // waiting for it or signalling it.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
}

void SpawnedProcess::Signal(int signal) {
    if (Running()) kill(pid_, signal);
}

int SpawnedProcess::WaitExit(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An exit with code 3 gives 3; death by SIGKILL fails WIFEXITED and gives -1.
    if (!exited_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
}

bool SpawnedProcess::ReadSome(int& fd, std::string* text, int timeoutMs) {
    if (fd < 0) return false;
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
        close(fd);
        // fd refers to out_ or err_, so -1 makes later reads return at once and keeps the
        // destructor from closing the same number again.
        fd = -1;
        return false;
    }
    text->append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::string SpawnedProcess::Drain(int& fd, std::string* text, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadSome(fd, text, RemainingMs(deadline))) {
    }
    return *text;
}

std::string SpawnedProcess::ReadOutputLine(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto end = outText_.find('\n');
        if (end != std::string::npos) {
            // With "a\nb" buffered, this returns "a" and keeps "b" until its newline arrives or
            // Output collects it.
            const std::string line = outText_.substr(0, end);
            outText_.erase(0, end + 1);
            return line;
        }
        if (!ReadSome(out_, &outText_, RemainingMs(deadline))) return "";
    }
}
