#include "tool/kt47/Invocation.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "kt47/d2xx/Driver.h"
#include "kt47/module/Protocol.h"
#include "kt47/bus/IdList.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Help.h"
#include "tool/kt47/Hints.h"
#include "tool/kt47/StopSignal.h"

#ifndef KT47_VERSION
#define KT47_VERSION "unknown"
#endif

namespace {

using tool::CommonOptions;

// The groups of --help.
const char kChoosing[] = "Choosing the master";
const char kAddressing[] = "Addressing";
const char kLink[] = "Link";
const char kOutput[] = "Output";

// An option of every command that takes a number. Its text is read by the
// library's strict reader once the whole line is parsed, so that the
// parser's own complaints (an unknown option, a missing argument) come first
// and each bad number is told in our own words.
struct NumberOption {
    const char* name;
    const char* typeName;
    const char* group;
    const char* help;
    std::uint64_t min, max;
    bool hex;           // 0x hex as well as decimal
    const char* unit;   // what it takes: "UNIT from MIN to MAX"
    const char* takes;  // or, when not null, this
    void (*apply)(CommonOptions& options, std::uint64_t value);

    // What it takes, in words, for the usage error.
    std::string Takes() const {
        if (takes != nullptr) return takes;
        return std::string(unit) + " from " + std::to_string(min) + " to " + std::to_string(max);
    }
};

// In the order they are checked (the first bad one is told); within its
// group, each is listed by --help in this order too, after --serial.
const NumberOption kNumberOptions[] = {
    {"--location", "LOC", kChoosing, "the master at this location, as list shows it", 0, 0xFFFFFFFFull, true,
     nullptr, "a location as list shows it (decimal or 0x hex)",
     [](CommonOptions& o, std::uint64_t v) {
         o.choice.way = bus::MasterChoice::Way::Location;
         o.choice.location = static_cast<std::uint32_t>(v);
     }},
    {"--index", "N", kChoosing, "the master at this listing index", 0, 0x7FFFFFFF, false, nullptr,
     "a listing index from 0",
     [](CommonOptions& o, std::uint64_t v) {
         o.choice.way = bus::MasterChoice::Way::Index;
         o.choice.index = static_cast<std::uint32_t>(v);
     }},
    {"--master-id", "ID", kChoosing, "the first master whose own ID is this (0-254)", 0, 254, false, "a number",
     nullptr,
     [](CommonOptions& o, std::uint64_t v) {
         o.choice.way = bus::MasterChoice::Way::MasterId;
         o.choice.masterId = static_cast<std::uint8_t>(v);
     }},
    {"--channel", "C", kAddressing, "the module's channel, 0-255 (default 0)", 0, 255, false, "a number",
     nullptr,
     [](CommonOptions& o, std::uint64_t v) {
         o.channelGiven = true;
         o.channel = static_cast<std::uint8_t>(v);
     }},
    {"--id", "ID", kAddressing, "the module's ID, 0-255 (default 255: the one attached child)", 0, 255, false,
     "a number", nullptr,
     [](CommonOptions& o, std::uint64_t v) {
         o.idGiven = true;
         o.id = static_cast<std::uint8_t>(v);
     }},
    {"--latency", "MS", kLink, "the USB latency timer in ms, 1-255 (default 2)", bus::kMinLatencyMs, 255, false,
     "milliseconds", nullptr,
     [](CommonOptions& o, std::uint64_t v) { o.choice.latencyMs = static_cast<std::uint8_t>(v); }},
    {"--timeout", "MS", kLink, "read and write timeout in ms, 1-600000 (default 2000)", bus::kMinTimeoutMs,
     bus::kMaxTimeoutMs, false, "milliseconds", nullptr,
     [](CommonOptions& o, std::uint64_t v) {
         o.timeoutGiven = true;
         o.choice.timeoutMs = static_cast<std::uint32_t>(v);
     }},
    {"--wait", "SECONDS", kChoosing, "wait up to this many seconds for the master to be plugged in (0-86400)", 0,
     bus::kMaxWaitSeconds, false, "seconds", nullptr,
     [](CommonOptions& o, std::uint64_t v) { o.choice.waitSeconds = static_cast<std::uint32_t>(v); }},
};
constexpr std::size_t kNumbers = sizeof kNumberOptions / sizeof kNumberOptions[0];

// The common options that take a value, as typed.
struct Typed {
    std::string serial;
    std::string numbers[kNumbers];
};

bool Given(const CLI::App& app, const char* name) { return app.count(name) > 0; }

// Reads the typed options into options: "" when they are fine, else the usage error.
std::string ReadCommon(const CLI::App& app, const Typed& typed, CommonOptions& options) {
    std::uint64_t values[kNumbers] = {};
    for (std::size_t i = 0; i < kNumbers; ++i) {
        const NumberOption& number = kNumberOptions[i];
        if (Given(app, number.name) &&
            !bus::ParseNumber(typed.numbers[i], number.min, number.max, number.hex, &values[i])) {
            return tool::NotWhatItTakes(number.name, number.Takes(), typed.numbers[i]);
        }
    }
    int ways = 0;
    for (const char* way : {"--serial", "--location", "--index", "--master-id"}) ways += Given(app, way) ? 1 : 0;
    if (ways > 1) return "choose the master one way only: --serial, --location, --index or --master-id";
    if (options.onMaster && Given(app, "--id")) return "--master runs on the master itself: it takes no --id";
    if (Given(app, "--serial")) {
        if (typed.serial.size() >= FT_SERIAL_NUMBER_SIZE) {
            return "--serial takes a serial number of at most " + std::to_string(FT_SERIAL_NUMBER_SIZE - 1) +
                   " characters";
        }
        options.choice.way = bus::MasterChoice::Way::Serial;
        options.choice.serial = typed.serial;
    }
    for (std::size_t i = 0; i < kNumbers; ++i) {
        if (Given(app, kNumberOptions[i].name)) kNumberOptions[i].apply(options, values[i]);
    }
    return "";
}

// "--force is for set-id": the commands whose rows take it.
std::string ForceIsFor(const std::vector<tool::CommandRow>& rows) {
    std::vector<std::string> names;
    for (const tool::CommandRow& row : rows) {
        if (row.takesForce) names.push_back(row.name);
    }
    std::string text = "--force is for ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The command a parse failure was about, when a command was named.
const tool::CommandRow* NamedRow(const CLI::App& app, const std::vector<tool::CommandRow>& rows) {
    for (const CLI::App* command : app.get_subcommands()) {
        for (const tool::CommandRow& row : rows) {
            if (command->get_name() == row.name) return &row;
        }
    }
    return nullptr;
}

const tool::CommandRow* RowNamed(const std::string& name, const std::vector<tool::CommandRow>& rows) {
    for (const tool::CommandRow& row : rows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// "unknown command 'lst'; did you mean 'list'?", or with no near command
// "unknown command 'frob' (see kt47 --help)".
std::string UnknownCommand(const std::string& word, const std::vector<tool::CommandRow>& rows) {
    const std::string nearest = tool::NearestCommand(word, rows);
    if (nearest.empty()) return "unknown command '" + word + "' (see kt47 --help)";
    return "unknown command '" + word + "'; did you mean '" + nearest + "'?";
}

bool WantsJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
        if (std::strcmp(argv[i], "--") == 0) break;
    }
    return false;
}

}  // namespace


namespace tool {

struct Invocation::Parser {
    CLI::App app{"kt47: module operations on a KT47 module bus, for people and for scripts", "kt47"};
    Typed typed;
    std::string colour = "auto";
    std::vector<std::unique_ptr<Command>> commands;
    std::vector<CLI::App*> parsers;  // each command's, in the table's order
    CLI::App* help = nullptr;        // kt47 help [COMMAND]
    std::string helpFor;

