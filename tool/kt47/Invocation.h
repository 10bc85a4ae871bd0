// One kt47 command line, read and run: what main() does once, and what the
// web console does for each request on the master it holds open, so that
// both say the same words and end with the same exit codes.
#pragma once

#include <memory>
#include <vector>

#include "tool/kt47/Command.h"

namespace tool {

class Invocation {
public:
    // The parser, with every command of the table defined.
    Invocation();
    ~Invocation();
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    static constexpr int kReady = -1;
    // Reads the command line: kReady when a command stands ready to run,
    // else the exit code of what was told already (help, the version, a
    // usage error, exit 2, or no usable D2XX driver, exit 4). output takes
    // the --json the line asks for.
    int Parse(int argc, const char* const* argv, Output& output);

    const CommandRow& Row() const { return *row_; }
    const CommonOptions& Options() const { return options_; }

    // Runs the command read, on master (open, as opened says, unless the
    // row's setup is Setup::None); for Setup::Module the addressed module is
    // attached first. The master is left open, except that a failed attach
    // closes it unless hooks.masterHeldBy names its holder.
    int RunOn(KT47& master, OpenedMaster& opened, const Output& output, const RunHooks& hooks = {});

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    CommonOptions options_;
    const CommandRow* row_ = nullptr;
    Command* command_ = nullptr;
};

}  // namespace tool
