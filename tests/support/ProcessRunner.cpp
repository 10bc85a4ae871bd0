/*
 * Spawns a program with its three standard streams tied to files in a fresh temporary folder,
 * polls until it ends or the deadline passes, then reads the output files back. Using files
 * instead of pipes means that a child with much output never blocks on a full pipe while the
 * parent is only waiting. SpawnVectors builds the argument and environment arrays, the latter
 * through MergedEnvironment.
 */
#include "tests/support/ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

SpawnVectors::SpawnVectors(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : words{program}, environment(MergedEnvironment(env)) {
    words.insert(words.end(), args.begin(), args.end());
    // Pointers are taken only once words is complete: a later insertion could reallocate the
    // vector and leave them dangling. The same holds for environment below.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) merged.emplace_back(*entry);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        for (auto it = merged.begin(); it != merged.end();) {
            // The "=" is part of the comparison, so a change to PATH removes "PATH=/bin" but keeps
            // "PATHS=x".
            it = it->compare(0, name.size() + 1, name + "=") == 0 ? merged.erase(it) : it + 1;
        }
        // A change without "=" has done its work with the removal above. Changes apply in order,
        // so the last one for a name wins.
        if (change.find('=') != std::string::npos) merged.push_back(change);
    }
    return merged;
}

ProcessResult RunProcess(const std::string& program, const std::string& input, const std::vector<std::string>& env,
                         int timeoutSeconds) {
    return RunProcess(program, std::vector<std::string>{}, input, env, timeoutSeconds);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& env, int timeoutSeconds) {
    ProcessResult result;
    // mkdtemp replaces the X's in place, so this must be a writable array. The unique folder keeps
    // concurrent runs apart.
    char dir[] = "/tmp/kt47-run-XXXXXX";
    if (mkdtemp(dir) == nullptr) return result;
    const std::string inPath = std::string(dir) + "/in", outPath = std::string(dir) + "/out",
                      errPath = std::string(dir) + "/err";
    // The temporary stream closes at the end of this statement, so the input is on file before the
    // child starts.
    std::ofstream(inPath, std::ios::binary) << input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    SpawnVectors vectors(program, args, env);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv.data(), vectors.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        int status = 0;
        // With WNOHANG, 0 means that the child is still running.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                // Reaps the killed child, which would otherwise stay a zombie.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A child ended by a signal, or one that was never spawned, keeps the exit code -1.
        if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    }
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    // rmdir removes only an empty folder, so the files go first.
    std::remove(inPath.c_str());
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    rmdir(dir);
    return result;
}
