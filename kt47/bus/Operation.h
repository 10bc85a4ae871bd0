// One module operation run and judged: on a child attached to the master
// (relayed), or on the master itself over the direct exchange, with the one
// judgement (kt47/judgement/Judgement.h) and the message it gives.
#pragma once

#include <string>

#include "kt47/bus/Outcome.h"
#include "kt47/judgement/Judgement.h"
#include "kt47/master/KT47.h"
#include "kt47/master/LinkWatch.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/module/CommandTable.h"

namespace bus {

struct OperationResult {
    judgement::Answer answer;
    std::string message;  // why it failed, one line with the library's own text ("" on success)
    bool Ok() const { return answer.kind == judgement::AnswerKind::Module; }
};

// Judges what an operation on module (attached to master) left, after it
// returned result; watch saw its exchange. askedId: see judgement::EvidenceOf.
OperationResult JudgeChild(int result, const ObservedModule& module, const KT47& master, const LinkWatch& watch,
                           judgement::MasterHabits& habits, int askedId = -1);
// Judges a direct operation on the master itself.
OperationResult JudgeMaster(int result, const KT47& master);

// Runs one operation on module (attached to master), or, with module null,
// on master itself over the direct exchange, and judges it. habits learns
// from the reply.
template <typename Operation>
OperationResult PerformOn(KT47& master, ObservedModule* module, judgement::MasterHabits& habits, Operation operation) {
    if (module == nullptr) {
        master.ForgetError();
        return JudgeMaster(operation(static_cast<ControlModule&>(master)), master);
    }
    module->Forget();
    const int addressedAt = module->id;
    LinkWatch watch;
    watch.forward = master.Observer();
    master.SetObserver(&watch);
    const int result = operation(static_cast<ControlModule&>(*module));
    master.SetObserver(watch.forward);
    // A GET_ID sent to a module by its ID must be answered with that ID.
    const bool getId = module->parent != nullptr && module->txBuffer[0] == CM_CMD_GET_ID;
    const OperationResult judged = JudgeChild(result, *module, master, watch, habits, getId ? addressedAt : -1);
    // The rest of an echo, longer than the reply asked for, may still come.
    if (judged.answer.reason == judgement::Reason::EchoOfRequest) master.DropInputBeforeNextExchange();
    return judged;
}

// A change (SET_ID, WRITE_BYTE, ...) that failed this way may still have been
// made: its reply went missing or came back damaged.
inline bool ChangeLeftUnknown(judgement::AnswerKind kind) {
    return kind == judgement::AnswerKind::LinkFailed || kind == judgement::AnswerKind::Damaged;
}

}  // namespace bus
