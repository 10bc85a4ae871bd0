#include "tool/common/IdChange.h"

#include "kt47/bus/BusScan.h"
#include "kt47/master/LinkWatch.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/common/ModuleOutcome.h"

namespace tool {

namespace {

// What answers at one ID on the module's channel, asked with GET_ID into a
// target of its own.
struct Answer {
    OperationResult result;
    std::uint8_t id;  // what it reported, when result is Ok
};

class IdChanger {
public:
    IdChanger(KT47& master, ObservedModule* module, const IdChange& change, bool* echoesAddress)
        : master_(master), module_(module), change_(change), echoesAddress_(echoesAddress) {}

    IdChangeResult Run();

private:
    std::string Channel() const { return std::to_string(change_.channel); }
    static std::string Number(int id) { return std::to_string(id); }

    IdChangeResult Fail(int exitCode, const std::string& message) const {
        IdChangeResult result = result_;
        result.kind = IdChangeResult::Kind::Failed;
        result.exitCode = exitCode;
        result.message = message;
        return result;
    }
    IdChangeResult End(IdChangeResult::Kind kind, int exitCode, const std::string& message = "") const {
        IdChangeResult result = result_;
        result.kind = kind;
        result.exitCode = exitCode;
        result.message = message;
        return result;
    }

    template <typename Operation>
    OperationResult Perform(Operation operation) {
        return PerformOn(master_, change_.onMaster ? nullptr : module_, echoesAddress_, operation);
    }
    Answer AskAt(std::uint8_t id);

