/*
 * Changes a parameter record in up to three judged exchanges: read, write, read back. Each step
 * runs only if the one before it succeeded, and the first failure ends the change with its step
 * and judgement recorded. A caller's whole record skips the first read, and a dry run stops before
 * the write.
 */
#include "kt47/bus/ParamsChange.h"

#include <cstring>

namespace bus {

ParamsChangeResult ChangeParams(KT47& master, ObservedModule* module, const ParamsChange& change,
                                judgement::MasterHabits& habits) {
    ParamsChangeResult result;
    // Fills in result by reference as well as returning a copy, so the read-back branch can ignore
    // the copy and still correct the outcome afterwards.
    const auto fail = [&result](ParamsChangeResult::Step step, const OperationResult& judged, bool mayHaveTaken) {
        result.failedAt = step;
        result.step = judged;
        result.outcome = OutcomeOf(judged.answer.kind);
        result.unknown = mayHaveTaken;
        return result;
    };
    // With a whole record, before stays zeroed and the opaque and duration settings are not looked
    // at.
    if (change.whole != nullptr) {
        result.wanted = *change.whole;
    } else {
        const OperationResult read =
            PerformOn(master, module, habits, [&result](ControlModule& m) { return m.GetParams(&result.before); });
        if (!read.Ok()) return fail(ParamsChangeResult::Step::Read, read, false);
        result.wanted = result.before;
        if (change.setOpaque) std::memcpy(result.wanted.bytes, change.opaque, sizeof change.opaque);
        if (change.setDuration) result.wanted.SetDurationSec(change.durationSec);
    }
    if (change.dryRun) return result;

    const OperationResult wrote =
        PerformOn(master, module, habits, [&result](ControlModule& m) { return m.SetParams(&result.wanted); });
    // A plain refusal leaves unknown false; a lost or damaged reply sets it.
    if (!wrote.Ok()) return fail(ParamsChangeResult::Step::Write, wrote, ChangeLeftUnknown(wrote.answer.kind));
    const OperationResult check =
        PerformOn(master, module, habits, [&result](ControlModule& m) { return m.GetParams(&result.after); });
    if (!check.Ok()) {
        fail(ParamsChangeResult::Step::ReadBack, check, true);
        // Sent, and not read back: whatever the read-back's own answer, the
        // change is neither made nor refused as far as anyone knows.
        result.outcome = Outcome::Communication;
        return result;
    }
    result.verified = std::memcmp(result.after.bytes, result.wanted.bytes, sizeof result.wanted.bytes) == 0;
    result.outcome = result.verified ? Outcome::Done : Outcome::Refused;
    return result;
}

}  // namespace bus
