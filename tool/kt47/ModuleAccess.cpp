// What the commands that talk to a module share.
#include <cstring>
#include <string>

#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "kt47/bus/IdChange.h"
#include "tool/kt47/Command.h"
#include "tool/kt47/Hints.h"
#include "tool/kt47/StopSignal.h"

namespace tool {

// A stop counts from either source: one already noted for the process, or one the caller's hook
// reports when asked. The hook is tested before it is called because RunHooks may leave it unset.
bool StopWanted(const RunHooks& hooks) { return StopNoted() || (hooks.stopAsked && hooks.stopAsked()); }

std::string TargetName(const Context& context) {
    return bus::TargetNameOf(context.options.onMaster, context.options.channel, context.options.id);
}

namespace {

// Gets the relay request for one module command by queueing a real record on a scratch master and
// copying out what was queued, so a dry run shows the library's own encoding and no second copy of
// the format has to be kept in step.
std::vector<std::uint8_t> RelayRequestFor(const ControlModule& module, std::uint8_t code, const void* payload,
                                          std::uint16_t payloadLength, std::uint16_t replyLength) {
    // A master object that is never opened: the record is only queued, so
    // nothing reaches the driver, and its bytes are the ones a send would carry.
    KT47 scratch;
    ControlModule record;
    // The record queues itself on its parent, so the scratch master and the module's address must
    // both be in place before Command is called.
    record.parent = &scratch;
    record.channel = module.channel;
    record.id = module.id;
    std::uint8_t unused[16];
    record.Command(code, payload, payloadLength, unused, replyLength, 0);
    // The first byte of the relay bytes carries the number of records queued. It has to be filled
    // in before the copy below.
    scratch.relayRequest[0] = scratch.pendingCount;
    // A length outside 1 to kBufferSize - 1 counts as 0, so the copy stays inside the relay buffer
    // and the request is then the relay code alone.
    const std::size_t length = scratch.relayLength > 0 && scratch.relayLength < KT47::kBufferSize
                                   ? static_cast<std::size_t>(scratch.relayLength)
                                   : 0;
    std::vector<std::uint8_t> request(protocol::kCodeLength + length);
    request[0] = CM_CMD_RELAY;
    std::memcpy(request.data() + protocol::kCodeLength, scratch.relayRequest, length);
    scratch.pendingCount = 0;  // nothing of it is ever handed a piece
    return request;
}

}  // namespace

// Gives the bytes a change would send: code and payload for the master itself, or the same wrapped
// in a relay for a module. The payload length comes from the protocol table, so payload must point
// to at least that many bytes. context.module is used only when the target is not the master.
std::vector<std::uint8_t> ChangeRequestFor(const Context& context, std::uint8_t code, const void* payload) {
    const std::uint16_t payloadLength = protocol::PayloadOf(code);
    if (!context.options.onMaster) {
        return RelayRequestFor(*context.module, code, payload, payloadLength, protocol::ReplyOf(code));
    }
    std::vector<std::uint8_t> request(protocol::kCodeLength + payloadLength);
    request[0] = code;
    // A code without a payload skips the copy, so payload may be null on this path.
    if (payloadLength > 0) std::memcpy(request.data() + protocol::kCodeLength, payload, payloadLength);
    return request;
}

// Reports the request as hex and counts as done. object is taken by value because the dry-run keys
// are added to it, and frames is a list even though it holds one request.
int ReportDryRun(const Context& context, const std::vector<std::uint8_t>& request, nlohmann::json object,
                 const std::string& textAfter) {
    const std::string hex = Hex(request.data(), request.size());
    object["dry_run"] = true;
    object["frames"] = {hex};
    context.output.Result(LineType::Change, object, "dry run: would send\n  " + hex + "\n" + textAfter);
    return kExitDone;
}

}  // namespace tool

namespace tool {

namespace {

std::string HintFor(const Context& context, const OperationResult& result) {
    return HintForModule(result.answer, context.options.channel, context.options.id, context.options.onMaster);
}

}  // namespace

// The answer's kind decides the exit code, while the answer and the address together decide the
// hint.
int FailStep(Context& context, const std::string& step, const OperationResult& result) {
    return context.output.Fail(ExitCodeOf(result.answer.kind),
                               step + " on " + TargetName(context) + " failed: " + result.message,
                               HintFor(context, result));
}

// For a step that changes something. When the kind of failure leaves open whether the change took
// effect, the message says so; otherwise it reads as in FailStep. The exit code and the hint are
// the same either way.
int FailChange(Context& context, const std::string& step, const OperationResult& result) {
    if (!bus::ChangeLeftUnknown(result.answer.kind)) return FailStep(context, step, result);
    return context.output.Fail(ExitCodeOf(result.answer.kind), step + " on " + TargetName(context) +
                                                              " failed, so whether it took is unknown: " +
                                                              result.message,
                               HintFor(context, result));
}

}  // namespace tool
