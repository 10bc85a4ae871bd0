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
#include "kt47/module/Protocol.h"
#include "tool/common/DecimalNumber.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// "0", "0-3", "1,5,9-12": the numbers named, each once, in the order given.
bool ParseList(const std::string& text, std::uint64_t max, std::vector<std::uint8_t>* numbers) {
    bool named[256] = {};
    std::size_t start = 0;
    numbers->clear();
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        std::uint64_t first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!ParseNumber(item, 0, max, false, &first)) return false;
            last = first;
        } else if (!ParseNumber(item.substr(0, dash), 0, max, false, &first) ||
                   !ParseNumber(item.substr(dash + 1), 0, max, false, &last) || last < first) {
            return false;
        }
        for (std::uint64_t n = first; n <= last; ++n) {
            if (!named[n]) numbers->push_back(static_cast<std::uint8_t>(n));
            named[n] = true;
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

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

}  // namespace

void DefineScan(CLI::App& command, Options& options) {
    command.add_option("--channels", options.scanChannels, "channels to scan: 0, 0-3, 1,5,9-12 (default 0)")
        ->type_name("LIST");
    command.add_option("--ids", options.scanIds, "IDs to ask: 0-254 by default; 255 only when named")
        ->type_name("RANGE");
    command.add_option("--batch", options.scanBatch, "records per exchange, 1-31 (default 31)")->type_name("N");
}

std::string CheckScan(Options& options) {
    if (options.onMaster || options.idGiven || options.channelGiven) {
        return "scan asks every ID itself: it takes --channels and --ids, not --master, --id or --channel";
    }
    if (!ParseList(options.scanChannels, 255, &options.channels)) {
        return "--channels takes channels from 0 to 255 like 0, 0-3 or 1,5,9-12, not '" + options.scanChannels + "'";
    }
    if (!ParseList(options.scanIds, 255, &options.ids)) {
        return "--ids takes IDs from 0 to 255 like 7, 0-254 or 1,5,9-12, not '" + options.scanIds + "'";
    }
    std::uint64_t batch = 0;
    if (!ParseNumber(options.scanBatch, 1, bus::BusScan::kMaxBatch, false, &batch)) {
        return "--batch takes a number from 1 to 31, not '" + options.scanBatch + "'";
    }
    options.batch = static_cast<int>(batch);
    return "";
}

int RunScan(Context& context) {
    const Options& options = context.options;
    std::vector<bus::Target> targets;
    for (std::uint8_t channel : options.channels) {
        for (std::uint8_t id : options.ids) targets.push_back({channel, id});
    }
    const auto start = std::chrono::steady_clock::now();
    bus::BusScan scan;
    bus::ScanTotals totals;
    bool ok = false;
    {
        Printer printer(context.output, targets.size());
        ok = scan.Run(context.master, targets.data(), targets.size(), options.batch,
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
                  totals.asked, options.channels.size(), options.channels.size() == 1 ? "" : "s", totals.present,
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
