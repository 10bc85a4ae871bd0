// The commands of kt47 as a table, in the manner of git's: each row names a
// command, what setup it needs before it runs, how to make it and its help
// line. main() parses the command line, reads the options every command
// shares and does the setup; each command lives in a small file of its own
// that defines, checks and keeps its own arguments and options. Adding a
// command is one row in CommandTable.cpp and one file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kt47/master/KT47.h"
#include "kt47/bus/MasterChoice.h"
#include "kt47/bus/Operation.h"
#include "tool/common/Output.h"

namespace CLI {
class App;
}

namespace tool {

using bus::MasterChoice;
using bus::OpenedMaster;
using bus::OperationResult;
using judgement::AnswerKind;
using tool::LineType;

// What the command line gave every command, checked: which master, the
// addressing, the output and the link.
struct CommonOptions {
    MasterChoice choice;
    std::uint8_t channel = 0;
    std::uint8_t id = 255;
    bool onMaster = false;  // --master
    bool json = false;
    bool trace = false;
    bool dryRun = false;        // allowed only for a row that takes it
    bool force = false;         // the same
    bool timeoutGiven = false;  // --timeout was typed
    bool idGiven = false;       // --id was typed
    bool channelGiven = false;  // --channel was typed
};

enum class Setup {
    None,    // opens nothing itself (list)
    Master,  // the master, opened as the options say
    Module,  // the master, and the addressed module attached to it (or the master itself with --master)
};

// What a caller that runs commands on a master of its own (the web console)
// lends them; empty for a run from the command line.
struct RunHooks {
    // Called between two polls of a wait (assign) or two scans (watch), with the bus free: other
    // operations on the same master may take their turn in it.
    std::function<void()> betweenPolls;
    // Asked by a wait (assign) beside the stop signals: true ends it as
    // Ctrl-C would.
    std::function<bool()> stopAsked;
    // assign: it waits for the next module to be attached.
    std::function<void()> waitingForModule;
    // assign: the label of the module whose cycle starts, for its records ("" for none).
    std::function<std::string()> label;
    // The caller holds the master open for all its runs: its name ("the web
    // console"). A failed attach leaves the master open, and doctor checks
    // the master held. Empty for a run from the command line.
    std::string masterHeldBy;
};

// A stop is wanted: Ctrl-C or SIGTERM was noted (StopSignal.h), or the
// caller that runs the command asks for one.
bool StopWanted(const RunHooks& hooks);

// What a command runs with.
struct Context {
    const CommonOptions& options;
    const Output& output;
    KT47& master;
    OpenedMaster& opened;
    // The addressed module, attached (Setup::Module without --master), else null.
    ObservedModule* module;
    // What this master has shown of its habits, learnt from its replies.
    judgement::MasterHabits habits;
    const RunHooks& hooks;
};

// One command: its own arguments and options as typed and as read, their
// check and its run. Every command is made and defined before the command
// line is parsed; only the one named is checked and run.
class Command {
public:
    virtual ~Command() = default;
    // Adds the command's own arguments and options to its parser.
    virtual void Define(CLI::App& command) { (void)command; }
    // Reads and checks them once the command line is parsed and the common
    // options are read, before anything is opened: "" when they are fine,
    // else the one-line usage error.
    virtual std::string Check(const CommonOptions& options) {
        (void)options;
        return "";
    }
    virtual int Run(Context& context) = 0;
};

struct CommandRow {
    const char* name;
    Setup setup;
    std::unique_ptr<Command> (*make)();
    const char* help;
    bool takesDryRun;  // --dry-run is refused for any other
    bool takesForce;   // --force is refused for any other
    LineType lineType;  // the "type" of its result lines in JSON
    // The shared options that matter to it, for its help: "--id --channel --master".
    const char* shared;
    // One example for its help: the command line and what it does.
    const char* example;
    const char* exampleSays;
    // It runs without a driver too, and tells that itself (doctor); every
    // other command is refused when the D2XX functions reach no driver.
    bool runsWithoutDriver = false;
};

const std::vector<CommandRow>& Commands();

// A command without arguments or options of its own: its run alone.
template <int (*run)(Context&)>
std::unique_ptr<Command> Plain() {
    struct Only : Command {
        int Run(Context& context) override { return run(context); }
    };
    return std::make_unique<Only>();
}

// What every command that talks to a module shares: the name of what it
// addresses ("module 255 on channel 0", "the master").
std::string TargetName(const Context& context);

// The request a command with this code and payload (of the protocol table's
// size) would write to the addressed object, as it would go on the wire: the
// direct frame with --master, else the relay request, built by the library's
// own relay without sending.
std::vector<std::uint8_t> ChangeRequestFor(const Context& context, std::uint8_t code, const void* payload);

// A dry run's result: {"dry_run": true, "frames": [HEX]} with the extra keys
// given, or "dry run: would send" and the frame, then textAfter. kExitDone.
int ReportDryRun(const Context& context, const std::vector<std::uint8_t>& request,
                 nlohmann::json object = nlohmann::json::object(), const std::string& textAfter = "");

// Runs one operation on the addressed module (or the master) and judges it.
template <typename Operation>
OperationResult Perform(Context& context, Operation operation) {
    return bus::PerformOn(context.master, context.options.onMaster ? nullptr : context.module, context.habits,
                     operation);
}

// The addressed object: the master with --master, else the attached module.
inline ControlModule& Addressed(Context& context) {
    return context.options.onMaster ? static_cast<ControlModule&>(context.master)
                                    : static_cast<ControlModule&>(*context.module);
}

// A failed step from exit 2 up: "STEP on TARGET failed: WHY".
int FailStep(Context& context, const std::string& step, const OperationResult& result);
// The same for a step that changes the module: where its reply went missing
// or came back damaged, "STEP on TARGET failed, so whether it took is unknown: WHY".
int FailChange(Context& context, const std::string& step, const OperationResult& result);

}  // namespace tool
