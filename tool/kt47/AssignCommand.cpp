// kt47 assign --ids RANGE --log FILE: gives IDs to module after module on a
// production line. The cycle and the log are the library's (bus/Assignment.h,
// bus/AssignmentLog.h); this file parses, calls and prints.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "kt47/bus/Assignment.h"
#include "kt47/bus/AssignmentLog.h"
#include "kt47/bus/IdList.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"
#include "tool/kt47/StopSignal.h"

namespace tool {

namespace {

// "20, 21, 22".
std::string Listed(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

class Console : public bus::Assignment::Watcher {
public:
    Console(const Output& output, bool spinner, const RunHooks& hooks)
        : output_(output), spinner_(spinner), hooks_(hooks) {}

    void Prompt() {
        if (hooks_.waitingForModule) hooks_.waitingForModule();
        if (!spinner_) return;
        std::fputs("attach the next module  ", stdout);
        std::fflush(stdout);
        spinning_ = true;
        polls_ = 0;
        nextStepMs_ = 0;
    }
    void OnPoll() override {
        if (hooks_.betweenPolls) hooks_.betweenPolls();
        if (!spinning_) return;
        // A step every quarter of a second, told by the polls' period, however
        // often they come.
        const std::uint64_t atMs = static_cast<std::uint64_t>(polls_++) * bus::Assignment::kPollPeriodMs;
        if (atMs < nextStepMs_) return;
        nextStepMs_ += kSpinnerStepMs;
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
        output_.Result(LineType::Event, {{"event", damaged ? "two_modules" : "refused"}, {"message", text}}, "assign: " + text + "\n");
        Prompt();
    }
    // Ctrl-C or SIGTERM: the wait in progress ends; a cycle in progress
    // finishes its record, and says so on a terminal.
    bool StopRequested() override { return StopWanted(hooks_); }
    std::string LabelOfModule() override { return hooks_.label ? hooks_.label() : ""; }
    void OnFinishingCycle(int newId) override {
        if (!IsTerminal(stderr)) return;
        EndLine();
        std::fprintf(stderr, "assign: stopping (%s): finishing the record for ID %d first\n", StopName(), newId);
        std::fflush(stderr);
    }
    void EndLine() {
        if (!spinning_) return;
        std::fputs("\r                          \r", stdout);
        std::fflush(stdout);
        spinning_ = false;
    }

private:
    const Output& output_;
    bool spinner_;
    const RunHooks& hooks_;
    static constexpr std::uint64_t kSpinnerStepMs = 250;
    bool spinning_ = false;
    unsigned step_ = 0;
    unsigned polls_ = 0;  // since the prompt
    std::uint64_t nextStepMs_ = 0;
};

using Cycle = bus::Assignment::Cycle;
using Outcome = Cycle::Outcome;

// What a cycle's outcome comes to for the run, in the order of Outcome.
struct OutcomeRow {
    Outcome outcome;
    // The cycle line's "result" in JSON; null for an outcome that ends the
    // run, told as its failure after the summary.
    const char* result;
    // A failure's exit code; for a cycle line, the exit code of a --once run
    // (from 2 up, that run tells it as its failure instead).
    int exitCode;
    enum class Tally { None, Given, Failed } tally;
    bool reasons;  // the line's JSON carries "read_back" and "message"
    // What follows "assign: " on the line, or in the failure. newId: the
    // cycle's new ID as text; range: --ids as typed.
    std::string (*words)(const Cycle& cycle, const std::string& newId, const std::string& range);
};

constexpr OutcomeRow kOutcomes[] = {
    {Outcome::Given, "given", kExitDone, OutcomeRow::Tally::Given, false,
     [](const Cycle&, const std::string& newId, const std::string&) {
         return "ID " + newId + " given, remove the module";
     }},
    {Outcome::Recovered, "recovered", kExitDone, OutcomeRow::Tally::Given, false,
     [](const Cycle&, const std::string& newId, const std::string&) {
         return "the module has ID " + newId + " from a cycle that was not recorded; recorded as given. ID " +
                newId + " given, remove the module";
     }},
    {Outcome::GivenBefore, "given_before", kExitDone, OutcomeRow::Tally::None, false,
     [](const Cycle&, const std::string& newId, const std::string&) {
         return "the module has ID " + newId +
                ", which the log records as given: it was commissioned before; nothing was sent. Remove the module";
     }},
    {Outcome::NotFromThisLog, "not_from_this_log", kExitConflict, OutcomeRow::Tally::None, false,
     [](const Cycle&, const std::string& newId, const std::string& range) {
         return "the module holds ID " + newId + ", which lies in the range " + range +
                " but was not given by this log (nor held by an intent record); nothing was sent. A range must not "
                "hold the factory ID: remove the module, and give a range without ID " +
                newId;
     }},
    {Outcome::Failed, "failed", kExitRefused, OutcomeRow::Tally::Failed, true,
     [](const Cycle& cycle, const std::string& newId, const std::string&) {
         return "ID " + newId + " failed: the module did not take it (" + cycle.message + "); recorded as failed, ID " +
                newId + " stays free. Remove the module and set it aside";
     }},
    {Outcome::Unknown, nullptr, kExitCommunication, OutcomeRow::Tally::None, false,
     [](const Cycle& cycle, const std::string& newId, const std::string&) {
         return "the read-back at ID " + newId + " failed, so whether the module took it is unknown: " +
                cycle.message + ". ID " + newId + " stays held in the log; check the module (kt47 get-id)";
     }},
    {Outcome::RangeUsedUp, nullptr, kExitRangeUsedUp, OutcomeRow::Tally::None, false,
     [](const Cycle&, const std::string&, const std::string& range) {
         return "RANGE USED UP: no ID of " + range +
                " is left (each is given or held in the log, or answers on the bus); nothing was sent. Give a new "
                "range";
     }},
    {Outcome::LinkFailed, nullptr, kExitCommunication, OutcomeRow::Tally::None, false,
     [](const Cycle& cycle, const std::string&, const std::string&) { return cycle.message + "; nothing was sent"; }},
    {Outcome::LogFailed, nullptr, kExitCommunication, OutcomeRow::Tally::None, false,
     [](const Cycle& cycle, const std::string& newId, const std::string&) {
         if (!cycle.notTaken.empty()) {
             return cycle.message + "; the module did not take ID " + newId + " (" + cycle.notTaken +
                    "), and the intent record still holds it. Remove the module and set it aside";
         }
         if (cycle.sent && cycle.logReplaced) {
             return cycle.message + "; the module was set to ID " + newId +
                    " but its outcome is not recorded, and the intent record for ID " + newId +
                    " stands only in the file that was replaced: put it into the log before the next run, or ID " +
                    newId + " may be given again";
         }
         if (cycle.sent) {
             return cycle.message + "; the module was set to ID " + newId +
                    " but its outcome is not recorded: the intent record holds ID " + newId +
                    ", and the module is recorded as given when it is attached again";
         }
         return cycle.message + " (the intent record for ID " + newId + "); nothing was sent";
     }},
};
constexpr std::size_t kOutcomeCount = sizeof kOutcomes / sizeof kOutcomes[0];

constexpr bool InOutcomeOrder() {
    for (std::size_t i = 0; i < kOutcomeCount; ++i) {
        if (static_cast<std::size_t>(kOutcomes[i].outcome) != i) return false;
    }
    return static_cast<std::size_t>(Outcome::LogFailed) + 1 == kOutcomeCount;
}
static_assert(InOutcomeOrder(), "kOutcomes has one row for each Outcome, in its order");

// An outcome past the table (none is) ends the run as a failed exchange.
const OutcomeRow& RowOf(Outcome outcome) {
    const std::size_t index = static_cast<std::size_t>(outcome);
    return kOutcomes[index < kOutcomeCount ? index : static_cast<std::size_t>(Outcome::LinkFailed)];
}

// An assignment's range: IDs 0 to 254 (255 is where new modules wait), each
// named once, given out lowest first.
constexpr bus::IdListRules kRangeRules{254, false, true};

class Assign : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("--ids", idsTyped_, "the IDs to give, as 20-29 or 20-29,40-49")
            ->required()
            ->type_name("RANGE");
        command.add_option("--log", path_, "the log of what was given (one JSON record a line)")
            ->required()
            ->type_name("FILE");
        command.add_option("--count", countTyped_, "end after N modules given (1-255)")->type_name("N");
        command.add_flag("--once", once_, "one module, without waiting for its removal");
    }
    // Reads the range and the counts, then opens, locks and reads the log, all
    // before the master is opened: a log in use or with a bad line is exit 2.
    std::string Check(const CommonOptions& options) override;
    int Run(Context& context) override;

private:
    // The log as read: its records, what it holds, what was cut short.
    void TellLog(const Output& output) const;
    nlohmann::json CycleObject(const Cycle& cycle, const OutcomeRow& row, std::uint8_t channel) const;

