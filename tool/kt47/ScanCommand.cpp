// kt47 scan: what answers at every (channel, ID) asked, in a handful of USB
// exchanges (bus/BusScan.h).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "kt47/bus/BusScan.h"
#include "kt47/bus/IdList.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"
#include "tool/kt47/Hints.h"
#include "tool/kt47/TargetList.h"

namespace tool {

namespace {

// Tells each verdict to the output as it comes, and the progress to a terminal.
class Printer : public bus::ScanObserver {
public:
    // Progress is drawn only when stderr is a terminal; redirected to a file, its carriage returns
    // and blanks would be clutter.
    Printer(const Output& output, std::size_t total) : output_(output), total_(total) {
        progress_ = IsTerminal(stderr);
    }
    // Wipes a progress line still standing, so that whatever is printed after the scan starts on
    // an empty line.
    ~Printer() { ClearProgress(); }

    // Every verdict counts as done, but only those other than Absent are counted as found and
    // printed. Ten IDs with one present, one garbled and eight absent end at "10 of 10 IDs done, 2
    // found".
    void OnResult(const bus::ProbeResult& result) override {
        ++done_;
        if (result.verdict != bus::Verdict::Absent) {
            // The progress and the results may share one terminal, so the progress line has to go
            // before a result is printed and is redrawn after it.
            ClearProgress();
            ++found_;
            nlohmann::json object = {{"channel", result.target.channel},
                                     {"id", result.target.id},
                                     {"verdict", bus::NameOf(result.verdict)},
                                     {"status", result.status}};
            char address[16];
            // Padding on both sides keeps the slashes and the verdicts in columns: channel 1, ID
            // 20 comes out as "  1/20  ".
            std::snprintf(address, sizeof address, "%3u/%-3u ", result.target.channel, result.target.id);
            std::string text = address;
            // An answer at CM_MASTER_ID comes from the one attached child, so the ID asked does
            // not identify it; the module's own ID is added from the answer.
            if (result.target.id == CM_MASTER_ID && result.verdict == bus::Verdict::Present) {
                object["module_id"] = result.moduleId;
                text += output_.Painted("present", Output::Tone::Good) + ": the one attached child, ID " +
                        std::to_string(result.moduleId);
            } else if (result.verdict == bus::Verdict::Refused) {
                // The text shows the status only for a refusal, while the JSON object carries it
                // for each verdict printed.
                char status[32];
                std::snprintf(status, sizeof status, " (status 0x%02X)", result.status);
                text += output_.Painted("refused", Output::Tone::Bad) + status;
            } else {
                // Present is painted good here, and what remains after the branches above is
                // painted doubtful.
                const bool present = result.verdict == bus::Verdict::Present;
                text += output_.Painted(bus::NameOf(result.verdict), present ? Output::Tone::Good : Output::Tone::Doubtful);
            }
            text += "\n";
            output_.Result(LineType::Entry, object, text);
        }
        ShowProgress();
    }

private:
    void ShowProgress() {
        if (!progress_) return;
        // The carriage return redraws the same line without a newline. The counts only grow, so a
        // new text is never shorter than the one it covers and leaves no remains.
        std::fprintf(stderr, "\rscanning: %zu of %zu IDs done, %zu found", done_, total_, found_);
        std::fflush(stderr);
        shown_ = true;
    }
    void ClearProgress() {
        // Without a line on the screen there is nothing to wipe, so a stderr that is no terminal
        // never gets the blanks.
        if (!shown_) return;
        // Sixty blanks cover the line with room to spare: with three five-digit counts it is 46
        // characters long.
        std::fprintf(stderr, "\r%60s\r", "");
        std::fflush(stderr);
        shown_ = false;
    }

