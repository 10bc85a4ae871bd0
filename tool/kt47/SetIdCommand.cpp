// kt47 set-id NEW: gives the addressed module a new ID, refusing an ID that
// something answers at already, and reads it back at the new ID. Only a clean
// read-back at NEW decides that it took (kt47/bus/IdChange.h).
#include <CLI/CLI.hpp>

#include "kt47/bus/IdChange.h"
#include "kt47/bus/IdList.h"
#include "kt47/module/CommandTable.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// The fields shared by the changed, unchanged and not-taken results. A change from 5 to 7 on
// channel 0 gives channel 0, old_id 5, new_id 7 and verified true.
nlohmann::json ResultObject(const Context& context, int oldId, int newId, bool verified) {
    // Both branches are wrapped in json because the conditional operator needs one common type. On
    // the master the channel is null and not left out, so a reader finds the key either way.
    nlohmann::json object = {{"channel", context.options.onMaster ? nlohmann::json(nullptr)
                                                                   : nlohmann::json(context.options.channel)},
                             {"old_id", oldId},
                             {"new_id", newId},
                             {"verified", verified}};
    if (context.options.onMaster) object["master"] = true;
    return object;
}

class SetId : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("NEW", typed_, "the new ID, 0-254")->required();
    }
    std::string Check(const CommonOptions&) override {
        std::uint64_t value = 0;
        if (!bus::ParseNumber(typed_, 0, 254, false, &value)) {
            return NotWhatItTakes("set-id: NEW", "a decimal number from 0 to 254 (255 is reserved)", typed_);
        }
        // Fits the byte: the upper bound given to ParseNumber was 254, so 255 has been refused
        // already.
        newId_ = static_cast<std::uint8_t>(value);
        return "";
    }
    int Run(Context& context) override;

private:
    std::string typed_;
    std::uint8_t newId_ = 0;
};

}  // namespace

std::unique_ptr<Command> MakeSetId() { return std::make_unique<SetId>(); }

// Hands the request to ChangeId, which does the bus work and decides the outcome, then turns the
// kind of result into printed output and an exit code.
int SetId::Run(Context& context) {
    const CommonOptions& options = context.options;
    const std::uint8_t newId = newId_;
    bus::IdChange change;
    change.onMaster = options.onMaster;
    change.channel = options.channel;
    change.idAsked = options.id;
    change.newId = newId;
    change.force = options.force;
    change.dryRun = options.dryRun;
    change.timeoutGiven = options.timeoutGiven;
    const bus::IdChangeResult result = bus::ChangeId(context.master, context.module, change, context.habits);
    switch (result.kind) {
        case bus::IdChangeResult::Kind::Changed:
            context.output.Result(LineType::Change, ResultObject(context, result.oldId, newId, true),
                                  "set-id: " + std::to_string(result.oldId) + " -> " + std::to_string(newId) + ", " +
                                      context.output.Painted("read back at " + std::to_string(newId), Output::Tone::Good) +
                                      "\n");
            return kExitDone;
        // Counts as success: verified stays true because the module has the ID asked for, and the
        // added changed key, false, tells a script this apart from a real change.
        case bus::IdChangeResult::Kind::Unchanged: {
            nlohmann::json object = ResultObject(context, result.oldId, newId, true);
            object["changed"] = false;
            context.output.Result(LineType::Change, object, "set-id: " + TargetName(context) + " has ID " + std::to_string(newId) +
                                              " already; nothing to do\n");
            return kExitDone;
        }
        // Builds its own object without verified, since a dry run has no read-back to report.
        case bus::IdChangeResult::Kind::DryRun: {
            nlohmann::json object = {{"old_id", result.oldId}, {"new_id", newId}};
            // On the master the key is left out, not reported as false.
            if (!options.onMaster) object["conflict"] = result.taken;
            // Worded as a condition, so the sentence still holds when --force was given. It stays
            // empty when the ID is free.
            const std::string refusal = result.taken ? "and would refuse without --force: ID " +
                                                           std::to_string(newId) + " is taken (" + result.takenBy + ")\n"
                                                     : "";
            return ReportDryRun(context, ChangeRequestFor(context, CM_CMD_SET_ID, &newId), object, refusal);
        }
        // Printed as a result and not through Fail, so a reader gets both IDs along with the
        // message; verified false and the exit code mark the refusal.
        case bus::IdChangeResult::Kind::NotTaken: {
            nlohmann::json object = ResultObject(context, result.oldId, newId, false);
            object["message"] = result.message;
            context.output.Result(LineType::Change, object,
                                  "set-id: " + context.output.Painted(result.message, Output::Tone::Bad) + "\n");
            return kExitRefused;
        }
        // Leaves the switch for the failure exit below. The other cases return, so this kind alone
        // gets there.
        case bus::IdChangeResult::Kind::Failed: break;
    }
    return context.output.Fail(ExitCodeOf(result.outcome), "set-id: " + result.message);
}

}  // namespace tool
