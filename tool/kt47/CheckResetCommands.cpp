// kt47 check and kt47 reset.
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// The result object of an operation that only succeeds or not.
int Report(Context& context, const char* command, LineType type, const OperationResult& result,
           bool changes = false) {
    // Only a module's answer or a refusal yields the result object below. Any other kind leaves
    // here, and changes picks the wording: with true, a lost or damaged reply is told as an
    // unknown outcome.
    if (result.answer.kind != AnswerKind::Module && result.answer.kind != AnswerKind::Refused) {
        return changes ? FailChange(context, command, result) : FailStep(context, command, result);
    }
    const bool ok = result.answer.kind == AnswerKind::Module;
    // With --master the channel and the ID address nothing, so both are null and "master" is
    // added: a good check prints channel null, id null, ok true, master true. Both branches are
    // wrapped in nlohmann::json because the conditional operator needs one common type.
    nlohmann::json object = {{"channel", context.options.onMaster ? nlohmann::json(nullptr)
                                                                   : nlohmann::json(context.options.channel)},
                             {"id", context.options.onMaster ? nlohmann::json(nullptr)
                                                             : nlohmann::json(context.options.id)},
                             {"ok", ok}};
    if (context.options.onMaster) object["master"] = true;
    if (!ok) object["message"] = result.message;
    context.output.Result(type, object,
                          std::string(command) + ": " +
                              context.output.Painted(ok ? "ok" : result.message, ok ? Output::Tone::Good : Output::Tone::Bad) +
                              "\n");
    // A refusal ends with kExitRefused although its result line was printed, so a script can tell
    // it from success without reading the output.
    return ok ? kExitDone : kExitRefused;
}

}  // namespace

// Leaves changes at false, since a check whose reply is lost has altered nothing that needs a
// warning.
int RunCheck(Context& context) {
    return Report(context, "check", LineType::Check, Perform(context, [](ControlModule& m) { return m.Check(); }));
}

int RunReset(Context& context) {
    if (context.options.dryRun) {
        // Only a module's reset has a request to show. With --master the branch below reports an
        // empty frames array, so that a reader of the JSON finds the same key in both cases.
        if (!context.options.onMaster) return ReportDryRun(context, ChangeRequestFor(context, CM_CMD_RESET, nullptr));
        context.output.Result(LineType::Change, {{"dry_run", true}, {"frames", nlohmann::json::array()}},
                              "dry run: the master's port reset sends no frame\n");
        return kExitDone;
    }
    // A module's RESET whose reply is lost may have been done; the master's
    // port reset is no exchange.
    return Report(context, "reset", LineType::Change, Perform(context, [](ControlModule& m) { return m.Reset(); }),
                  !context.options.onMaster);
}

}  // namespace tool
