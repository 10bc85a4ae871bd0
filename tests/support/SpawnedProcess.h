// A program running in the background while a test talks to it: arguments and
// environment changes, its standard output and error each on a pipe, closed,
// or on a pipe whose reader is already gone. Every wait is bounded, and the
// destructor kills the program if it still runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SpawnedProcess {
public:
    enum class Stream {
        Pipe,        // read by the test
        Closed,      // the descriptor is closed when the program starts
        ReaderGone,  // a pipe whose reading end is closed: every write fails
    };

    // env: "NAME=value" entries added to (or replacing those of) this
    // process's environment; "NAME" alone removes NAME.
    SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, Stream out = Stream::Pipe, Stream err = Stream::Pipe);
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // True while the program has not exited.
    bool Running();
    void Signal(int signal);
    // The exit code once the program has ended within timeoutMs; -1 when it
    // did not end in time (it keeps running) or ended by a signal.
    int WaitExit(int timeoutMs);
    // One line of standard output without its "\n", or "" when no whole line
    // came within timeoutMs.
    std::string ReadOutputLine(int timeoutMs);
    // All of standard output (or error) so far and what follows until the
    // program closes it or timeoutMs passes.
    std::string Output(int timeoutMs) { return Drain(out_, &outText_, timeoutMs); }
    std::string Error(int timeoutMs) { return Drain(err_, &errText_, timeoutMs); }

private:
    static std::string Drain(int& fd, std::string* text, int timeoutMs);
    // Reads what is there (waiting up to timeoutMs for the first byte); false at end or on timeout.
    static bool ReadSome(int& fd, std::string* text, int timeoutMs);

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    int out_ = -1, err_ = -1;
    std::string outText_, errText_;
};
