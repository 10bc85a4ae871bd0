// kt47: every module operation from the command line, for technicians and
// for scripts. See `kt47 --help` and the README.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "kt47/module/Protocol.h"
#include "tool/common/DecimalNumber.h"
#include "tool/common/ExitCode.h"
#include "kt47/master/TraceWriter.h"
#include "tool/kt47/Command.h"

#ifndef KT47_VERSION
#define KT47_VERSION "unknown"
#endif

namespace {

using tool::Options;

// The options as typed; numbers are checked by our own strict reader.
struct Typed {
    std::string serial, location, index, masterId, channel, id, latency, timeout, wait;
};

bool Given(const CLI::App& app, const char* name) { return app.count(name) > 0; }

// Reads the typed options into options: "" when they are fine, else the usage error.
std::string Check(const CLI::App& app, const Typed& typed, Options& options) {
    struct Number {
        const char* name;
        const std::string& text;
        std::uint64_t min, max;
        bool hex;
        const char* range;
    };
    const Number numbers[] = {
        {"--location", typed.location, 0, 0xFFFFFFFFull, true, "a location as list shows it (decimal or 0x hex)"},
        {"--index", typed.index, 0, 0x7FFFFFFF, false, "a listing index from 0"},
        {"--master-id", typed.masterId, 0, 254, false, "a number from 0 to 254"},
        {"--channel", typed.channel, 0, 255, false, "a number from 0 to 255"},
        {"--id", typed.id, 0, 255, false, "a number from 0 to 255"},
        {"--latency", typed.latency, 1, 255, false, "milliseconds from 1 to 255"},
        {"--timeout", typed.timeout, 1, 600000, false, "milliseconds from 1 to 600000"},
        {"--wait", typed.wait, 0, 86400, false, "seconds from 0 to 86400"},
    };
    std::uint64_t values[sizeof numbers / sizeof numbers[0]] = {};
    for (std::size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        if (!Given(app, numbers[i].name)) continue;
        if (!tool::ParseNumber(numbers[i].text, numbers[i].min, numbers[i].max, numbers[i].hex, &values[i])) {
            return std::string(numbers[i].name) + " takes " + numbers[i].range + ", not '" + numbers[i].text + "'";
        }
    }
    int ways = 0;
    for (const char* way : {"--serial", "--location", "--index", "--master-id"}) ways += Given(app, way) ? 1 : 0;
    if (ways > 1) return "choose the master one way only: --serial, --location, --index or --master-id";
    if (options.onMaster && Given(app, "--id")) return "--master runs on the master itself: it takes no --id";

    bus::MasterChoice& choice = options.choice;
    if (Given(app, "--serial")) {
        if (typed.serial.size() >= FT_SERIAL_NUMBER_SIZE) {
            return "--serial takes a serial number of at most " + std::to_string(FT_SERIAL_NUMBER_SIZE - 1) +
                   " characters";
        }
        choice.way = bus::MasterChoice::Way::Serial;
        choice.serial = typed.serial;
    }
    if (Given(app, "--location")) {
        choice.way = bus::MasterChoice::Way::Location;
        choice.location = static_cast<std::uint32_t>(values[0]);
    }
    if (Given(app, "--index")) {
        choice.way = bus::MasterChoice::Way::Index;
        choice.index = static_cast<std::uint32_t>(values[1]);
    }
    if (Given(app, "--master-id")) {
        choice.way = bus::MasterChoice::Way::MasterId;
        choice.masterId = static_cast<std::uint8_t>(values[2]);
    }
    options.channelGiven = Given(app, "--channel");
    options.idGiven = Given(app, "--id");
    if (options.channelGiven) options.channel = static_cast<std::uint8_t>(values[3]);
    if (options.idGiven) options.id = static_cast<std::uint8_t>(values[4]);
    if (Given(app, "--latency")) choice.latencyMs = static_cast<std::uint8_t>(values[5]);
    if (Given(app, "--timeout")) {
        choice.timeoutMs = static_cast<std::uint32_t>(values[6]);
        options.timeoutGiven = true;
    }
    if (Given(app, "--wait")) choice.waitSeconds = static_cast<std::uint32_t>(values[7]);
    return "";
}

bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
        if (std::strcmp(argv[i], "--") == 0) break;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    tool::SurviveClosedOutput();
    Options options;
    Typed typed;
    CLI::App app{"kt47: module operations on a KT47 module bus, for people and for scripts", "kt47"};
    app.set_version_flag("--version", std::string("kt47 ") + KT47_VERSION);
    app.footer(std::string("Choose the master at most one way (default: the first device that opens).\n"
                           "--json prints one JSON object per result line; failures from exit 2 up as\n"
                           "{\"error\": TEXT, \"exit\": CODE}.\n\n") +
               tool::ExitCodeTable());
    // The options that take a value, as typed; Check reads them.
    struct ValueOption {
        const char* name;
        std::string* text;
        const char* typeName;
        const char* group;
        const char* help;
    };
    const ValueOption valueOptions[] = {
        {"--serial", &typed.serial, "SN", "Choosing the master", "the master with this FTDI serial number"},
        {"--location", &typed.location, "LOC", "Choosing the master", "the master at this location, as list shows it"},
        {"--index", &typed.index, "N", "Choosing the master", "the master at this listing index"},
        {"--master-id", &typed.masterId, "ID", "Choosing the master", "the first master whose own ID is this (0-254)"},
        {"--wait", &typed.wait, "SECONDS", "Choosing the master",
         "wait up to this many seconds for the master to be plugged in (0-86400)"},
        {"--channel", &typed.channel, "C", "Addressing", "the module's channel, 0-255 (default 0)"},
        {"--id", &typed.id, "ID", "Addressing", "the module's ID, 0-255 (default 255: the one attached child)"},
        {"--latency", &typed.latency, "MS", "Link", "the USB latency timer in ms, 1-255 (default 2)"},
        {"--timeout", &typed.timeout, "MS", "Link", "read and write timeout in ms, 1-600000 (default 2000)"},
    };
    for (const ValueOption& option : valueOptions) {
        app.add_option(option.name, *option.text, option.help)->group(option.group)->type_name(option.typeName);
    }
    app.add_flag("--master", options.onMaster, "run the operation on the master itself")->group("Addressing");
    app.add_flag("--json", options.json, "print results as JSON, one object per line")->group("Output");
    app.add_flag("--trace", options.trace, "print every exchange on standard error")->group("Output");
    app.add_flag("--dry-run", options.dryRun,
                 "set-id, write-byte, params set, reset: print the frames that would change the module, send none")
        ->group("Output");
    app.add_flag("--force", options.force, "set-id: give the ID even when something answers at it already")
        ->group("Output");
    app.require_subcommand(1);

