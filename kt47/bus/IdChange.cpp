#include "kt47/bus/IdChange.h"

#include "kt47/bus/BusScan.h"
#include "kt47/bus/Operation.h"
#include "kt47/judgement/IdQuestion.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"

namespace bus {

namespace {

using judgement::AnswerKind;

// What answers at one ID on the module's channel, asked with GET_ID into a
// target of its own.
struct Answer {
    OperationResult result;
    std::uint8_t id;  // what it reported, when result is Ok
};

class IdChanger {
public:
    IdChanger(KT47& master, ObservedModule* module, const IdChange& change, judgement::MasterHabits& habits)
        : master_(master), module_(module), change_(change), habits_(habits) {}

    IdChangeResult Run();

private:
    std::string Channel() const { return std::to_string(change_.channel); }
    static std::string Number(int id) { return std::to_string(id); }

    IdChangeResult Fail(Outcome outcome, const std::string& message) const {
        return End(IdChangeResult::Kind::Failed, outcome, message);
    }
    IdChangeResult End(IdChangeResult::Kind kind, Outcome outcome, const std::string& message = "") const {
        IdChangeResult result = result_;
        result.kind = kind;
        result.outcome = outcome;
        result.message = message;
        return result;
    }

    template <typename Operation>
    OperationResult Perform(Operation operation) {
        return PerformOn(master_, change_.onMaster ? nullptr : module_, habits_, operation);
    }
    Answer AskAt(std::uint8_t id);

