// kt47 watch: the bus scanned again and again, every change of a verdict told
// as it happens (bus/Watch.h); on a terminal, a live table of what answers.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>

#include "kt47/bus/IdList.h"
#include "kt47/bus/UtcTime.h"
#include "kt47/bus/Watch.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"
#include "tool/kt47/StopSignal.h"
#include "tool/kt47/TargetList.h"

namespace tool {

namespace {

constexpr std::uint64_t kMaxIntervalMs = 3600000;
// In milliseconds this is 604800000, which still fits the 32-bit forMs.
constexpr std::uint64_t kMaxForSeconds = 604800;  // a week

// "12:04:31.250", the local time of day.
std::string TimeOfDay(std::int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm local{};
#ifdef _WIN32
    // The two platforms' functions take their arguments in opposite order. Both fill the caller's
    // struct, so no static buffer is shared between threads.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(unixMs % 1000));
    return text;
}

std::string Address(std::uint8_t channel, std::uint8_t id) { return std::to_string(channel) + "/" + std::to_string(id); }

// Tells each change, and on a terminal keeps a table of what answers below
// the lines, redrawn in place after every scan.
class Printer : public bus::WatchObserver {
public:
    // live_ is settled once: JSON output, or a stdout that takes no cursor moves, gets no table.
    // The references are kept, so the output, the watch and the hooks must outlive the printer.
    Printer(const Output& output, const bus::Watch& watch, const RunHooks& hooks)
        : output_(output), watch_(watch), hooks_(hooks), live_(!output.Json() && StdoutTakesCursorMoves()) {}

    // The table is erased first, so that the change is printed where it stood and scrolls up as a
    // lasting line. The table comes back with the next OnScan.
    void OnChange(const bus::Change& change) override {
        Erase();
        char text[160];
        // The address is padded to five characters, so 0/5 and 12/34 keep the verdicts in one
        // column; a longer one such as 12/200 pushes them right.
        std::snprintf(text, sizeof text, "%s  %-5s %s -> %s\n", TimeOfDay(change.unixMs).c_str(),
                      Address(change.channel, change.id).c_str(), bus::NameOf(change.from), bus::NameOf(change.to));
        output_.OrderedResult(nlohmann::ordered_json{{"type", "change"},
                        {"time", bus::IsoTimeOf(change.unixMs)},
                        {"channel", change.channel},
                        {"id", change.id},
                        {"from", bus::NameOf(change.from)},
                        {"to", bus::NameOf(change.to)}},
                       text);
    }

    // Redraws by erasing the old table and printing a new one, built as one string so that it goes
    // out in a single write call before the flush.
    void OnScan() override {
        if (!live_) return;
        Erase();
        std::string table;
        lines_ = 0;
        // Absent has no row: with the default range of 255 IDs it would mostly list empty
        // addresses.
        for (bus::Verdict verdict : {bus::Verdict::Present, bus::Verdict::Garbled, bus::Verdict::Refused}) {
            std::string line = std::string("  ") + bus::NameOf(verdict) + ":";
            std::size_t count = 0;
            // VerdictAt takes the position in Targets(), so the same index finds both the verdict
            // and its address.
            for (std::size_t i = 0; i < watch_.Targets().size(); ++i) {
                if (watch_.VerdictAt(i) != verdict) continue;
                ++count;
                line += " " + Address(watch_.Targets()[i].channel, watch_.Targets()[i].id);
            }
            // A verdict nobody has gets no row, so the table's height varies from scan to scan and
            // has to be counted.
            if (count == 0) continue;
            // One terminal line each, so that the redraw knows how far up to go.
            if (line.size() > 78) line = line.substr(0, 75) + "...";
            table += line + "\n";
            // Counted after the cut to 78 characters (75 and three dots), which keeps a long row
            // from wrapping on an 80-column terminal. A wrapped row would take two lines for one
            // counted, and Erase would stop too low.
            ++lines_;
        }
        const bus::WatchSummary& summary = watch_.Summary();
        char status[128];
        std::snprintf(status, sizeof status, "  scan %zu, %zu changes (Ctrl-C ends)\n", summary.scans, summary.changes);
        table += status;
        ++lines_;
        std::fputs(table.c_str(), stdout);
        std::fflush(stdout);
    }

    // Ctrl-C, SIGTERM, or the caller that runs the command asks it to stop.
    bool StopRequested() override {
        // Asked between scans and in the pauses: the bus is free for others then.
        if (hooks_.betweenPolls) hooks_.betweenPolls();
        return StopWanted(hooks_);
    }

    // Moves the cursor up by lines_ rows and clears from there to the end of the screen. Without a
    // live table lines_ stays 0, so no escape codes reach a file or JSON output.
    void Erase() {
        if (lines_ == 0) return;
        std::printf("\033[%dA\033[J", lines_);
        std::fflush(stdout);
        // Makes a second call do nothing; otherwise two changes in a row would wipe lines printed
        // above the table.
        lines_ = 0;
    }

private:
    const Output& output_;
    const bus::Watch& watch_;
    const RunHooks& hooks_;
    bool live_;
    // Height of the table now on the screen, the status line included; 0 when none is shown.
    int lines_ = 0;
};

class Watch : public Command {
public:
    void Define(CLI::App& command) override {
        targets_.Define(command, "0-254");
        command.add_option("--interval", intervalTyped_, "ms from one scan to the next, 1-3600000 (default 1000)")
            ->type_name("MS");
        command.add_option("--until", untilTyped_,
                           "end (exit 0) once channel C's ID reaches VERDICT: present, absent, garbled or refused")
            ->type_name("C/ID=VERDICT");
        command.add_option("--for", forTyped_, "end (exit 0) after this many seconds, 1-604800")->type_name("SECONDS");
        command_ = &command;
    }
    std::string Check(const CommonOptions& options) override;
    int Run(Context& context) override;

private:
    std::string CheckUntil();