    // The help of row, or the main help for null.
    std::string HelpOf(const CommandRow* row) const {
        const std::vector<CommandRow>& rows = Commands();
        for (std::size_t i = 0; row != nullptr && i < rows.size(); ++i) {
            if (&rows[i] == row) return CommandHelp(app, *parsers[i], *row);
        }
        return MainHelp(app, rows);
    }
};

Invocation::Invocation() : parser_(std::make_unique<Parser>()) {
    CLI::App& app = parser_->app;
    Typed& typed = parser_->typed;
    CommonOptions& options = options_;
    // The backend, and its driver where it has one, asked only when wanted.
    app.set_version_flag(
        "-V,--version",
        [] { return std::string("kt47 ") + KT47_VERSION + "\nD2XX backend: " + d2xx::DriverDescription(); },
        "the version and the D2XX backend, and exit");
    app.add_option("--serial", typed.serial, "the master with this FTDI serial number")
        ->group(kChoosing)
        ->type_name("SN");
    for (std::size_t i = 0; i < kNumbers; ++i) {
        const NumberOption& number = kNumberOptions[i];
        app.add_option(number.name, typed.numbers[i], number.help)->group(number.group)->type_name(number.typeName);
    }
    app.add_flag("--master", options.onMaster, "run the operation on the master itself")->group(kAddressing);
    app.add_flag("--json", options.json, "print results as JSON, one object per line")->group(kOutput);
    app.add_flag("--trace", options.trace, "print every exchange on standard error")->group(kOutput);
    app.add_option("--color", parser_->colour,
                   "colour verdicts and results: auto (on a terminal, unless NO_COLOR is set), always or never")
        ->group(kOutput)
        ->type_name("WHEN");
    app.add_flag("--dry-run", options.dryRun,
                 "set-id, write-byte, params set, reset: print the frames that would change the module, send none")
        ->group(kOutput);
    app.add_flag("--force", options.force, "set-id: give the ID even when something answers at it already")
        ->group(kOutput);
    app.require_subcommand(1);

    // Every command defines its own arguments and options, so that the
    // parser knows them all; only the one named is checked and run.
    for (const CommandRow& row : Commands()) {
        CLI::App* command = app.add_subcommand(row.name, row.help);
        command->fallthrough();
        parser_->commands.push_back(row.make());
        parser_->commands.back()->Define(*command);
        parser_->parsers.push_back(command);
    }
    // kt47 help [COMMAND]: the same as kt47 [COMMAND] --help.
    parser_->help = app.add_subcommand("help", "this help, or a command's: kt47 help COMMAND");
    parser_->help->add_option("COMMAND", parser_->helpFor, "the command");
}

Invocation::~Invocation() = default;

int Invocation::Parse(int argc, const char* const* argv, Output& output) {
    CLI::App& app = parser_->app;
    const std::vector<CommandRow>& rows = Commands();
    // Before the command line is read, a failure to read it is printed as
    // --json asks, if it is there at all.
    output.SetJson(WantsJson(argc, argv));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        Print(parser_->HelpOf(NamedRow(app, rows)));
        return kExitDone;
    } catch (const CLI::CallForAllHelp&) {
        Print(parser_->HelpOf(nullptr));
        return kExitDone;
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::string what = std::string(error.what()) + " (see kt47 --help)";
        if (std::string(error.what()).empty()) what = "bad command line (see kt47 --help)";
        // A word where the command should stand is an unknown command.
        if (app.get_subcommands().empty()) {
            for (int i = 1; i < argc; ++i) {
                if (argv[i][0] != '-' && (i == 1 || argv[i - 1][0] != '-' || std::strchr(argv[i - 1], '=') != nullptr ||
                                          app.get_option_no_throw(argv[i - 1]) == nullptr ||
                                          app.get_option_no_throw(argv[i - 1])->get_expected_min() == 0)) {
                    // A command of the table: the parser's own complaint stands.
                    if (RowNamed(argv[i], rows) == nullptr && std::strcmp(argv[i], "help") != 0) {
                        what = UnknownCommand(argv[i], rows);
                    }
                    break;
                }
            }
        }
        return output.Fail(kExitUsage, what);
    }
    if (app.got_subcommand(parser_->help)) {
        const CommandRow* row = RowNamed(parser_->helpFor, rows);
        // help's own help is the main one, as --help lists it among the commands.
        if (!parser_->helpFor.empty() && parser_->helpFor != "help" && row == nullptr) {
            return output.Fail(kExitUsage, UnknownCommand(parser_->helpFor, rows));
        }
        Print(parser_->HelpOf(row));
        return kExitDone;
    }

    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!app.got_subcommand(rows[i].name)) continue;
        row_ = &rows[i];
        command_ = parser_->commands[i].get();
    }
    if (row_ == nullptr) return output.Fail(kExitUsage, "no command given (see kt47 --help)");
    Colour colour = Colour::Auto;
    std::string problem;
    if (parser_->colour == "always") {
        colour = Colour::Always;
    } else if (parser_->colour == "never") {
        colour = Colour::Never;
    } else if (parser_->colour != "auto") {
        problem = NotWhatItTakes("--color", "auto, always or never", parser_->colour);
    }
    if (problem.empty()) problem = ReadCommon(app, parser_->typed, options_);
    if (problem.empty()) problem = command_->Check(options_);
    if (problem.empty() && options_.dryRun && !row_->takesDryRun) {
        problem = std::string("--dry-run is for set-id, write-byte, params set and reset, not ") + row_->name;
    }
    if (problem.empty() && options_.force && !row_->takesForce) problem = ForceIsFor(rows);
    output.SetJson(options_.json);
    output.SetColour(colour);
    if (!problem.empty()) return output.Fail(kExitUsage, problem);
    // No command without a driver (or on the simulator's FTD2XX.dll), but the
    // one whose row says it tells that itself (doctor, as its first check).
    const std::string driverProblem = d2xx::DriverProblem();
    if (!driverProblem.empty() && !row_->runsWithoutDriver) {
        return output.Fail(kExitCannotOpen, driverProblem);
    }
    return kReady;
}