    KT47& master_;
    ObservedModule* module_;
    const IdChange& change_;
    judgement::MasterHabits& habits_;
    IdChangeResult result_;
};

Answer IdChanger::AskAt(std::uint8_t id) {
    Answer answer{{}, 0};
    if (change_.onMaster) {
        master_.ForgetError();
        std::uint8_t reply = 0;
        const int result = master_.Command(CM_CMD_GET_ID, nullptr, 0, &reply, protocol::ReplyOf(CM_CMD_GET_ID), 1);
        answer.result = JudgeMaster(result, master_);
        answer.id = reply;
        return answer;
    }
    // Asking whether anything answers at an ID: the probe uses the scan's
    // timeout for one record (what it waits for a master that does not
    // answer) unless the caller chose one.
    const std::uint32_t linkTimeout = master_.timeoutMs;
    if (!change_.timeoutGiven) master_.SetTimeouts(BusScan::ReadTimeoutFor(1, master_.latencyMs));
    judgement::IdQuestion question(master_, habits_);
    answer.result.answer = question.Ask(change_.channel, id);
    answer.result.message = question.Message();
    answer.id = answer.result.answer.id;
    if (master_.timeoutMs != linkTimeout) master_.SetTimeouts(linkTimeout);
    return answer;
}

IdChangeResult IdChanger::Run() {
    const std::uint8_t newId = change_.newId;
    const std::string target = TargetNameOf(change_.onMaster, change_.channel, change_.idAsked);
    ControlModule& module = change_.onMaster ? static_cast<ControlModule&>(master_) : *module_;

    // The current ID; for a child it also addresses the SET_ID, as the module
    // answers to it (ID 255 stands for the one attached child).
    const OperationResult current = Perform([](ControlModule& m) { return m.GetId(); });
    if (current.answer.kind != AnswerKind::Module) {
        return Fail(OutcomeOf(current.answer.kind),
                    "reading the current ID on " + target + " failed: " + current.message);
    }
    const std::uint8_t oldId = module.id;
    // A module asked at its ID answers with that ID; another number means the
    // request went elsewhere or the reply is not its own.
    if (!change_.onMaster && change_.idAsked != CM_MASTER_ID && oldId != change_.idAsked) {
        return Fail(Outcome::Communication, "the module at ID " + Number(change_.idAsked) + " on channel " + Channel() +
                                                " reports ID " + Number(oldId) + "; nothing was sent");
    }
    result_.oldId = oldId;
    if (oldId == newId) {
        // Asked at 255, the module's own word is all there is: it must also
        // answer at newId, reporting newId, for "nothing to do" to be true.
        if (!change_.onMaster && change_.idAsked == CM_MASTER_ID) {
            const Answer at = AskAt(newId);
            if (at.result.answer.kind != AnswerKind::Module || at.id != newId) {
                return Fail(Outcome::Communication,
                            "the module reports ID " + Number(newId) + ", but asked at ID " + Number(newId) + " " +
                                (at.result.answer.kind == AnswerKind::Module ? "a module reports ID " + Number(at.id)
                                                                             : "the answer is: " + at.result.message) +
                                "; nothing was sent");
            }
        }
        return End(IdChangeResult::Kind::Unchanged, Outcome::Done);
    }

    if (!change_.onMaster) {
        const Answer before = AskAt(newId);
        // A damaged answer says neither "free" nor what answers: only force
        // goes on without knowing. A damaged piece of its own from newId (two
        // modules colliding there, say) shows that something answers; one cut
        // short or not adding up shows nothing.
        if (before.result.answer.kind == AnswerKind::LinkFailed ||
            (before.result.answer.kind == AnswerKind::Damaged && !before.result.answer.answered && !change_.force)) {
            return Fail(Outcome::Communication, "asking whether ID " + Number(newId) + " is free on channel " +
                                                    Channel() + " failed: " + before.result.message +
                                                    "; nothing was sent");
        }
        result_.taken = before.result.answer.kind != AnswerKind::Nobody;
        result_.takenBy = before.result.answer.kind == AnswerKind::Module
                              ? "a module answers there with ID " + Number(before.id)
                              : "something answers there: " + before.result.message;
    }

    if (change_.dryRun) return End(IdChangeResult::Kind::DryRun, Outcome::Done);
    if (result_.taken && !change_.force) {
        return Fail(Outcome::Conflict, "ID " + Number(newId) + " is taken on channel " + Channel() + " (" +
                                           result_.takenBy + "); nothing was sent. Give another ID, or " +
                                           change_.forceOption + " to share it");
    }

    const OperationResult set = Perform([newId](ControlModule& m) { return m.SetId(newId); });
    // Whatever SetId's own exchange said, the read-back at the new ID decides.
    const Answer after = AskAt(newId);
    const std::string setNote =
        set.answer.kind == AnswerKind::Module ? "" : " (the SET_ID exchange itself failed: " + set.message + ")";
    if (result_.taken) {
        if (after.result.answer.kind == AnswerKind::LinkFailed) {
            return Fail(Outcome::Communication, "reading back ID " + Number(newId) +
                                                    " failed, whether it took is unknown: " + after.result.message);
        }
        return End(IdChangeResult::Kind::NotTaken, Outcome::Refused,
                   "ID " + Number(newId) + " was taken before (" + change_.forceOption +
                       "): it is now shared by two modules, or the module did not take it" + setNote);
    }
    switch (after.result.answer.kind) {
        case AnswerKind::Module:
            if (after.id != newId) {
                return End(IdChangeResult::Kind::NotTaken, Outcome::Refused,
                           "the module did not take ID " + Number(newId) + ": at ID " + Number(newId) +
                               " it reads back ID " + Number(after.id) + setNote);
            }
            // The module answers at newId; it is the addressed one only if its
            // old ID has gone quiet (a SET_ID that went astray renames another module).
            if (!change_.onMaster) {
                const Answer old = AskAt(oldId);
                if (old.result.answer.kind == AnswerKind::Module && old.id == oldId) {
                    return End(IdChangeResult::Kind::NotTaken, Outcome::Refused,
                               "a module answers at ID " + Number(newId) +
                                   ", but the module still answers at its old ID " + Number(oldId) +
                                   ": it did not take the new ID (another module may hold it now)" + setNote);
                }
                if (old.result.answer.kind != AnswerKind::Nobody) {
                    return Fail(Outcome::Communication,
                                "ID " + Number(newId) + " reads back, but asking whether the old ID " + Number(oldId) +
                                    " has gone quiet failed, so whether the module "
                                    "took it is unknown: " +
                                    old.result.message + setNote);
                }
            }
            return End(IdChangeResult::Kind::Changed, Outcome::Done);
        case AnswerKind::Nobody: {
            // Nothing at newId: the module did not take it only if it still
            // answers at its old ID; otherwise the read-back may have gone astray.
            const Answer old = AskAt(oldId);
            if (old.result.answer.kind == AnswerKind::Module && old.id == oldId) {
                return End(IdChangeResult::Kind::NotTaken, Outcome::Refused,
                           "the module did not take ID " + Number(newId) +
                               ": nothing answers at it, and the module "
                               "still answers at ID " +
                               Number(oldId) + setNote);
            }
            return Fail(Outcome::Communication,
                        "nothing answers at ID " + Number(newId) + ", nor does the module at its old ID " +
                            Number(oldId) + ", so whether it took ID " + Number(newId) + " is unknown" + setNote);
        }
        default:
            return Fail(Outcome::Communication,
                        "the read-back at ID " + Number(newId) +
                            " failed, so whether the module took it is unknown: " + after.result.message + setNote);
    }
}

}  // namespace

IdChangeResult ChangeId(KT47& master, ObservedModule* module, const IdChange& change, judgement::MasterHabits& habits) {
    return IdChanger(master, module, change, habits).Run();
}

std::string TargetNameOf(bool onMaster, std::uint8_t channel, std::uint8_t id) {
    if (onMaster) return "the master";
    return "module " + std::to_string(id) + " on channel " + std::to_string(channel);
}

}  // namespace bus
