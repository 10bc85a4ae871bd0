/*
 * Turns what an exchange left behind into a judged result: the evidence is gathered first, one
 * verdict is drawn from it, and a message is written just when that verdict is not a module's own
 * answer.
 */
#include "kt47/bus/Operation.h"

namespace bus {

OperationResult JudgeChild(int result, const ObservedModule& module, const KT47& master, const LinkWatch& watch,
                           judgement::MasterHabits& habits, int askedId) {
    const judgement::Evidence evidence = judgement::EvidenceOf(result, module, master, watch, askedId);
    OperationResult judged{judgement::Judge(evidence, habits), ""};
    if (!judged.Ok()) judged.message = judgement::Describe(judged.answer, evidence);
    return judged;
}

OperationResult JudgeMaster(int result, const KT47& master) {
    const judgement::Evidence evidence = judgement::EvidenceOfMaster(result, master);
    // Dropped on return, so a direct exchange teaches the caller's habits nothing.
    judgement::MasterHabits unused;
    OperationResult judged{judgement::Judge(evidence, unused), ""};
    if (!judged.Ok()) judged.message = judgement::Describe(judged.answer, evidence);
    return judged;
}

}  // namespace bus