    const std::vector<tool::CommandRow>& rows = tool::Commands();
    for (const tool::CommandRow& row : rows) {
        CLI::App* command = app.add_subcommand(row.name, row.help);
        command->fallthrough();
        row.define(*command, options);
    }

    // Before the command line is read, a failure to read it is printed as
    // --json asks, if it is there at all.
    tool::Output output(WantsJson(argc, argv));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::string what = error.what();
        if (what.empty()) what = "bad command line";
        // A word where the command should stand is an unknown command.
        if (app.get_subcommands().empty()) {
            for (int i = 1; i < argc; ++i) {
                if (argv[i][0] != '-' && (i == 1 || argv[i - 1][0] != '-' || std::strchr(argv[i - 1], '=') != nullptr ||
                                          app.get_option_no_throw(argv[i - 1]) == nullptr ||
                                          app.get_option_no_throw(argv[i - 1])->get_expected_min() == 0)) {
                    // A command of the table: the parser's own complaint stands.
                    bool known = false;
                    for (const tool::CommandRow& row : rows) known = known || std::strcmp(row.name, argv[i]) == 0;
                    if (!known) what = std::string("unknown command '") + argv[i] + "'";
                    break;
                }
            }
        }
        return output.Fail(tool::kExitUsage, what + " (see kt47 --help)");
    }

    const tool::CommandRow* row = nullptr;
    for (const tool::CommandRow& candidate : rows) {
        if (app.got_subcommand(candidate.name)) row = &candidate;
    }
    if (row == nullptr) return output.Fail(tool::kExitUsage, "no command given (see kt47 --help)");
    std::string problem = Check(app, typed, options);
    if (problem.empty()) problem = row->check(options);
    if (problem.empty() && options.dryRun && !row->takesDryRun) {
        problem = std::string("--dry-run is for set-id, write-byte, params set and reset, not ") + row->name;
    }
    if (problem.empty() && options.force && std::strcmp(row->name, "set-id") != 0) problem = "--force is for set-id";
    output = tool::Output(options.json);
    if (!problem.empty()) return output.Fail(tool::kExitUsage, problem);

    KT47 master;
    TraceWriter trace(stderr);
    bus::OpenedMaster opened;
    ObservedModule module;  // destroyed before the master
    tool::Context context{options, output, master, opened, nullptr, {}};
    if (row->setup != tool::Setup::None) {
        opened = bus::OpenChosenMaster(master, options.choice, options.trace ? &trace : nullptr);
        if (opened.outcome != bus::Outcome::Done) return output.Fail(tool::ExitCodeOf(opened.outcome), opened.message);
        if (!opened.latencyTaken) {
            output.Note("the driver did not take a latency timer of " + std::to_string(options.choice.latencyMs) +
                        " ms; it holds " + std::to_string(master.latencyMs) + " ms");
        }
    }
    if (row->setup == tool::Setup::Module && !options.onMaster) {
        module.Forget();
        const bus::OperationResult result = bus::PerformOn(
            master, &module, context.habits,
            [&options, &master](ControlModule& m) { return m.Attach(&master, options.channel, options.id); });
        if (!result.Ok()) {
            const std::string why = std::string(row->name) + ": opening module " + std::to_string(options.id) +
                                    " on channel " + std::to_string(options.channel) + " failed: " + result.message;
            master.Close();
            if (result.answer.kind != judgement::AnswerKind::Refused) return output.Fail(tool::ExitCodeOf(result.answer.kind), why);
            output.Result({{"channel", options.channel}, {"id", options.id}, {"ok", false}, {"message", why}},
                          why + "\n");
            return tool::kExitRefused;
        }
        context.module = &module;
    }
    const int exitCode = row->run(context);
    if (master.handle != nullptr) master.Close();
    master.SetObserver(nullptr);
    return exitCode;
}
