// kt47 read-byte and kt47 write-byte VALUE.
#include <CLI/CLI.hpp>

#include "kt47/bus/IdList.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// The argument passes through two members: parsing fills typed_, Check turns it into value_, and
// Run uses value_ alone. Run therefore relies on Check having returned "" first; before that
// value_ is still 0.
class WriteByte : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("VALUE", typed_, "the byte to write, 0-255 (decimal or 0x hex)")->required();
    }
    std::string Check(const CommonOptions&) override {
        std::uint64_t value = 0;
        // The range is tested on the 64-bit number, before it is narrowed: 0x7F is kept as 127,
        // while 256 is refused here instead of wrapping to 0 in the cast below.
        if (!bus::ParseNumber(typed_, 0, 255, true, &value)) {
            return NotWhatItTakes("write-byte: VALUE", "a number from 0 to 255", typed_);
        }
        value_ = static_cast<std::uint8_t>(value);
        return "";
    }
    int Run(Context& context) override;

private:
    std::string typed_;
    std::uint8_t value_ = 0;
};

}  // namespace

std::unique_ptr<Command> MakeWriteByte() { return std::make_unique<WriteByte>(); }

int RunReadByte(Context& context) {
    ControlModule& module = Addressed(context);
    // The result carries only the judgement of the exchange. The byte itself is left in the
    // addressed object, so module.byteValue is read only after the answer proved to be
    // AnswerKind::Module.
    const OperationResult read = Perform(context, [](ControlModule& m) { return m.ReadByte(); });
    // A refusal is still an answer, so it gets a result line with a null value and its own exit
    // code, where other failures go to FailStep.
    if (read.answer.kind == AnswerKind::Refused) {
        context.output.Result(LineType::Result, {{"value", nullptr}, {"ok", false}, {"message", read.message}},
                              "read-byte: " + read.message + "\n");
        return kExitRefused;
    }
    if (read.answer.kind != AnswerKind::Module) return FailStep(context, "read-byte", read);
    context.output.Result(LineType::Result, {{"value", module.byteValue}}, std::to_string(module.byteValue) + "\n");
    return kExitDone;
}

int WriteByte::Run(Context& context) {
    // A local copy, because the lambda below can capture a variable by value but not a member by
    // its name.
    const std::uint8_t value = value_;
    // Returns before Perform, so a dry run builds the request and writes nothing to the module.
    if (context.options.dryRun) return ReportDryRun(context, ChangeRequestFor(context, CM_CMD_WRITE_BYTE, &value));
    const OperationResult wrote = Perform(context, [value](ControlModule& m) { return m.WriteByte(value); });
    if (wrote.answer.kind == AnswerKind::Refused) {
        context.output.Result(LineType::Change, {{"value", value}, {"ok", false}, {"message", wrote.message}},
                              "write-byte: " + wrote.message + "\n");
        return kExitRefused;
    }
    // FailChange, not FailStep as in the read: when the reply is lost, the byte may have been
    // written all the same.
    if (wrote.answer.kind != AnswerKind::Module) return FailChange(context, "write-byte", wrote);
    context.output.Result(LineType::Change, {{"value", value}, {"ok", true}}, "write-byte: wrote " + std::to_string(value) + "\n");
    return kExitDone;
}

}  // namespace tool
