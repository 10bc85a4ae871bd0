// kt47 health: how good the link is, as ping -c counts it (bus/Health.h):
// N judged GET_IDs to the addressed module (or the master with --master),
// errors by kind and latency figures; with --ids one row per module, as
// mtr's report gives.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "kt47/bus/Health.h"
#include "kt47/bus/IdList.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"
#include "tool/kt47/StopSignal.h"
#include "tool/kt47/TargetList.h"

namespace tool {

namespace {

// Measures a link by running bus::RunHealth with the wanted count and turning each HealthSummary
// into text and JSON. Check must come before Run: it parses the typed strings into count_ and
// maxErrors_ and checks the target list. Run then takes the single-target path or, with --ids,
// prints one row per module. The single run hands over a Printer that tells failed exchanges as
// they come; the rows pass no observer and test StopWanted between modules. Both paths fail as a
// communication error when exchanges were made and none was answered, and otherwise compare the
// errors with maxErrors_.
constexpr std::uint64_t kMaxCount = 1000000;

// The keys come in the order of the enum, which ordered_json keeps, and a kind without errors
// still appears with its 0, so a reader of the JSON finds the same keys in every summary.
nlohmann::ordered_json ErrorsOf(const bus::HealthSummary& summary) {
    nlohmann::ordered_json errors = nlohmann::ordered_json::object();
    for (std::size_t kind = 0; kind < bus::kHealthKinds; ++kind) {
        errors[bus::NameOf(static_cast<bus::HealthKind>(kind))] = summary.errors[kind];
    }
    return errors;
}

// Prints each failed exchange as it comes.
class Printer : public bus::HealthObserver {
public:
    Printer(const Output& output, const RunHooks& hooks) : output_(output), hooks_(hooks) {}
    void OnExchange(const bus::HealthExchange& exchange) override {
        if (exchange.ok) return;
        char text[96];
        // Only the short fixed part goes through the 96-byte buffer; the message can be of any
        // length and is appended to it as a string.
        std::snprintf(text, sizeof text, "#%zu %s after %.2f ms: ", exchange.n, bus::NameOf(exchange.kind), exchange.ms);
        output_.OrderedResult(nlohmann::ordered_json{{"type", "error"}, {"n", exchange.n}, {"kind", bus::NameOf(exchange.kind)}, {"ms", exchange.ms}},
                       text + Printable(exchange.message) + "\n");
    }
    bool StopRequested() override { return StopWanted(hooks_); }

private:
    // Both are references, so a Printer must not outlive the output and the hooks it was given.
    const Output& output_;
    const RunHooks& hooks_;
};

// Ten bars between the fastest and the slowest answer, for a terminal.
std::string Histogram(const bus::HealthSummary& summary) {
    const std::vector<double>& ms = summary.latenciesMs;
    // With fewer than two answers, or all equally fast, the bars would have no width and the
    // division below would be by zero.
    if (ms.size() < 2 || summary.latency.max <= summary.latency.min) return "";
    constexpr int kBars = 10;
    std::size_t counts[kBars] = {};
    const double width = (summary.latency.max - summary.latency.min) / kBars;
    for (double value : ms) {
        // The slowest answer lies on the upper edge and would get index 10, hence the clamp. From
        // 2 to 12 ms each bar is 1 ms wide: 4.5 ms falls in bar 2, and 12 ms in bar 9.
        const int bar = std::min(kBars - 1, static_cast<int>((value - summary.latency.min) / width));
        ++counts[bar];
    }
    const std::size_t most = *std::max_element(counts, counts + kBars);
    std::string text;
    for (int bar = 0; bar < kBars; ++bar) {
        char line[64];
        std::snprintf(line, sizeof line, "%8.2f ms %6zu |", summary.latency.min + bar * width, counts[bar]);
        // The fullest bar gets 40 marks and the others their share, rounded down: if the fullest
        // holds 80 answers, a bar of 10 gets 5 marks and a bar of 1 gets none, though its count is
        // still printed.
        text += line + std::string(counts[bar] * 40 / most, '#') + "\n";
    }
    return text;
}

class Health : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("--count", countTyped_, "exchanges to make, 1-1000000 (default 100)")->type_name("N");
        command.add_option("--max-errors", maxErrorsTyped_, "errors allowed before exit 1 (default 0)")->type_name("K");
        targets_.Define(command, "255", false);
    }
    std::string Check(const CommonOptions& options) override;
    int Run(Context& context) override;

private:
    int RunOne(Context& context);
    int RunRows(Context& context);

    TargetList targets_;
    // The numbers are kept as typed so that Check can refuse a bad one in the tool's own words;
    // count_ and maxErrors_ hold the parsed values.
    std::string countTyped_ = "100";
    std::string maxErrorsTyped_ = "0";
    std::size_t count_ = 100;
    std::size_t maxErrors_ = 0;
};

std::string Health::Check(const CommonOptions& options) {
    std::uint64_t value = 0;
    if (!bus::ParseNumber(countTyped_, 1, kMaxCount, false, &value)) {
        return NotWhatItTakes("--count", "a number from 1 to " + std::to_string(kMaxCount), countTyped_);
    }
    // The cast loses nothing, even with a 32-bit size_t, because ParseNumber was given kMaxCount
    // as its upper limit.
    count_ = static_cast<std::size_t>(value);
    if (!bus::ParseNumber(maxErrorsTyped_, 0, kMaxCount, false, &value)) {
        return NotWhatItTakes("--max-errors", "a number from 0 to " + std::to_string(kMaxCount), maxErrorsTyped_);
    }
    maxErrors_ = static_cast<std::size_t>(value);
    const std::string problem = targets_.Check();
    if (!problem.empty()) return problem;
    // This asks idGiven and not the ID itself, since the default ID could also have been typed.
    if (targets_.IdsGiven() && (options.onMaster || options.idGiven)) {
        return "health --ids asks each module of the range: it takes no --id or --master";
    }
    return "";
}

