// Runs a built program as a process with text on its standard input and
// collects its standard output and exit code, bounded by a timeout.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    int exitCode = -1;      // -1 when it did not exit normally
    bool timedOut = false;
};

// env: "NAME=value" entries added to (or replacing those of) this process's
// environment; "NAME" alone removes NAME.
ProcessResult RunProcess(const std::string& program, const std::string& input, const std::vector<std::string>& env,
                         int timeoutSeconds = 30);
// The same with command-line arguments after the program's name. A program
// that outlives timeoutSeconds is killed (timedOut). Safe to call from
// several threads at once.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& env, int timeoutSeconds = 30);

// This process's environment with changes applied: "NAME=value" adds or
// replaces NAME, "NAME" alone removes it.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes);

// The argument and environment vectors of a program to spawn: the strings
// they point into live as long as this.
struct SpawnVectors {
    SpawnVectors(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env);
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The whole content of a file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
