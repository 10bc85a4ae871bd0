// The commands of kt47 as a table, in the manner of git's: each row names a
// command, what setup it needs before it runs, its function and its help line.
// main() parses the command line and does the setup; each command lives in a
// small file of its own. Adding a command is one row and one file.
#pragma once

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

// What the command line gave, checked: numbers in range, choices consistent.
struct Options {
    MasterChoice choice;
    std::uint8_t channel = 0;
    std::uint8_t id = 255;
    bool onMaster = false;  // --master
    bool json = false;
    bool trace = false;
    bool dryRun = false;
    bool force = false;
    // The command's own arguments, as typed; each command checks its own.
    std::string value;  // set-id NEW, write-byte VALUE
    std::string paramsAction;  // params get | set
    std::string duration;
    std::string opaque;
    bool durationGiven = false;
    bool opaqueGiven = false;
    // What the command's check made of them.
    std::uint8_t number = 0;  // NEW or VALUE
    std::uint8_t opaqueBytes[8] = {};
    float durationSec = 0;
    bool timeoutGiven = false;  // --timeout was typed
    bool idGiven = false;       // --id was typed
    bool channelGiven = false;  // --channel was typed
    // scan: as typed, and as read.
    std::string scanChannels = "0";
    std::string scanIds = "0-254";
    std::string scanBatch = "31";
    std::vector<std::uint8_t> channels;
    std::vector<std::uint8_t> ids;
    int batch = 31;
    // assign: as typed, as read, and the log its check opened and locked.
    std::string assignIds;
    std::string assignLog;
    std::string assignCount;
    bool assignOnce = false;
    std::vector<std::uint8_t> assignRange;
    int assignLimit = 0;  // --count, 0: no limit
    std::shared_ptr<void> assignState;
};

enum class Setup {
    None,    // opens nothing itself (list)
    Master,  // the master, opened as the options say
    Module,  // the master, and the addressed module attached to it (or the master itself with --master)
};

// What a command runs with.
struct Context {
    const Options& options;
    const Output& output;
    KT47& master;
    OpenedMaster& opened;
    // The addressed module, attached (Setup::Module without --master), else null.
    ObservedModule* module;
    // What this master has shown of its habits, learnt from its replies.
    judgement::MasterHabits habits;
};

struct CommandRow {
    const char* name;
    Setup setup;
    int (*run)(Context& context);
    // Adds the command's own arguments and options to its parser.
    void (*define)(CLI::App& command, Options& options);
    // Checks and reads the command's own arguments before anything is opened:
    // "" when they are fine, else the one-line usage error.
    std::string (*check)(Options& options);
    const char* help;
    bool takesDryRun;
};

const std::vector<CommandRow>& Commands();

// Commands, one file each.
int RunList(Context& context);
int RunInfo(Context& context);
int RunGetId(Context& context);
int RunSetId(Context& context);
int RunCheck(Context& context);
int RunReset(Context& context);
int RunReadByte(Context& context);
int RunWriteByte(Context& context);
int RunParams(Context& context);
int RunScan(Context& context);

void DefineSetId(CLI::App& command, Options& options);
void DefineWriteByte(CLI::App& command, Options& options);
void DefineParams(CLI::App& command, Options& options);
void DefineScan(CLI::App& command, Options& options);
void DefineNothing(CLI::App& command, Options& options);
std::string CheckSetId(Options& options);
std::string CheckWriteByte(Options& options);
std::string CheckParams(Options& options);
std::string CheckScan(Options& options);
std::string CheckNothing(Options& options);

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