int Health::Run(Context& context) {
    // It needs a name: an unnamed temporary would be destroyed at the end of this line, before the
    // run starts.
    const HeedStop heed;
    return targets_.IdsGiven() ? RunRows(context) : RunOne(context);
}

int Health::RunOne(Context& context) {
    const CommonOptions& options = context.options;
    bus::HealthTarget target;
    target.onMaster = options.onMaster;
    target.channel = options.channel;
    target.id = options.id;
    Printer printer(context.output, context.hooks);
    const bus::HealthSummary summary = bus::RunHealth(context.master, target, count_, context.habits, &printer);
    const bus::LatencyFigures& l = summary.latency;
    std::string errors;
    for (std::size_t kind = 0; kind < bus::kHealthKinds; ++kind) {
        errors += std::string(kind == 0 ? "" : ", ") + bus::NameOf(static_cast<bus::HealthKind>(kind)) + " " +
                  std::to_string(summary.errors[kind]);
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "--- %s: GET_ID ---\n%zu sent, %zu answered, %.1f%% loss; errors: %s\n"
                  "latency min/p50/p95/p99/max = %.2f/%.2f/%.2f/%.2f/%.2f ms\n",
                  TargetName(context).c_str(), summary.sent, summary.answered, summary.LossPercent(), errors.c_str(),
                  l.min, l.p50, l.p95, l.p99, l.max);
    // The bars are added to the text only on a terminal, so redirected output keeps just the
    // figures; the JSON object never holds them.
    const std::string histogram = IsTerminal(stdout) ? Histogram(summary) : "";
    context.output.OrderedResult(nlohmann::ordered_json{{"type", "summary"},
                           {"sent", summary.sent},
                           {"answered", summary.answered},
                           {"errors", ErrorsOf(summary)},
                           {"latency_ms", {{"min", l.min}, {"p50", l.p50}, {"p95", l.p95}, {"p99", l.p99}, {"max", l.max}}}},
                          text + histogram);
    // Stopped before its first exchange, it has found nothing wrong.
    if (summary.answered == 0 && summary.sent > 0) {
        return context.output.Fail(kExitCommunication, "health: none of " + std::to_string(summary.sent) +
                                                           " exchanges with " + TargetName(context) + " was answered");
    }
    // The limit itself is still allowed: with --max-errors 2, two errors exit as done and a third
    // gives kExitRefused.
    return summary.Errors() > maxErrors_ ? kExitRefused : kExitDone;
}

int Health::RunRows(Context& context) {
    // The heading is no result of its own, so JSON mode leaves it out. The flush shows it before
    // the first module's exchanges, which may take a while.
    std::printf("%s", context.output.Json() ? "" : "channel/ID   sent   loss%    last     avg    best   worst (ms)\n");
    std::fflush(stdout);
    bool anyAsked = false, anyAnswered = false, tooMany = false;
    for (std::uint8_t id : targets_.Ids()) {
        if (StopWanted(context.hooks)) break;
        const bus::Target each{context.options.channel, id};
        bus::HealthTarget target;
        target.channel = each.channel;
        target.id = each.id;
        const bus::HealthSummary summary = bus::RunHealth(context.master, target, count_, context.habits, nullptr);
        anyAsked = anyAsked || summary.sent > 0;
        anyAnswered = anyAnswered || summary.answered > 0;
        // The limit applies to each module, not to their sum: with --max-errors 2, two modules
        // with 2 errors each pass, but one with 3 fails the whole run, and later rows do not clear
        // that.
        tooMany = tooMany || summary.Errors() > maxErrors_;
        const bus::LatencyFigures& l = summary.latency;
        char text[160];
        const std::string address = std::to_string(each.channel) + "/" + std::to_string(each.id);
        std::snprintf(text, sizeof text, "%-10s %6zu %6.1f%% %7.2f %7.2f %7.2f %7.2f\n", address.c_str(), summary.sent,
                      summary.LossPercent(), l.last, l.avg, l.min, l.max);
        context.output.OrderedResult(nlohmann::ordered_json{{"type", "row"},
                               {"channel", each.channel},
                               {"id", each.id},
                               {"sent", summary.sent},
                               {"answered", summary.answered},
                               {"loss_pct", summary.LossPercent()},
                               {"errors", ErrorsOf(summary)},
                               {"last", l.last},
                               {"avg", l.avg},
                               {"best", l.min},
                               {"worst", l.max}},
                              text);
    }
    // One silent module among others that answer is left to the error limit. If the run was
    // stopped before any exchange, no flag is set and the command ends as done.
    if (anyAsked && !anyAnswered) return context.output.Fail(kExitCommunication, "health: no module of --ids answered");
    return tooMany ? kExitRefused : kExitDone;
}

}  // namespace

std::unique_ptr<Command> MakeHealth() { return std::make_unique<Health>(); }

}  // namespace tool
