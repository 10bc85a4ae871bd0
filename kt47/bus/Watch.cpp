/*
 * Scans a set of bus targets at an interval and tells an observer of each verdict that changed and
 * held when asked again. Start must come first: it builds the table from target to list position,
 * on which the known and the freshly seen verdicts both depend. Each Next then waits for its tick,
 * scans once, updates the summary and decides whether the watch goes on; Run merely repeats it
 * until an end is reached.
 */
#include "kt47/bus/Watch.h"

#include <cstdio>
#include <cstring>

#include "kt47/bus/UtcTime.h"
#include "kt47/platform/Platform.h"

namespace bus {

const char* NameOf(WatchEnd end) {
    switch (end) {
        case WatchEnd::Until: return "until";
        case WatchEnd::For: return "for";
        case WatchEnd::Stopped: return "stopped";
        case WatchEnd::MasterSilent: return "master-silent";
        default: return "running";
    }
}

namespace {

// Channel 1 with ID 5 gives 1 << 8 | 5 = 261, the entry for that target in the 65536-entry table.
std::size_t KeyOf(const Target& target) { return static_cast<std::size_t>(target.channel) << 8 | target.id; }

}  // namespace

// What one scan shows, into the verdicts by target.
class Watch::Collector : public ScanObserver {
public:
    // Holds references, so both vectors must outlive the scan. Results for targets that are not
    // watched, marked -1 in the table, are dropped.
    Collector(const std::vector<std::int32_t>& indexOf, std::vector<Verdict>& seen) : indexOf_(indexOf), seen_(seen) {}
    void OnResult(const ProbeResult& result) override {
        const std::int32_t i = indexOf_[KeyOf(result.target)];
        if (i >= 0) seen_[static_cast<std::size_t>(i)] = result.verdict;
    }

private:
    const std::vector<std::int32_t>& indexOf_;
    std::vector<Verdict>& seen_;
};

void Watch::Start(const WatchOptions& options) {
    options_ = options;
    // An interval of 0 would never move the next tick forward.
    if (options_.intervalMs < 1) options_.intervalMs = 1;
    indexOf_.assign(256 * 256, -1);
    std::vector<Target> targets;
    for (const Target& target : options_.targets) {
        if (indexOf_[KeyOf(target)] >= 0) continue;  // each once
        indexOf_[KeyOf(target)] = static_cast<std::int32_t>(targets.size());
        targets.push_back(target);
    }
    // The ID to wait for is watched, named or not.
    if (options_.untilGiven && indexOf_[KeyOf(options_.until)] < 0) {
        indexOf_[KeyOf(options_.until)] = static_cast<std::int32_t>(targets.size());
        targets.push_back(options_.until);
    }
    options_.targets = targets;
    untilIndex_ = options_.untilGiven ? static_cast<std::size_t>(indexOf_[KeyOf(options_.until)]) : 0;
    // Everything starts as absent, so a module already there at the first scan is told as a change
    // from Absent.
    known_.assign(targets.size(), Verdict::Absent);
    seen_.assign(targets.size(), Verdict::Absent);
    summary_ = WatchSummary{};
    errorText[0] = '\0';
    startMs_ = platform::NowMilliseconds();
    startUnixMs_ = UnixNowMs();
    nextScanMs_ = 0;
}

std::uint64_t Watch::Elapsed() const { return platform::NowMilliseconds() - startMs_; }

// Returns false as soon as a stop is requested, which is checked even when atMs has already
// passed. Sleeping in slices of at most kPauseSliceMs keeps a long wait responsive to a stop.
bool Watch::PauseUntil(std::uint64_t atMs, WatchObserver& observer) {
    for (;;) {
        if (observer.StopRequested()) return false;
        const std::uint64_t now = Elapsed();
        if (now >= atMs) return true;
        const std::uint64_t left = atMs - now;
        platform::SleepMilliseconds(static_cast<std::uint32_t>(left < kPauseSliceMs ? left : kPauseSliceMs));
    }
}

void Watch::Count() {
    summary_.present = summary_.garbled = summary_.refused = 0;
    for (std::size_t i = 0; i < known_.size(); ++i) {
        switch (known_[i]) {
            // A present target with ID 255 is watched and its changes are told, but it is left out
            // of this count.
            case Verdict::Present: summary_.present += options_.targets[i].id != 255 ? 1 : 0; break;
            case Verdict::Garbled: ++summary_.garbled; break;
            case Verdict::Refused: ++summary_.refused; break;
            default: break;
        }
    }
}

bool Watch::Scan(KT47& master, WatchObserver& observer) {
    Collector collector(indexOf_, seen_);
    BusScan scan;
    ScanTotals totals;
    const std::vector<Target>& targets = options_.targets;
    // A scan that finds the master silent is asked again before the watch
    // ends: one lost reply to the master's own GET_ID is no more an end
    // than one lost reply of a module is a change.
    const auto ask = [&](const Target* asked, std::size_t count, int batch) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool ok = scan.Run(master, asked, count, batch, options_.readTimeoutMs, collector, &totals);
            summary_.exchanges += totals.exchanges + totals.masterChecks;
            if (ok) return true;
        }
        std::snprintf(errorText, sizeof errorText, "%s", scan.errorText);
        return false;
    };
    if (!ask(targets.data(), targets.size(), options_.batch)) return false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (seen_[i] == known_[i]) continue;
        // One scan alone shows it: asked again, alone, before it is told.
        const Verdict shown = seen_[i];
        if (!ask(&targets[i], 1, 1)) return false;
        // The two looks disagree, so nothing is told and known_ keeps its old verdict; the next
        // scan compares against that again.
        if (seen_[i] != shown) continue;
        Change change;
        change.channel = targets[i].channel;
        change.id = targets[i].id;
        change.from = known_[i];
        change.to = shown;
        change.atMs = Elapsed();
        // Worked out from the start time, so unixMs and atMs differ by the same amount in every
        // change.
        change.unixMs = startUnixMs_ + static_cast<std::int64_t>(change.atMs);
        known_[i] = shown;
        ++summary_.changes;
        observer.OnChange(change);
    }
    return true;
}