    TargetList targets_;
    CLI::App* command_ = nullptr;
    std::string intervalTyped_ = "1000";
    std::string untilTyped_;
    std::string forTyped_;
    bus::WatchOptions watch_;
};

// Splits C/ID=VERDICT at its first slash and first equals sign. In 0/5=present they stand at 1 and
// 3, which gives 0, 5 and present.
std::string Watch::CheckUntil() {
    const std::string takes = "C/ID=VERDICT like 0/5=present (VERDICT: present, absent, garbled or refused)";
    const auto slash = untilTyped_.find('/');
    const auto equals = untilTyped_.find('=');
    std::uint64_t channel = 0, id = 0;
    // The positions are tested before the substr calls, and short-circuiting keeps that order.
    // With the equals sign first, as in a=b/c, the length equals - slash - 1 would wrap to a huge
    // number.
    if (slash == std::string::npos || equals == std::string::npos || equals < slash ||
        !bus::ParseNumber(untilTyped_.substr(0, slash), 0, 255, false, &channel) ||
        !bus::ParseNumber(untilTyped_.substr(slash + 1, equals - slash - 1), 0, 255, false, &id) ||
        !bus::VerdictNamed(untilTyped_.substr(equals + 1), &watch_.untilVerdict)) {
        return NotWhatItTakes("--until", takes, untilTyped_);
    }
    watch_.untilGiven = true;
    // Both casts fit, as the two numbers were held to 255.
    watch_.until = {static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(id)};
    return "";
}

std::string Watch::Check(const CommonOptions& options) {
    if (options.onMaster || options.idGiven || options.channelGiven) {
        return "watch asks every ID itself: it takes --channels and --ids, not --master, --id or --channel";
    }
    std::string problem = targets_.Check();
    if (!problem.empty()) return problem;
    std::uint64_t value = 0;
    if (!bus::ParseNumber(intervalTyped_, 1, kMaxIntervalMs, false, &value)) {
        return NotWhatItTakes("--interval", "milliseconds from 1 to " + std::to_string(kMaxIntervalMs), intervalTyped_);
    }
    watch_.intervalMs = static_cast<std::uint32_t>(value);
    // Tested by count because an option left out has an empty text, which would fail to parse.
    // forMs then keeps its default.
    if (command_->count("--for") > 0) {
        if (!bus::ParseNumber(forTyped_, 1, kMaxForSeconds, false, &value)) {
            return NotWhatItTakes("--for", "seconds from 1 to " + std::to_string(kMaxForSeconds), forTyped_);
        }
        // Multiplied in 64 bits before narrowing.
        watch_.forMs = static_cast<std::uint32_t>(value * 1000);
    }
    if (command_->count("--until") > 0) {
        problem = CheckUntil();
        if (!problem.empty()) return problem;
    }
    // Has to follow targets_.Check(), which fills the lists that Targets() combines.
    watch_.targets = targets_.Targets();
    // A 0 stands for no timeout typed; the common default in options.choice is not passed on as if
    // it had been asked for.
    watch_.readTimeoutMs = options.timeoutGiven ? options.choice.timeoutMs : 0;
    return "";
}

// Runs the watch with the printer as its observer, then prints one summary however it ended. The
// exit code is 0 unless the master fell silent.
int Watch::Run(Context& context) {
    // Ctrl-C and SIGTERM end the watch with its summary.
    const HeedStop heed;
    bus::Watch watch;
    // Made before the watch runs but holding a reference to it, so that OnScan reads the verdicts
    // as they stand after each scan.
    Printer printer(context.output, watch, context.hooks);
    const bus::WatchSummary summary = watch.Run(context.master, watch_, printer);
    // Takes the last table away, so that the summary follows the change lines directly.
    printer.Erase();
    std::string ended;
    switch (summary.end) {
        case bus::WatchEnd::Until:
            ended = Address(watch_.until.channel, watch_.until.id) + " is " + bus::NameOf(watch_.untilVerdict);
            break;
        case bus::WatchEnd::For: ended = "its time ran out"; break;
        case bus::WatchEnd::Stopped: ended = std::string("stopped by ") + StopName(); break;
        default: ended = "the master stopped answering"; break;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "watch: %zu scans, %zu changes, %zu exchanges in %.1f s; now %zu present, %zu garbled, %zu "
                  "refused; ended: %s\n",
                  summary.scans, summary.changes, summary.exchanges, static_cast<double>(summary.elapsedMs) / 1000.0,
                  summary.present, summary.garbled, summary.refused, ended.c_str());
    context.output.OrderedResult(nlohmann::ordered_json{{"type", "summary"},
                           {"scans", summary.scans},
                           {"changes", summary.changes},
                           {"exchanges", summary.exchanges},
                           {"elapsed_ms", summary.elapsedMs},
                           {"present", summary.present},
                           {"garbled", summary.garbled},
                           {"refused", summary.refused},
                           {"end", bus::NameOf(summary.end)}},
                          text);
    // Comes after the summary, so the counts gathered so far are printed even when the run ends as
    // a communication error.
    if (summary.end == bus::WatchEnd::MasterSilent) {
        return context.output.Fail(kExitCommunication, std::string("watch: ") + watch.errorText);
    }
    return kExitDone;
}

}  // namespace

std::unique_ptr<Command> MakeWatch() { return std::make_unique<Watch>(); }

}  // namespace tool
