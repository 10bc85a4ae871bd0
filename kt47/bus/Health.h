// How good is the link: N exchanges of GET_ID to one module (or the master's
// own direct exchange), each judged by the one judgement, counted by kind of
// failure, with the latencies of the answered ones, as ping -c counts and
// times its replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kt47/judgement/Judgement.h"
#include "kt47/master/KT47.h"

namespace bus {

// What went wrong with one exchange.
enum class HealthKind : std::uint8_t {
    Timeout,  // nothing came back: no byte, or nobody there
    Garbled,  // something came back, damaged: cut short, a bad checksum, a wrong length
    Refused,  // a whole, good reply with a status other than 0x64
    Driver,   // the driver refused a call
    OtherId,  // a good reply from a module with another ID than the one asked
};
constexpr std::size_t kHealthKinds = 5;

// "timeout", "garbled", "refused", "driver", "other_id".
const char* NameOf(HealthKind kind);

// The kind of a failed exchange's answer (the answer of a module is no failure).
HealthKind HealthKindOf(const judgement::Answer& answer);

// Who is asked.
struct HealthTarget {
    bool onMaster = false;  // the master's own GET_ID over the direct exchange
    std::uint8_t channel = 0;
    std::uint8_t id = 255;  // 255: the one attached child
};

// One exchange.
struct HealthExchange {
    std::size_t n = 0;  // from 1
    bool ok = false;
    HealthKind kind = HealthKind::Timeout;  // when not ok
    double ms = 0;                          // how long it took
    std::string message;                    // why it failed, the judgement's line
};

// Of the answered exchanges, in ms: nearest-rank percentiles; all 0 when none answered.
struct LatencyFigures {
    double min = 0, p50 = 0, p95 = 0, p99 = 0, max = 0;
    double avg = 0, last = 0;
};

struct HealthSummary {
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::size_t errors[kHealthKinds] = {};
    LatencyFigures latency;
    std::vector<double> latenciesMs;  // of every answered exchange, in order (for a histogram)
    // The share of exchanges that were not answered, in percent.
    double LossPercent() const { return sent == 0 ? 0.0 : 100.0 * static_cast<double>(sent - answered) / static_cast<double>(sent); }
    std::size_t Errors() const { return sent - answered; }
};

class HealthObserver {
public:
    virtual void OnExchange(const HealthExchange& exchange) = 0;
    // Asked before each exchange: true ends the run early.
    virtual bool StopRequested() { return false; }

protected:
    ~HealthObserver() = default;
};

// The latency figures of these times (ms).
LatencyFigures FiguresOf(const std::vector<double>& ms);

// count exchanges of GET_ID to target on an open master, back to back; habits
// learns from the replies. Latencies are of the system's steady clock (real
// time, whatever the backend's clock).
HealthSummary RunHealth(KT47& master, const HealthTarget& target, std::size_t count, judgement::MasterHabits& habits,
                        HealthObserver* observer);

}  // namespace bus
