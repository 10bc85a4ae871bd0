// kt47 get-id: the addressed module's ID.
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

// Runs one GetId on the addressed module through Perform and turns the judged answer into one of
// three ends: a refusal printed as a result with a null id, any other failure handed to FailStep,
// or the ID printed alone on its line.
int RunGetId(Context& context) {
    ControlModule& module = Addressed(context);
    const OperationResult read = Perform(context, [](ControlModule& m) { return m.GetId(); });
    // A refusal is still an answer, so it goes out as a result with ok false and its own exit
    // code, not as an error.
    if (read.answer.kind == AnswerKind::Refused) {
        context.output.Result(LineType::Result, {{"channel", context.options.onMaster ? nlohmann::json(nullptr)
                                                                     : nlohmann::json(context.options.channel)},
                               {"id", nullptr},
                               {"ok", false},
                               {"status", module.status}, {"message", read.message}},
                              "get-id: " + read.message + "\n");
        return kExitRefused;
    }
    if (read.answer.kind != AnswerKind::Module) return FailStep(context, "get-id", read);
    nlohmann::json object = {{"channel", context.options.onMaster ? nlohmann::json(nullptr)
                                                                   : nlohmann::json(context.options.channel)},
                             {"id", module.id}};
    if (context.options.onMaster) object["master"] = true;
    context.output.Result(LineType::Result, object, std::to_string(module.id) + "\n");
    return kExitDone;
}

}  // namespace tool
