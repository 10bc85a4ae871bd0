// kt47 check and kt47 reset.
#include "module/CommandTable.h"
#include "module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// The result object of an operation that only succeeds or not.
int Report(Context& context, const char* command, const OperationResult& result) {
    if (result.outcome != Outcome::Ok && result.outcome != Outcome::Refused) return FailStep(context, command, result);
    const bool ok = result.outcome == Outcome::Ok;
    nlohmann::json object = {{"channel", context.options.onMaster ? nlohmann::json(nullptr)
                                                                   : nlohmann::json(context.options.channel)},
                             {"id", context.options.onMaster ? nlohmann::json(nullptr)
                                                             : nlohmann::json(context.options.id)},
                             {"ok", ok}};
    if (context.options.onMaster) object["master"] = true;
    if (!ok) object["message"] = result.message;
    context.output.Result(object, std::string(command) + ": " + (ok ? "ok" : result.message) + "\n");
    return ok ? kExitDone : kExitRefused;
}

}  // namespace

int RunCheck(Context& context) {
    return Report(context, "check", Perform(context, [](ControlModule& m) { return m.Check(); }));
}

int RunReset(Context& context) {
    if (context.options.dryRun) {
        nlohmann::json frames = nlohmann::json::array();
        std::string text = "dry run: would send\n";
        if (context.options.onMaster) {
            text = "dry run: the master's port reset sends no frame\n";
        } else {
            const std::vector<std::uint8_t> request =
                RelayRequestFor(*context.module, CM_CMD_RESET, nullptr, 0, protocol::ReplyOf(CM_CMD_RESET));
            frames.push_back(Hex(request.data(), request.size()));
            text += "  " + Hex(request.data(), request.size()) + "\n";
        }
        context.output.Result({{"dry_run", true}, {"frames", frames}}, text);
        return kExitDone;
    }
    return Report(context, "reset", Perform(context, [](ControlModule& m) { return m.Reset(); }));
}

}  // namespace tool
