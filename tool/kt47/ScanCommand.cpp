// kt47 scan: what answers at every (channel, ID) asked, in a handful of USB
// exchanges (bus/BusScan.h).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define KT47_ISATTY _isatty
#define KT47_FILENO _fileno
#else
#include <unistd.h>
#define KT47_ISATTY isatty
#define KT47_FILENO fileno
#endif

#include "kt47/bus/BusScan.h"
#include "kt47/bus/IdList.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// Tells each verdict to the output as it comes, and the progress to a terminal.
class Printer : public bus::ScanObserver {
public:
    Printer(const Output& output, std::size_t total) : output_(output), total_(total) {
        progress_ = KT47_ISATTY(KT47_FILENO(stderr)) != 0;
    }
    ~Printer() { ClearProgress(); }

    void OnResult(const bus::ProbeResult& result) override {
        ++done_;
        if (result.verdict != bus::Verdict::Absent) {
            ClearProgress();
            ++found_;
            nlohmann::json object = {{"channel", result.target.channel},
                                     {"id", result.target.id},
                                     {"verdict", bus::NameOf(result.verdict)},
                                     {"status", result.status}};
            char text[128];
            if (result.target.id == CM_MASTER_ID && result.verdict == bus::Verdict::Present) {
                object["module_id"] = result.moduleId;
                std::snprintf(text, sizeof text, "%3u/%-3u present: the one attached child, ID %u\n", result.target.channel,
                              result.target.id, result.moduleId);
            } else if (result.verdict == bus::Verdict::Refused) {
                std::snprintf(text, sizeof text, "%3u/%-3u refused (status 0x%02X)\n", result.target.channel,
                              result.target.id, result.status);
            } else {
                std::snprintf(text, sizeof text, "%3u/%-3u %s\n", result.target.channel, result.target.id,
                              bus::NameOf(result.verdict));
            }
            output_.Result(object, text);
        }
        ShowProgress();
    }

private:
    void ShowProgress() {
        if (!progress_) return;
        std::fprintf(stderr, "\rscanning: %zu of %zu IDs done, %zu found", done_, total_, found_);
        std::fflush(stderr);
        shown_ = true;
    }
    void ClearProgress() {
        if (!shown_) return;
        std::fprintf(stderr, "\r%60s\r", "");
        std::fflush(stderr);
        shown_ = false;
    }

    const Output& output_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t found_ = 0;
    bool progress_ = false;
    bool shown_ = false;
};

// Channels and IDs in the order named, each once however often named; 255
// (the one attached child) only when named.
constexpr bus::IdListRules kListRules{255, true, false};

class Scan : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("--channels", channelsTyped_, "channels to scan: 0, 0-3, 1,5,9-12 (default 0)")
            ->type_name("LIST");
        command.add_option("--ids", idsTyped_, "IDs to ask: 0-254 by default; 255 only when named")
            ->type_name("RANGE");
        command.add_option("--batch", batchTyped_, "records per exchange, 1-31 (default 31)")->type_name("N");
    }
    std::string Check(const CommonOptions& options) override;
    int Run(Context& context) override;

private:
    // As typed.
    std::string channelsTyped_ = "0";
    std::string idsTyped_ = "0-254";
    std::string batchTyped_ = "31";
    // As read.
    std::vector<std::uint8_t> channels_;
    std::vector<std::uint8_t> ids_;
    int batch_ = 31;
};

std::string Scan::Check(const CommonOptions& options) {
    if (options.onMaster || options.idGiven || options.channelGiven) {
        return "scan asks every ID itself: it takes --channels and --ids, not --master, --id or --channel";
    }
    const bus::IdList channels = bus::ParseIdList(channelsTyped_, kListRules);
    if (!channels.Ok()) {
        return NotWhatItTakes("--channels", "channels from 0 to 255 like 0, 0-3 or 1,5,9-12", channelsTyped_);
    }
    const bus::IdList ids = bus::ParseIdList(idsTyped_, kListRules);
    if (!ids.Ok()) return NotWhatItTakes("--ids", "IDs from 0 to 255 like 7, 0-254 or 1,5,9-12", idsTyped_);
    std::uint64_t batch = 0;
    if (!bus::ParseNumber(batchTyped_, 1, bus::BusScan::kMaxBatch, false, &batch)) {
        return NotWhatItTakes("--batch", "a number from 1 to " + std::to_string(bus::BusScan::kMaxBatch), batchTyped_);
    }
    channels_ = channels.ids;
    ids_ = ids.ids;
    batch_ = static_cast<int>(batch);
    return "";
}

}  // namespace

std::unique_ptr<Command> MakeScan() { return std::make_unique<Scan>(); }

int Scan::Run(Context& context) {
    const CommonOptions& options = context.options;
    std::vector<bus::Target> targets;
    for (std::uint8_t channel : channels_) {
        for (std::uint8_t id : ids_) targets.push_back({channel, id});
    }
    const auto start = std::chrono::steady_clock::now();
    bus::BusScan scan;
    bus::ScanTotals totals;
    bool ok = false;
    {
        Printer printer(context.output, targets.size());
        ok = scan.Run(context.master, targets.data(), targets.size(), batch_,
                      options.timeoutGiven ? options.choice.timeoutMs : 0, printer, &totals);
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        return context.output.Fail(kExitCommunication,
                                   std::string("scan: ") + scan.errorText + "; the verdicts above are what was seen before");
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "asked %zu IDs on %zu channel%s: %zu present, %zu garbled, %zu refused; %zu exchanges, %.1f ms\n",
                  totals.asked, channels_.size(), channels_.size() == 1 ? "" : "s", totals.present,
                  totals.garbled, totals.refused, totals.exchanges + totals.masterChecks, elapsedMs);
    context.output.Result({{"asked", totals.asked},
                           {"present", totals.present},
                           {"garbled", totals.garbled},
                           {"refused", totals.refused},
                           {"exchanges", totals.exchanges + totals.masterChecks},
                           {"elapsed_ms", elapsedMs}},
                          text);
    return kExitDone;
}

}  // namespace tool