    // As typed.
    std::string idsTyped_;
    std::string path_;
    std::string countTyped_;
    bool once_ = false;
    // As read, and the log the check opened and locked.
    std::vector<std::uint8_t> range_;
    std::size_t limit_ = 0;  // --count, 0: no limit
    bus::AssignmentLog log_;
};

std::string Assign::Check(const CommonOptions& options) {
    const bus::IdList range = bus::ParseIdList(idsTyped_, kRangeRules);
    if (!range.Ok()) return "assign: --ids takes IDs from 0 to 254: " + bus::WhyNot(range, idsTyped_, kRangeRules);
    range_ = range.ids;
    if (!countTyped_.empty()) {
        std::uint64_t count = 0;
        if (!bus::ParseNumber(countTyped_, 1, 255, false, &count)) {
            return NotWhatItTakes("assign: --count", "a number from 1 to 255", countTyped_);
        }
        limit_ = static_cast<std::size_t>(count);
    }
    if (once_ && limit_ != 0) return "assign: --once and --count exclude each other";
    if (options.onMaster) return "assign: works on the modules behind the master, not with --master";
    if (options.id != 255) return "assign: finds each module at ID 255 itself; it takes no --id";
    if (path_.empty()) return "assign: --log takes a file name";
    // An option where the file name should stand (--log= --once) is a slip.
    if (path_[0] == '-') {
        return "assign: --log takes a file name, not '" + path_ + "' (for a file whose name starts with '-', write ./" +
               path_ + ")";
    }
    switch (log_.Open(path_)) {
        case bus::AssignmentLog::OpenResult::Ok: return "";
        case bus::AssignmentLog::OpenResult::Locked:
            return "assign: " + log_.errorText + " (another assign runs on it); nothing was opened";
        default: return "assign: " + log_.errorText + "; nothing was opened";
    }
}

void Assign::TellLog(const Output& output) const {
    const std::vector<int> held = log_.HeldIds();
    output.Result(LineType::Event, {{"event", "log"},
                   {"file", path_},
                   {"records", log_.RecordCount()},
                   {"torn_bytes", log_.TornBytes()},
                   {"held", held}},
                  "assign: " + std::to_string(log_.RecordCount()) + " records read from " + path_ + "\n");
    if (log_.TornBytes() > 0) {
        output.Note("assign: the last line of " + path_ + " was cut short (" + std::to_string(log_.TornBytes()) +
                    " bytes without a line end, from a crash or power loss); it is no record and is cut off "
                    "before the first record written");
    }
    if (!held.empty()) {
        output.Note("assign: ID " + Listed(held) +
                    " held by an intent record without outcome (a cycle that did not finish): never given to "
                    "another module");
    }
}

nlohmann::json Assign::CycleObject(const Cycle& cycle, const OutcomeRow& row, std::uint8_t channel) const {
    nlohmann::json object = {{"event", "cycle"},         {"channel", channel},
                             {"old_id", cycle.oldId},    {"new_id", cycle.newId},
                             {"elapsed_ms", cycle.elapsedMs}, {"exchanges", cycle.exchanges},
                             {"result", row.result}};
    if (!cycle.answeringIds.empty()) object["skipped"] = cycle.answeringIds;
    if (!cycle.label.empty()) object["label"] = cycle.label;
    if (row.reasons) {
        object["read_back"] = cycle.readBack;
        object["message"] = cycle.message;
    }
    return object;
}

}  // namespace

