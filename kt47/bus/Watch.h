// A watch of the bus: the batched scan again and again, at an interval of
// the platform's clock (the bus's virtual clock on the simulator), telling
// every change of a verdict as it happens: first every ID that is not
// absent, then only changes. A change that one scan shows is asked again
// alone, by the scan's one rule for a single ID, before it is told: one lost
// or damaged reply is not a change. It ends when an ID reaches a verdict
// (until), after a time (for), when the caller says stop, or when the master
// stops answering (a scan that finds it silent is asked again first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "kt47/master/KT47.h"

namespace bus {

// One change of what answers at (channel, id).
struct Change {
    std::uint8_t channel = 0;
    std::uint8_t id = 0;
    Verdict from = Verdict::Absent;  // absent for the first report of an ID
    Verdict to = Verdict::Absent;
    std::uint64_t atMs = 0;    // the platform's clock, ms since the watch began
    std::int64_t unixMs = 0;   // the wall time it stands for: the start's wall time plus atMs
};

struct WatchOptions {
    std::vector<Target> targets;
    std::uint32_t intervalMs = 1000;  // from the start of one scan to the next
    // End once this target's verdict is this one (told at the start too).
    bool untilGiven = false;
    Target until{0, 0};
    Verdict untilVerdict = Verdict::Present;
    std::uint32_t forMs = 0;          // end after this long (0: no end of that kind)
    int batch = BusScan::kMaxBatch;   // records per exchange
    std::uint32_t readTimeoutMs = 0;  // 0: each exchange's own (BusScan::Run)
};

enum class WatchEnd {
    Running,       // not ended yet (Watch::Next)
    Until,         // the target reached the verdict
    For,           // the time ran out
    Stopped,       // the caller said stop
    MasterSilent,  // the master stopped answering: errorText says why
};

// "running", "until", "for", "stopped", "master-silent".
const char* NameOf(WatchEnd end);

struct WatchSummary {
    WatchEnd end = WatchEnd::Running;
    std::size_t scans = 0;
    std::size_t changes = 0;
    std::size_t exchanges = 0;  // relay exchanges and the master's own GET_IDs, confirmations included
    std::uint64_t elapsedMs = 0;
    // What answers now.
    std::size_t present = 0, garbled = 0, refused = 0;
};

class WatchObserver {
public:
    virtual void OnChange(const Change& change) = 0;
    // After every scan and its confirmations (for a live table).
    virtual void OnScan() {}
    // Asked between scans and during the pauses: true ends the watch (Stopped).
    virtual bool StopRequested() { return false; }

protected:
    ~WatchObserver() = default;
};

class Watch {
public:
    // Pauses during a wait for the next scan are at most this long, so that a
    // stop is heeded soon.
    static constexpr std::uint32_t kPauseSliceMs = 50;

    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Starts a watch over options' targets on an open master (the first scan is at once).
    void Start(const WatchOptions& options);
    // Waits for the next scan's time, scans, confirms and tells the changes to
    // observer. Returns WatchEnd::Running, or how the watch ended (then it
    // stays so).
    WatchEnd Next(KT47& master, WatchObserver& observer);
    // Start and Next until the end; the summary says how it went.
    WatchSummary Run(KT47& master, const WatchOptions& options, WatchObserver& observer);

    const WatchSummary& Summary() const { return summary_; }
    const std::vector<Target>& Targets() const { return options_.targets; }
    // What answers at targets[i] as the watch has told it.
    Verdict VerdictAt(std::size_t i) const { return known_[i]; }

    char errorText[256] = {};

private:
    class Collector;
    // Pauses until the platform's clock reaches atMs (of the watch), or a stop.
    bool PauseUntil(std::uint64_t atMs, WatchObserver& observer);
    bool Scan(KT47& master, WatchObserver& observer);
    std::uint64_t Elapsed() const;
    void Count();

    WatchOptions options_;
    std::vector<Verdict> known_;
    std::vector<Verdict> seen_;  // what the latest scan showed
    std::vector<std::int32_t> indexOf_;  // a target's index by channel << 8 | id, -1 for none
    std::size_t untilIndex_ = 0;
    std::uint64_t startMs_ = 0;
    std::int64_t startUnixMs_ = 0;
    std::uint64_t nextScanMs_ = 0;
    WatchSummary summary_;
};

}  // namespace bus