    KT47& master_;
    ObservedModule* module_;
    const IdChange& change_;
    bool* echoesAddress_;
    IdChangeResult result_;
};

Answer IdChanger::AskAt(std::uint8_t id) {
    Answer answer{{Outcome::Ok, ""}, 0};
    if (change_.onMaster) {
        master_.errorText[0] = '\0';
        std::uint8_t reply = 0;
        const int result = master_.Command(CM_CMD_GET_ID, nullptr, 0, &reply, protocol::ReplyOf(CM_CMD_GET_ID), 1);
        answer.result = JudgeMaster(result, master_);
        answer.id = reply;
        return answer;
    }
    // Asking whether anything answers at an ID: where nothing does, the reply
    // is shorter than asked and the read waits out its timeout, so the probe
    // uses the scan's timeout for one record unless the caller chose one.
    const std::uint32_t linkTimeout = master_.timeoutMs;
    if (!change_.timeoutGiven) master_.SetTimeouts(bus::BusScan::ReadTimeoutFor(1, master_.latencyMs));
    LinkWatch watch;
    watch.forward = master_.Observer();
    master_.SetObserver(&watch);
    const auto ask = [&]() {
        watch.Clear();
        ObservedModule probe;
        probe.parent = &master_;
        probe.channel = change_.channel;
        probe.id = id;
        probe.Forget();
        // Not the number asked for, until a reply writes it.
        std::uint8_t reply = static_cast<std::uint8_t>(~id);
        const int result = probe.Command(CM_CMD_GET_ID, nullptr, 0, &reply, protocol::ReplyOf(CM_CMD_GET_ID), 1);
        answer.result = JudgeChild(result, probe, master_, echoesAddress_);
        answer.id = reply;
        return answer.result.outcome == Outcome::LinkFailed && !watch.driverFailed && watch.lastRead == 0;
    };
    // No byte at all, though the driver did its part: a master that leaves a
    // request for a missing child unanswered, or an answer lost on its way.
    // Asked twice, and then the master's own GET_ID tells silence from a
    // master that stopped answering; once alone is never "nobody there".
    if (ask() && ask() && master_.Answers()) {
        answer.result = {Outcome::Nobody, "nothing answers (the master leaves such a request unanswered)"};
    }
    master_.SetObserver(watch.forward);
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
    if (current.outcome != Outcome::Ok) {
        return Fail(ExitCodeOf(current.outcome), "reading the current ID on " + target + " failed: " + current.message);
    }
    const std::uint8_t oldId = module.id;
    // A module asked at its ID answers with that ID; another number means the
    // request went elsewhere or the reply is not its own.
    if (!change_.onMaster && change_.idAsked != CM_MASTER_ID && oldId != change_.idAsked) {
        return Fail(kExitCommunication, "the module at ID " + Number(change_.idAsked) + " on channel " + Channel() +
                                            " reports ID " + Number(oldId) + "; nothing was sent");
    }
    result_.oldId = oldId;
    if (oldId == newId) {
        // Asked at 255, the module's own word is all there is: it must also
        // answer at newId, reporting newId, for "nothing to do" to be true.
        if (!change_.onMaster && change_.idAsked == CM_MASTER_ID) {
            const Answer at = AskAt(newId);
            if (at.result.outcome != Outcome::Ok || at.id != newId) {
                return Fail(kExitCommunication,
                            "the module reports ID " + Number(newId) + ", but asked at ID " + Number(newId) + " " +
                                (at.result.outcome == Outcome::Ok ? "a module reports ID " + Number(at.id)
                                                                  : "the answer is: " + at.result.message) +
                                "; nothing was sent");
            }
        }
        return End(IdChangeResult::Kind::Unchanged, kExitDone);
    }

    if (!change_.onMaster) {
        const Answer before = AskAt(newId);
        // A damaged answer says neither "free" nor what answers: only force
        // goes on without knowing. A damaged piece of its own from newId (two
        // modules colliding there, say) shows that something answers; one cut
        // short or not adding up shows nothing.
        if (before.result.outcome == Outcome::LinkFailed ||
            (before.result.outcome == Outcome::Damaged && !before.result.answered && !change_.force)) {
            return Fail(kExitCommunication, "asking whether ID " + Number(newId) + " is free on channel " + Channel() +
                                                " failed: " + before.result.message + "; nothing was sent");
        }
        result_.taken = before.result.outcome != Outcome::Nobody;
        result_.takenBy = before.result.outcome == Outcome::Ok ? "a module answers there with ID " + Number(before.id)
                                                               : "something answers there: " + before.result.message;
    }

    if (change_.dryRun) return End(IdChangeResult::Kind::DryRun, kExitDone);
    if (result_.taken && !change_.force) {
        return Fail(kExitConflict, "ID " + Number(newId) + " is taken on channel " + Channel() + " (" +
                                       result_.takenBy + "); nothing was sent. Give another ID, or " + change_.forceOption +
                                       " to share it");
    }

    const OperationResult set = Perform([newId](ControlModule& m) { return m.SetId(newId); });
    // Whatever SetId's own exchange said, the read-back at the new ID decides.
    const Answer after = AskAt(newId);
    const std::string setNote =
        set.outcome == Outcome::Ok ? "" : " (the SET_ID exchange itself failed: " + set.message + ")";
    if (result_.taken) {
        if (after.result.outcome == Outcome::LinkFailed) {
            return Fail(kExitCommunication, "reading back ID " + Number(newId) +
                                                " failed, whether it took is unknown: " + after.result.message);
        }
        return End(IdChangeResult::Kind::NotTaken, kExitRefused,
                   "ID " + Number(newId) + " was taken before (" + change_.forceOption +
                       "): it is now shared by two modules, or the module did not take it" + setNote);
    }
    switch (after.result.outcome) {
        case Outcome::Ok:
            if (after.id != newId) {
                return End(IdChangeResult::Kind::NotTaken, kExitRefused,
                           "the module did not take ID " + Number(newId) + ": at ID " + Number(newId) +
                               " it reads back ID " + Number(after.id) + setNote);
            }
            // The module answers at newId; it is the addressed one only if its
            // old ID has gone quiet (a SET_ID that went astray renames another module).
            if (!change_.onMaster) {
                const Answer old = AskAt(oldId);
                if (old.result.outcome == Outcome::Ok && old.id == oldId) {
                    return End(IdChangeResult::Kind::NotTaken, kExitRefused,
                               "a module answers at ID " + Number(newId) + ", but the module still answers at its old ID " +
                                   Number(oldId) + ": it did not take the new ID (another module may hold it now)" +
                                   setNote);
                }
                if (old.result.outcome != Outcome::Nobody) {
                    return Fail(kExitCommunication, "ID " + Number(newId) + " reads back, but asking whether the old ID " +
                                                        Number(oldId) + " has gone quiet failed, so whether the module "
                                                        "took it is unknown: " + old.result.message + setNote);
                }
            }
            return End(IdChangeResult::Kind::Changed, kExitDone);
        case Outcome::Nobody: {
            // Nothing at newId: the module did not take it only if it still
            // answers at its old ID; otherwise the read-back may have gone astray.
            const Answer old = AskAt(oldId);
            if (old.result.outcome == Outcome::Ok && old.id == oldId) {
                return End(IdChangeResult::Kind::NotTaken, kExitRefused,
                           "the module did not take ID " + Number(newId) + ": nothing answers at it, and the module "
                           "still answers at ID " + Number(oldId) + setNote);
            }
            return Fail(kExitCommunication, "nothing answers at ID " + Number(newId) + ", nor does the module at its old ID " +
                                                Number(oldId) + ", so whether it took ID " + Number(newId) +
                                                " is unknown" + setNote);
        }
        default:
            return Fail(kExitCommunication, "the read-back at ID " + Number(newId) +
                                                " failed, so whether the module took it is unknown: " +
                                                after.result.message + setNote);
    }
}

}  // namespace

IdChangeResult ChangeId(KT47& master, ObservedModule* module, const IdChange& change, bool* echoesAddress) {
    return IdChanger(master, module, change, echoesAddress).Run();
}

std::string TargetNameOf(bool onMaster, std::uint8_t channel, std::uint8_t id) {
    if (onMaster) return "the master";
    return "module " + std::to_string(id) + " on channel " + std::to_string(channel);
}

}  // namespace tool
