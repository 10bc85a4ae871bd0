/*
 * Sends GET_ID again and again to one target, times each exchange and sums up the results.
 * RunHealth makes the exchanges through PerformOn, sorts the failed ones by HealthKindOf and
 * passes the times of the answered ones to FiguresOf at the end. An observer hears of each
 * exchange and can end the run before the next.
 */
#include "kt47/bus/Health.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kt47/bus/Operation.h"
#include "kt47/master/ObservedModule.h"

namespace bus {

const char* NameOf(HealthKind kind) {
    switch (kind) {
        case HealthKind::Timeout: return "timeout";
        case HealthKind::Garbled: return "garbled";
        case HealthKind::Refused: return "refused";
        case HealthKind::Driver: return "driver";
        case HealthKind::OtherId: return "other_id";
    }
    return "timeout";
}

HealthKind HealthKindOf(const judgement::Answer& answer) {
    using judgement::AnswerKind;
    using judgement::Reason;
    switch (answer.kind) {
        case AnswerKind::Nobody: return HealthKind::Timeout;
        case AnswerKind::Refused: return HealthKind::Refused;
        case AnswerKind::Damaged: return answer.reason == Reason::OtherId ? HealthKind::OtherId : HealthKind::Garbled;
        case AnswerKind::LinkFailed:
            // A failed link is split by its reason, so that silence counts as a timeout just as
            // Nobody does, and a reply cut short counts as garbled.
            switch (answer.reason) {
                case Reason::Silence: return HealthKind::Timeout;
                case Reason::ShortReply: return HealthKind::Garbled;
                default: return HealthKind::Driver;  // the driver refused a call, or the master is not open
            }
        case AnswerKind::Module: break;
    }
    return HealthKind::Garbled;
}

LatencyFigures FiguresOf(const std::vector<double>& ms) {
    LatencyFigures figures;
    if (ms.empty()) return figures;
    // A copy is sorted because ms must keep its order in time: last is taken from its end.
    std::vector<double> sorted(ms);
    std::sort(sorted.begin(), sorted.end());
    // The nearest rank: the smallest value with at least p% of them at or below it.
    const auto rank = [&sorted](double p) {
        // With 20 values, p50 is the 10th (index 9), p95 the 19th, and p99 rounds 19.8 up to the
        // 20th, the maximum. The checks below keep the index inside the vector.
        const double at = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
        const std::size_t i = at < 1 ? 0 : static_cast<std::size_t>(at) - 1;
        return sorted[std::min(i, sorted.size() - 1)];
    };
    figures.min = sorted.front();
    figures.max = sorted.back();
    figures.p50 = rank(50);
    figures.p95 = rank(95);
    figures.p99 = rank(99);
    double sum = 0;
    for (double value : ms) sum += value;
    figures.avg = sum / static_cast<double>(ms.size());
    figures.last = ms.back();
    return figures;
}

HealthSummary RunHealth(KT47& master, const HealthTarget& target, std::size_t count, judgement::MasterHabits& habits,
                        HealthObserver* observer) {
    using Clock = std::chrono::steady_clock;
    HealthSummary summary;
    summary.latenciesMs.reserve(count);
    ObservedModule module;
    for (std::size_t n = 1; n <= count; ++n) {
        if (observer != nullptr && observer->StopRequested()) break;
        // The module is cleared and addressed anew each round, so nothing the last reply left in
        // it changes who is asked next.
        module.Forget();
        module.parent = &master;
        module.channel = target.channel;
        module.id = target.id;
        const Clock::time_point start = Clock::now();
        const OperationResult result = PerformOn(master, target.onMaster ? nullptr : &module, habits,
                                                 [](ControlModule& asked) { return asked.GetId(); });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++summary.sent;
        HealthExchange exchange;
        exchange.n = n;
        exchange.ms = ms;
        exchange.ok = result.Ok();
        // The time of a failed exchange reaches the observer but not the figures, so waiting for
        // timeouts does not raise the latencies. Each failure adds to exactly one kind, so the
        // errors sum to sent minus answered.
        if (exchange.ok) {
            ++summary.answered;
            summary.latenciesMs.push_back(ms);
        } else {
            exchange.kind = HealthKindOf(result.answer);
            exchange.message = result.message;
            ++summary.errors[static_cast<std::size_t>(exchange.kind)];
        }
        if (observer != nullptr) observer->OnExchange(exchange);
    }
    summary.latency = FiguresOf(summary.latenciesMs);
    return summary;
}

}  // namespace bus
