// kt47 set-id NEW: gives the addressed module a new ID, refusing an ID that
// something answers at already, and reads it back at the new ID. Only a clean
// read-back at NEW decides that it took.
#include <CLI/CLI.hpp>

#include "bus/BusScan.h"
#include "master/LinkWatch.h"
#include "module/CommandTable.h"
#include "module/Protocol.h"
#include "tool/common/DecimalNumber.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// What answers at one ID on the addressed channel, asked with GET_ID into a
// target of its own.
struct Answer {
    OperationResult result;
    std::uint8_t id;  // what it reported, when result is Ok
};

Answer AskAt(Context& context, std::uint8_t id) {
    Answer answer{{Outcome::Ok, ""}, 0};
    if (context.options.onMaster) {
        context.master.errorText[0] = '\0';
        std::uint8_t reply = 0;
        const int result = context.master.Command(CM_CMD_GET_ID, nullptr, 0, &reply, protocol::ReplyOf(CM_CMD_GET_ID), 1);
        answer.result = JudgeMaster(result, context.master);
        answer.id = reply;
        return answer;
    }
    KT47& master = context.master;
    // Asking whether anything answers at an ID: where nothing does, the reply
    // is shorter than asked and the read waits out its timeout, so the probe
    // uses the scan's timeout for one record unless --timeout was given.
    const std::uint32_t linkTimeout = master.timeoutMs;
    if (!context.options.timeoutGiven) master.SetTimeouts(bus::BusScan::ReadTimeoutFor(1, master.latencyMs));
    LinkWatch watch;
    watch.forward = master.Observer();
    master.SetObserver(&watch);
    const auto ask = [&]() {
        watch.Clear();
        ObservedModule probe;
        probe.parent = &master;
        probe.channel = context.options.channel;
        probe.id = id;
        probe.Forget();
        // Not the number asked for, until a reply writes it.
        std::uint8_t reply = static_cast<std::uint8_t>(~id);
        const int result = probe.Command(CM_CMD_GET_ID, nullptr, 0, &reply, protocol::ReplyOf(CM_CMD_GET_ID), 1);
        answer.result = JudgeChild(result, probe, master, &context.echoesAddress);
        answer.id = reply;
        return answer.result.outcome == Outcome::LinkFailed && !watch.driverFailed && watch.lastRead == 0;
    };
    // No byte at all, though the driver did its part: a master that leaves a
    // request for a missing child unanswered, or an answer lost on its way.
    // Asked twice, and then the master's own GET_ID tells silence from a
    // master that stopped answering; once alone is never "nobody there".
    if (ask() && ask() && master.Answers()) {
        answer.result = {Outcome::Nobody, "nothing answers (the master leaves such a request unanswered)"};
    }
    master.SetObserver(watch.forward);
    if (master.timeoutMs != linkTimeout) master.SetTimeouts(linkTimeout);
    return answer;
}

nlohmann::json ResultObject(const Context& context, int oldId, int newId, bool verified) {
    nlohmann::json object = {{"channel", context.options.onMaster ? nlohmann::json(nullptr)
                                                                   : nlohmann::json(context.options.channel)},
                             {"old_id", oldId},
                             {"new_id", newId},
                             {"verified", verified}};
    if (context.options.onMaster) object["master"] = true;
    return object;
}

int NotTaken(Context& context, int oldId, int newId, const std::string& why) {
    nlohmann::json object = ResultObject(context, oldId, newId, false);
    object["message"] = why;
    context.output.Result(object, "set-id: " + why + "\n");
    return kExitRefused;
}

}  // namespace

void DefineSetId(CLI::App& command, Options& options) {
    command.add_option("NEW", options.value, "the new ID, 0-254")->required();
}

std::string CheckSetId(Options& options) {
    std::uint64_t value = 0;
    if (!ParseNumber(options.value, 0, 254, false, &value)) {
        return "set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not '" + options.value + "'";
    }
    options.number = static_cast<std::uint8_t>(value);
    return "";
}