    const Output& output_;
    std::size_t total_;
    std::size_t done_ = 0;
    // Counts garbled and refused answers too, not just modules that are present.
    std::size_t found_ = 0;
    bool progress_ = false;
    // True while a progress line stands on the terminal; progress_ says whether one may be drawn
    // at all.
    bool shown_ = false;
};

class Scan : public Command {
public:
    void Define(CLI::App& command) override {
        targets_.Define(command, "0-254");
        command.add_option("--batch", batchTyped_, "records per exchange, 1-31 (default 31)")->type_name("N");
    }
    std::string Check(const CommonOptions& options) override;
    int Run(Context& context) override;

private:
    TargetList targets_;
    // The default is text as well, so it passes through the same parsing as a typed value and
    // needs no case of its own.
    std::string batchTyped_ = "31";  // as typed
    int batch_ = 31;                 // as read
};

std::string Scan::Check(const CommonOptions& options) {
    // These options name a single target, whereas a scan takes its targets from lists, so they are
    // refused rather than ignored.
    if (options.onMaster || options.idGiven || options.channelGiven) {
        return "scan asks every ID itself: it takes --channels and --ids, not --master, --id or --channel";
    }
    const std::string problem = targets_.Check();
    if (!problem.empty()) return problem;
    std::uint64_t batch = 0;
    if (!bus::ParseNumber(batchTyped_, 1, bus::BusScan::kMaxBatch, false, &batch)) {
        return NotWhatItTakes("--batch", "a number from 1 to " + std::to_string(bus::BusScan::kMaxBatch), batchTyped_);
    }
    // The range check above bounds the value by kMaxBatch, so the narrowing loses nothing.
    batch_ = static_cast<int>(batch);
    return "";
}

}  // namespace

std::unique_ptr<Command> MakeScan() { return std::make_unique<Scan>(); }

// Verdicts are printed by the observer while the scan runs; afterwards either the failure or the
// summary is told, not both.
int Scan::Run(Context& context) {
    const CommonOptions& options = context.options;
    const std::vector<bus::Target> targets = targets_.Targets();
    // The steady clock is not moved by changes to the system time, so the elapsed time cannot come
    // out negative.
    const auto start = std::chrono::steady_clock::now();
    bus::BusScan scan;
    bus::ScanTotals totals;
    bool ok = false;
    {
        // The printer lives in a block of its own so that its destructor clears the progress
        // before the error or the summary is printed.
        Printer printer(context.output, targets.size());
        // Without --timeout a 0 is passed. The batch is the number of records put in one exchange:
        // at 31, asking 255 IDs takes at least nine exchanges, since eight hold only 248.
        ok = scan.Run(context.master, targets.data(), targets.size(), batch_,
                      options.timeoutGiven ? options.choice.timeoutMs : 0, printer, &totals);
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Verdicts printed before the failure stay valid, and the message says so. The hint is given
    // only when the master itself fell silent, using an answer built here because no single
    // module's answer stands behind it.
    if (!ok) {
        return context.output.Fail(kExitCommunication,
                                   std::string("scan: ") + scan.errorText + "; the verdicts above are what was seen before",
                                   scan.masterSilent ? HintForModule(judgement::Answer{judgement::AnswerKind::LinkFailed,
                                                                                       judgement::Reason::Silence},
                                                                     0, 0, false)
                                                     : "");
    }
    // The exchange count includes the checks made on the master: nine exchanges and one check are
    // told as 10.
    char text[256];
    std::snprintf(text, sizeof text,
                  "asked %zu ID%s on %zu channel%s: %zu present, %zu garbled, %zu refused; %zu exchange%s, %.1f ms\n",
                  totals.asked, totals.asked == 1 ? "" : "s", targets_.Channels().size(), targets_.Channels().size() == 1 ? "" : "s",
                  totals.present, totals.garbled, totals.refused, totals.exchanges + totals.masterChecks,
                  totals.exchanges + totals.masterChecks == 1 ? "" : "s", elapsedMs);
    // The same totals as the text, with the echoed count added; echoed answers are part of the
    // garbled ones, so the two must not be summed.
    nlohmann::json summary = {{"asked", totals.asked},
                              {"present", totals.present},
                              {"garbled", totals.garbled},
                              {"refused", totals.refused},
                              {"echoed", totals.echoed},
                              {"exchanges", totals.exchanges + totals.masterChecks},
                              {"elapsed_ms", elapsedMs}};
    // A line that gives every request back garbles every ID at once: one
    // diagnosis says so, in place of a guess for each.
    std::string diagnosis;
    if (totals.echoed > 0) {
        diagnosis = std::to_string(totals.echoed) + " of the garbled answers were the request given back (an echo): "
                    "the module bus loops what the master sends back to it; check its wiring (a loop-back plug, "
                    "transmit and receive joined) before the modules";
        // The key is present only when there were echoes, so a reader has to allow for its
        // absence.
        summary["diagnosis"] = diagnosis;
    }
    // The diagnosis goes in front of the totals. A scan that ran to its end counts as done even if
    // nothing answered, so the exit code does not tell whether a module was found.
    context.output.Result(LineType::Summary, summary, (diagnosis.empty() ? "" : "diagnosis: " + diagnosis + "\n") + text);
    return kExitDone;
}

}  // namespace tool
