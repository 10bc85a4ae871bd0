// Runs kt47 command lines on the master the console holds open, exactly as
// kt47 runs them (tool/kt47/Invocation.h): their JSON lines captured, their
// exit code kept. One at a time: every run takes the bus's one lock.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool/kt47/Command.h"

namespace console {

// Who holds the master open, as kt47 doctor names it.
constexpr const char* kHolder = "the web console";

struct Kt47Run {
    std::vector<nlohmann::json> lines;  // what kt47 --json would print, line by line
    int exitCode = 0;
};

class Kt47Runner {
public:
    // context: the serve command's own (the master open, the options it was started with).
    explicit Kt47Runner(tool::Context& context) : context_(context) {}

    // args: the command and its arguments, as typed after "kt47" (--json and
    // the link's options of the serve command are added). Takes the bus's
    // lock for the run.
    Kt47Run Run(const std::vector<std::string>& args);

    // The command line that Run would read, whole.
    std::vector<std::string> CommandLine(const std::vector<std::string>& args) const;

    tool::Context& Context() { return context_; }
    std::mutex& Bus() { return bus_; }

private:
    tool::Context& context_;
    std::mutex bus_;
};

}  // namespace console