int RunSetId(Context& context) {
    const Options& options = context.options;
    const std::uint8_t newId = options.number;
    ControlModule& module = Addressed(context);

    // The current ID; for a child it also addresses the SET_ID, as the module
    // answers to it (ID 255 stands for the one attached child).
    const OperationResult current = Perform(context, [](ControlModule& m) { return m.GetId(); });
    if (current.outcome != Outcome::Ok) return FailStep(context, "set-id: reading the current ID", current);
    const std::uint8_t oldId = module.id;
    // A module asked at its ID answers with that ID; another number means the
    // request went elsewhere or the reply is not its own.
    if (!options.onMaster && options.id != CM_MASTER_ID && oldId != options.id) {
        return context.output.Fail(kExitCommunication, "set-id: the module at ID " + std::to_string(options.id) +
                                                           " on channel " + std::to_string(options.channel) +
                                                           " reports ID " + std::to_string(oldId) +
                                                           "; nothing was sent");
    }
    if (oldId == newId) {
        nlohmann::json object = ResultObject(context, oldId, newId, true);
        object["changed"] = false;
        context.output.Result(object, "set-id: " + TargetName(context) + " has ID " + std::to_string(newId) +
                                          " already; nothing to do\n");
        return kExitDone;
    }

    bool taken = false;
    std::string takenBy;
    if (!options.onMaster) {
        const Answer before = AskAt(context, newId);
        // A damaged answer says neither "free" nor what answers: only --force
        // goes on without knowing.
        // A damaged piece of its own from NEW (two modules colliding there,
        // say) shows that something answers; one cut short or not adding up
        // shows nothing.
        if (before.result.outcome == Outcome::LinkFailed ||
            (before.result.outcome == Outcome::Damaged && !before.result.answered && !options.force)) {
            return context.output.Fail(kExitCommunication, "set-id: asking whether ID " + std::to_string(newId) +
                                                               " is free on channel " + std::to_string(options.channel) +
                                                               " failed: " + before.result.message +
                                                               "; nothing was sent");
        }
        taken = before.result.outcome != Outcome::Nobody;
        takenBy = before.result.outcome == Outcome::Ok ? "a module answers there with ID " + std::to_string(before.id)
                                                       : "something answers there: " + before.result.message;
    }

    if (options.dryRun) {
        nlohmann::json object = {{"old_id", oldId}, {"new_id", newId}};
        if (!options.onMaster) object["conflict"] = taken;
        const std::string refusal =
            taken ? "and would refuse without --force: ID " + std::to_string(newId) + " is taken (" + takenBy + ")\n"
                  : "";
        return ReportDryRun(context, ChangeRequestFor(context, CM_CMD_SET_ID, &newId), object, refusal);
    }
    if (taken && !options.force) {
        return context.output.Fail(kExitConflict, "set-id: ID " + std::to_string(newId) + " is taken on channel " +
                                                      std::to_string(options.channel) + " (" + takenBy +
                                                      "); nothing was sent. Give another ID, or --force to share it");
    }

    const OperationResult set = Perform(context, [newId](ControlModule& m) { return m.SetId(newId); });
    // Whatever SetId's own exchange said, the read-back at the new ID decides.
    const Answer after = AskAt(context, newId);
    const std::string setNote =
        set.outcome == Outcome::Ok ? "" : " (the SET_ID exchange itself failed: " + set.message + ")";
    if (taken) {
        if (after.result.outcome == Outcome::LinkFailed) {
            return context.output.Fail(kExitCommunication, "set-id: reading back ID " + std::to_string(newId) +
                                                               " failed, whether it took is unknown: " +
                                                               after.result.message);
        }
        return NotTaken(context, oldId, newId,
                        "ID " + std::to_string(newId) + " was taken before (--force): it is now shared by two modules, "
                        "or the module did not take it" + setNote);
    }
    switch (after.result.outcome) {
        case Outcome::Ok:
            if (after.id == newId) {
                // The module answers at NEW; it is the addressed one only if
                // its old ID has gone quiet (a SET_ID that went astray renames
                // another module).
                if (!options.onMaster) {
                    const Answer old = AskAt(context, oldId);
                    if (old.result.outcome == Outcome::Ok && old.id == oldId) {
                        return NotTaken(context, oldId, newId,
                                        "a module answers at ID " + std::to_string(newId) +
                                            ", but the module still answers at its old ID " + std::to_string(oldId) +
                                            ": it did not take the new ID (another module may hold it now)" + setNote);
                    }
                    if (old.result.outcome != Outcome::Nobody) {
                        return context.output.Fail(kExitCommunication,
                                                   "set-id: ID " + std::to_string(newId) + " reads back, but asking " +
                                                       "whether the old ID " + std::to_string(oldId) +
                                                       " has gone quiet failed, so whether the module took it is "
                                                       "unknown: " + old.result.message + setNote);
                    }
                }
                context.output.Result(ResultObject(context, oldId, newId, true),
                                      "set-id: " + std::to_string(oldId) + " -> " + std::to_string(newId) +
                                          ", read back at " + std::to_string(newId) + "\n");
                return kExitDone;
            }
            return NotTaken(context, oldId, newId,
                            "the module did not take ID " + std::to_string(newId) + ": at ID " +
                                std::to_string(newId) + " it reads back ID " + std::to_string(after.id) + setNote);
        case Outcome::Nobody: {
            // Nothing at NEW: the module did not take it only if it still
            // answers at its old ID; otherwise the read-back may have gone astray.
            const Answer old = AskAt(context, oldId);
            if (old.result.outcome == Outcome::Ok && old.id == oldId) {
                return NotTaken(context, oldId, newId,
                                "the module did not take ID " + std::to_string(newId) +
                                    ": nothing answers at it, and the module still answers at ID " +
                                    std::to_string(oldId) + setNote);
            }
            return context.output.Fail(kExitCommunication,
                                       "set-id: nothing answers at ID " + std::to_string(newId) +
                                           ", nor does the module at its old ID " + std::to_string(oldId) +
                                           ", so whether it took ID " + std::to_string(newId) + " is unknown" + setNote);
        }
        default:
            return context.output.Fail(kExitCommunication, "set-id: the read-back at ID " + std::to_string(newId) +
                                                               " failed, so whether the module took it is unknown: " +
                                                               after.result.message + setNote);
    }
}

}  // namespace tool