int Invocation::RunOn(KT47& master, OpenedMaster& opened, const Output& output, const RunHooks& hooks) {
    const CommonOptions& options = options_;
    ObservedModule module;  // destroyed before the run ends, the master stays
    Context context{options, output, master, opened, nullptr, {}, hooks};
    if (row_->setup == Setup::Module && !options.onMaster) {
        module.Forget();
        const bus::OperationResult result = bus::PerformOn(
            master, &module, context.habits,
            [&options, &master](ControlModule& m) { return m.Attach(&master, options.channel, options.id); });
        if (!result.Ok()) {
            const std::string why = std::string(row_->name) + ": opening module " + std::to_string(options.id) +
                                    " on channel " + std::to_string(options.channel) + " failed: " + result.message;
            const std::string hint = HintForModule(result.answer, options.channel, options.id, false);
            if (hooks.masterHeldBy.empty()) master.Close();
            if (result.answer.kind != judgement::AnswerKind::Refused) {
                return output.Fail(ExitCodeOf(result.answer.kind), why, hint);
            }
            output.Result(row_->lineType,
                          {{"channel", options.channel}, {"id", options.id}, {"ok", false}, {"message", why}},
                          why + "\n");
            return kExitRefused;
        }
        context.module = &module;
    }
    return command_->Run(context);
}

}  // namespace tool