std::unique_ptr<Command> MakeAssign() { return std::make_unique<Assign>(); }

int Assign::Run(Context& context) {
    using WaitResult = bus::Assignment::WaitResult;
    const CommonOptions& options = context.options;
    const Output& output = context.output;
    const HeedStop heed;  // a stop signal ends the run here, not the process
    TellLog(output);

    bus::Assignment line(context.master, log_, options.channel, range_, context.opened.serial,
                         options.timeoutGiven ? options.choice.timeoutMs : 0);
    Console console(output, !output.Json() && IsTerminal(stdout), context.hooks);
    std::vector<int> given;
    int failed = 0;
    int exitCode = kExitDone;
    std::string failure;   // a failure that ends the run, told last, after the summary
    bool stopped = false;  // the operator ended it (Ctrl-C)
    for (;;) {
        console.Prompt();
        std::uint8_t current = 0;
        const WaitResult found = line.WaitForModule(console, &current);
        console.EndLine();
        if (found == WaitResult::Stopped) {
            stopped = true;
            break;
        }
        if (found == WaitResult::LinkFailed) {
            exitCode = kExitCommunication;
            failure = "assign: waiting for a module failed: " + line.errorText;
            break;
        }

        const Cycle cycle = line.AssignModule(current, &console);
        for (int id : cycle.answeringIds) {
            output.Note("assign: ID " + std::to_string(id) + " answers on channel " +
                        std::to_string(options.channel) + " already (not in the log); skipped");
        }
        const OutcomeRow& row = RowOf(cycle.outcome);
        const std::string words = "assign: " + row.words(cycle, std::to_string(cycle.newId), idsTyped_);
        if (row.result == nullptr || (once_ && row.exitCode >= kExitUsage)) {
            exitCode = row.exitCode;
            failure = words;
            break;
        }
        const Output::Tone tone = row.tally == OutcomeRow::Tally::Given  ? Output::Tone::Good
                                  : row.tally == OutcomeRow::Tally::Failed ? Output::Tone::Bad
                                                                           : Output::Tone::Doubtful;
        output.Result(LineType::Event, CycleObject(cycle, row, options.channel),
                      "assign: " + output.Painted(words.substr(std::string("assign: ").size()), tone) + "\n");
        if (row.tally == OutcomeRow::Tally::Given) given.push_back(cycle.newId);
        if (row.tally == OutcomeRow::Tally::Failed) ++failed;
        if (once_) {
            exitCode = row.exitCode;
            break;
        }
        if (row.tally == OutcomeRow::Tally::Given && limit_ != 0 && given.size() >= limit_) break;

        const WaitResult removed =
            line.WaitForRemoval(console, static_cast<std::uint8_t>(cycle.newId >= 0 ? cycle.newId : cycle.oldId));
        if (removed == WaitResult::Stopped) {
            stopped = true;
            break;
        }
        if (removed == WaitResult::LinkFailed) {
            exitCode = kExitCommunication;
            failure = "assign: waiting for the module's removal failed: " + line.errorText;
            break;
        }
    }
    // Ended by the operator (or asked to end during its cycle), even a
    // --once run says what it did.
    if (!once_ || stopped || console.StopRequested()) {
        output.Result(LineType::Summary, {{"event", "summary"}, {"given", given.size()}, {"failed", failed}, {"ids", given}},
                      "assign: " + std::to_string(given.size()) + " given, " + std::to_string(failed) + " failed" +
                          (given.empty() ? "" : "; IDs given: " + Listed(given)) + "\n");
    }
    if (!failure.empty()) output.Fail(exitCode, failure);
    return exitCode;
}

}  // namespace tool
