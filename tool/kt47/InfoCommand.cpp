// kt47 info: the opened master.
#include <cstdio>

#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

// Reads the master's own ID to see that it answers, then reports how it was chosen and the
// settings it runs with, as JSON and as aligned text. If that read fails, nothing else is
// reported. The other figures come from the opened record, the master's fields and the options.
int RunInfo(Context& context) {
    KT47& master = context.master;
    // Must stand before GetId, so that an error left from earlier is not taken for one of this
    // read.
    master.ForgetError();
    const OperationResult read = bus::JudgeMaster(master.GetId(), master);
    if (read.answer.kind != AnswerKind::Module) {
        // A refusal here is told as a communication failure; the other kinds keep their own exit
        // code.
        return context.output.Fail(ExitCodeOf(read.answer.kind) == kExitRefused ? kExitCommunication
                                                                           : ExitCodeOf(read.answer.kind),
                                   "info: reading the master's ID failed: " + read.message);
    }
    const OpenedMaster& opened = context.opened;
    // A negative index means there is none: null here, a dash in the text.
    nlohmann::json object = {{"chosen_by", opened.chosenBy},
                             {"index", opened.index >= 0 ? nlohmann::json(opened.index) : nlohmann::json(nullptr)},
                             {"serial", opened.serial},
                             {"location", opened.locationId},
                             {"master_id", master.id},
                             {"timeout_ms", master.timeoutMs},
                             {"latency_ms", master.latencyMs},
                             {"latency_asked_ms", context.options.choice.latencyMs},
                             {"latency_taken", opened.latencyTaken}};
    char text[512];
    // The c_str() pointers belong to temporaries that live until this statement ends; keeping one
    // in a variable for later use would leave it dangling.
    std::snprintf(text, sizeof text,
                  "chosen by:  %s\nindex:      %s\nserial:     %s\nlocation:   0x%08X\nmaster ID:  %d\n"
                  "timeouts:   %u ms\nlatency:    %u ms%s\n",
                  opened.chosenBy.c_str(), opened.index >= 0 ? std::to_string(opened.index).c_str() : "-",
                  opened.serial.empty() ? "(blank)" : Printable(opened.serial).c_str(), static_cast<unsigned>(opened.locationId),
                  master.id, static_cast<unsigned>(master.timeoutMs), master.latencyMs,
                  opened.latencyTaken ? ""
                                      : (" (asked for " + std::to_string(context.options.choice.latencyMs) +
                                         " ms; the driver did not take it)")
                                            .c_str());
    context.output.Result(LineType::Result, object, text);
    return kExitDone;
}

}  // namespace tool