WatchEnd Watch::Next(KT47& master, WatchObserver& observer) {
    // An ended watch stays ended: further calls return the same end without scanning, until Start
    // resets the summary.
    if (summary_.end != WatchEnd::Running) return summary_.end;
    const auto end = [this](WatchEnd how) {
        summary_.end = how;
        summary_.elapsedMs = Elapsed();
        Count();
        return how;
    };
    // No tick is left before the time limit, so wait it out instead of scanning. With an interval
    // of 1000 and a limit of 2500, scans fall due at 0, 1000 and 2000; the next would be at 3000,
    // so the watch ends at 2500. The first scan is made whatever the limit.
    if (summary_.scans > 0 && options_.forMs != 0 && nextScanMs_ >= options_.forMs) {
        return end(PauseUntil(options_.forMs, observer) ? WatchEnd::For : WatchEnd::Stopped);
    }
    if (!PauseUntil(nextScanMs_, observer)) return end(WatchEnd::Stopped);
    if (!Scan(master, observer)) return end(WatchEnd::MasterSilent);
    ++summary_.scans;
    summary_.elapsedMs = Elapsed();
    Count();
    observer.OnScan();
    // Tested before the time limit, so a verdict reached by a scan that also overran the limit
    // still ends as Until.
    if (options_.untilGiven && known_[untilIndex_] == options_.untilVerdict) return end(WatchEnd::Until);
    if (options_.forMs != 0 && Elapsed() >= options_.forMs) return end(WatchEnd::For);
    // The next scan at the next tick of the interval; one that ran over starts the next at once.
    nextScanMs_ += options_.intervalMs;
    // Missed ticks are not made up: with an interval of 1000, a first scan ending at 2300 moves
    // the next from 1000 to 2300, and later ticks count from there.
    if (nextScanMs_ < Elapsed()) nextScanMs_ = Elapsed();
    return WatchEnd::Running;
}

WatchSummary Watch::Run(KT47& master, const WatchOptions& options, WatchObserver& observer) {
    Start(options);
    while (Next(master, observer) == WatchEnd::Running) {
    }
    return summary_;
}

}  // namespace bus
