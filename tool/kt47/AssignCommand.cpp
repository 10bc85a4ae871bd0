// kt47 assign --ids RANGE --log FILE: gives IDs to module after module on a
// production line. The cycle and the log are the library's (bus/Assignment.h,
// bus/AssignmentLog.h); this file parses, calls and prints.
#include "tool/kt47/AssignCommand.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "kt47/bus/Assignment.h"
#include "kt47/bus/AssignmentLog.h"
#include "tool/common/DecimalNumber.h"
#include "tool/common/ExitCode.h"

namespace tool {

namespace {

struct AssignState {
    bus::AssignmentLog log;
};

// Ctrl-C: the wait in progress ends; a cycle in progress finishes its record.
volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

std::string IdList(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

class Console : public bus::Assignment::Watcher {
public:
    Console(const Output& output, bool spinner) : output_(output), spinner_(spinner) {}

    void Prompt() {
        if (!spinner_) return;
        std::fputs("attach the next module  ", stdout);
        std::fflush(stdout);
        spinning_ = true;
    }
    void OnPoll() override {
        if (!spinning_) return;
        static const char kSteps[] = "|/-\\";
        std::fprintf(stdout, "\b%c", kSteps[step_++ % 4]);
        std::fflush(stdout);
    }
    void OnNotOneModule(const bus::IdAnswer& answer) override {
        EndLine();
        const bool damaged = answer.kind == bus::IdAnswer::Kind::Damaged;
        const std::string text =
            damaged ? "more than one module answers at ID 255 (" + answer.message +
                          "): attach one module at a time; nothing is sent to them"
                    : "the module at ID 255 does not take commands (" + answer.message + "): take it off";
        output_.Result({{"event", damaged ? "two_modules" : "refused"}, {"message", text}}, "assign: " + text + "\n");
        Prompt();
    }
    bool StopRequested() override { return stopRequested != 0; }
    void EndLine() {
        if (!spinning_) return;
        std::fputs("\r                          \r", stdout);
        std::fflush(stdout);
        spinning_ = false;
    }

private:
    const Output& output_;
    bool spinner_;
    bool spinning_ = false;
    unsigned step_ = 0;
};

}  // namespace

void DefineAssign(CLI::App& command, Options& options) {
    command.add_option("--ids", options.assignIds, "the IDs to give, as 20-29 or 20-29,40-49")
        ->required()
        ->type_name("RANGE");
    command.add_option("--log", options.assignLog, "the log of what was given (one JSON record a line)")
        ->required()
        ->type_name("FILE");
    command.add_option("--count", options.assignCount, "end after N modules given (1-255)")->type_name("N");
    command.add_flag("--once", options.assignOnce, "one module, without waiting for its removal");
}

std::string CheckAssign(Options& options) {
    const std::string problem = bus::ParseIdRange(options.assignIds, &options.assignRange);
    if (!problem.empty()) return "assign: --ids takes IDs from 0 to 254: " + problem;
    if (!options.assignCount.empty()) {
        std::uint64_t count = 0;
        if (!ParseNumber(options.assignCount, 1, 255, false, &count)) {
            return "assign: --count takes a number from 1 to 255, not '" + options.assignCount + "'";
        }
        options.assignLimit = static_cast<int>(count);
    }
    if (options.assignOnce && options.assignLimit != 0) return "assign: --once and --count exclude each other";
    if (options.onMaster) return "assign: works on the modules behind the master, not with --master";
    if (options.id != 255) return "assign: finds each module at ID 255 itself; it takes no --id";
    if (options.assignLog.empty()) return "assign: --log takes a file name";
    // An option where the file name should stand (--log= --once) is a slip.
    if (options.assignLog[0] == '-') {
        return "assign: --log takes a file name, not '" + options.assignLog +
               "' (for a file whose name starts with '-', write ./" + options.assignLog + ")";
    }
    auto state = std::make_shared<AssignState>();
    switch (state->log.Open(options.assignLog)) {
        case bus::AssignmentLog::OpenResult::Ok: break;
        case bus::AssignmentLog::OpenResult::Locked:
            return "assign: " + state->log.errorText + " (another assign runs on it); nothing was opened";
        default: return "assign: " + state->log.errorText + "; nothing was opened";
    }
    options.assignState = state;
    return "";
}

int RunAssign(Context& context) {
    const Options& options = context.options;
    const Output& output = context.output;
    bus::AssignmentLog& log = static_cast<AssignState*>(options.assignState.get())->log;
    const std::string& path = options.assignLog;

    stopRequested = 0;
    std::signal(SIGINT, RequestStop);
    std::vector<int> held = log.HeldIds();
    output.Result({{"event", "log"},
                   {"file", path},
                   {"records", log.RecordCount()},
                   {"torn_bytes", log.TornBytes()},
                   {"held", held}},
                  "assign: " + std::to_string(log.RecordCount()) + " records read from " + path + "\n");
    if (log.TornBytes() > 0) {
        output.Note("assign: the last line of " + path + " was cut short (" + std::to_string(log.TornBytes()) +
                    " bytes without a line end, from a crash or power loss); it is no record and is cut off "
                    "before the first record written");
    }
    if (!held.empty()) {
        output.Note("assign: ID " + IdList(held) +
                    " held by an intent record without outcome (a cycle that did not finish): never given to "
                    "another module");
    }

    bus::Assignment line(context.master, log, options.channel, options.assignRange, context.opened.serial,
                         options.timeoutGiven ? options.choice.timeoutMs : 0);
    Console console(output, !output.Json() && StdoutIsTerminal());
    std::vector<int> given;
    int failed = 0;
    // A failure that ends the run is told last, after the summary.
    struct Failure {
        int Set(int code, const std::string& text) {
            message = text;
            return code;
        }
        std::string message;
    } failure;
    int exitCode = kExitDone;
    bool ended = false;

    auto summary = [&] {
        output.Result({{"event", "summary"}, {"given", given.size()}, {"failed", failed}, {"ids", given}},
                      "assign: " + std::to_string(given.size()) + " given, " + std::to_string(failed) +
                          " failed" + (given.empty() ? "" : "; IDs given: " + IdList(given)) + "\n");
    };

    bool stopped = false;  // the operator ended it (Ctrl-C)
    while (!ended) {
        console.Prompt();
        std::uint8_t current = 0;
        const bus::Assignment::WaitResult found = line.WaitForModule(console, &current);
        console.EndLine();
        if (found == bus::Assignment::WaitResult::Stopped) {
            stopped = true;
            break;
        }
        if (found == bus::Assignment::WaitResult::LinkFailed) {
            exitCode = failure.Set(kExitCommunication, "assign: waiting for a module failed: " + line.errorText);
            break;
        }

        using Outcome = bus::Assignment::Cycle::Outcome;
        const bus::Assignment::Cycle cycle = line.AssignModule(current);
        for (int id : cycle.answeringIds) {
            output.Note("assign: ID " + std::to_string(id) + " answers on channel " +
                        std::to_string(options.channel) + " already (not in the log); skipped");
        }
        nlohmann::json object = {{"event", "cycle"},          {"channel", options.channel},
                                 {"old_id", cycle.oldId},     {"new_id", cycle.newId},
                                 {"elapsed_ms", cycle.elapsedMs}, {"exchanges", cycle.exchanges}};
        if (!cycle.answeringIds.empty()) object["skipped"] = cycle.answeringIds;
        const std::string newId = std::to_string(cycle.newId);
        bool counted = false;
        switch (cycle.outcome) {
            case Outcome::Given:
            case Outcome::Recovered: {
                object["result"] = cycle.outcome == Outcome::Given ? "given" : "recovered";
                const std::string before =
                    cycle.outcome == Outcome::Given
                        ? ""
                        : "the module has ID " + newId + " from a cycle that was not recorded; recorded as given. ";
                output.Result(object, "assign: " + before + "ID " + newId + " given, remove the module\n");
                given.push_back(cycle.newId);
                counted = true;
                break;
            }
            case Outcome::GivenBefore:
                object["result"] = "given_before";
                output.Result(object, "assign: the module has ID " + newId +
                                          ", which the log records as given: it was commissioned before; "
                                          "nothing was sent. Remove the module\n");
                break;
            case Outcome::Failed:
                object["result"] = "failed";
                object["read_back"] = cycle.readBack;
                object["message"] = cycle.message;
                output.Result(object, "assign: ID " + newId + " failed: the module did not take it (" +
                                          cycle.message + "); recorded as failed, ID " + newId +
                                          " stays free. Remove the module and set it aside\n");
                ++failed;
                if (options.assignOnce) exitCode = kExitRefused;
                break;
            case Outcome::Unknown:
                exitCode = failure.Set(kExitCommunication,
                                       "assign: the read-back at ID " + newId +
                                           " failed, so whether the module took it is unknown: " + cycle.message +
                                           ". ID " + newId + " stays held in the log; check the module (kt47 get-id)");
                ended = true;
                break;
            case Outcome::RangeUsedUp:
                exitCode = failure.Set(kExitRangeUsedUp,
                                       "assign: RANGE USED UP: no ID of " + options.assignIds +
                                           " is left (each is given or held in the log, or answers on the bus); "
                                           "nothing was sent. Give a new range");
                ended = true;
                break;
            case Outcome::LinkFailed:
                exitCode = failure.Set(kExitCommunication, "assign: " + cycle.message + "; nothing was sent");
                ended = true;
                break;
            case Outcome::LogFailed:
                exitCode = failure.Set(
                    kExitCommunication,
                    "assign: " + cycle.message +
                        (!cycle.notTaken.empty()
                             ? "; the module did not take ID " + newId + " (" + cycle.notTaken +
                                   "), and the intent record still holds it. Remove the module and set it aside"
                         : cycle.sent ? "; the module was set to ID " + newId +
                                          " but its outcome is not recorded: the intent record holds ID " + newId +
                                          ", and the module is recorded as given when it is attached again"
                                    : " (the intent record for ID " + newId + "); nothing was sent"));
                ended = true;
                break;
        }
        if (ended || options.assignOnce) break;
        if (counted && options.assignLimit != 0 && static_cast<int>(given.size()) >= options.assignLimit) break;

        const bus::Assignment::WaitResult removed =
            line.WaitForRemoval(console, static_cast<std::uint8_t>(cycle.newId >= 0 ? cycle.newId : cycle.oldId));
        if (removed == bus::Assignment::WaitResult::Stopped) {
            stopped = true;
            break;
        }
        if (removed == bus::Assignment::WaitResult::LinkFailed) {
            exitCode = failure.Set(kExitCommunication, "assign: waiting for the module's removal failed: " +
                                                           line.errorText);
            break;
        }
    }
    std::signal(SIGINT, SIG_DFL);
    // Ended by the operator, even a --once run says what it did.
    if (!options.assignOnce || stopped) summary();
    if (!failure.message.empty()) output.Fail(exitCode, failure.message);
    return exitCode;
}

}  // namespace tool
