// The relay reply walk with any reply bytes and any received count. Input: the
// number of children (1 to 4) and each one's reply length, the read's flag
// byte, the most bytes that arrive (LE16), then the bytes the device has.
//
// Each child asks for GET_PARAMS with its reply length; all but the last only
// queue, the last sends the queue. Every child is judged the way its caller
// judges it, by its status after the exchange (the last one also by its
// Command's result), against the piece that the arrived bytes give it.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oracle::Require;
    FuzzInput input(data, size);
    const int children = 1 + input.Byte() % 4;
    std::vector<std::uint16_t> replyLengths;
    for (int i = 0; i < children; ++i) replyLengths.push_back(input.Byte() % 24);
    const scripted_d2xx::ReadScript read = input.ScriptNextRead();
    scripted_d2xx::WriteStatuses().clear();
    scripted_d2xx::Writes().clear();
    scripted_d2xx::RecordWrites(true);

    KT47 master;
    if (!master.Open(CM_MASTER_ID)) std::abort();
    ControlModule modules[4];
    std::vector<std::vector<std::uint8_t>> targets;
    oracle::Bytes request{oracle::kRelay, static_cast<std::uint8_t>(children)};
    std::size_t required = 1;  // the master's status byte
    for (int i = 0; i < children; ++i) {
        modules[i].parent = &master;
        modules[i].id = static_cast<std::uint8_t>(10 + i);
        targets.emplace_back(replyLengths[i], oracle::kTargetPoison);  // exactly the reply data each asks for
        const std::uint16_t expected = static_cast<std::uint16_t>(replyLengths[i] + 2);
        oracle::AppendRecord(request, 0, modules[i].id, oracle::ModuleFrame(CM_CMD_GET_PARAMS, {}, true), expected);
        required += 4 + expected;
    }
    int lastResult = 0;
    for (int i = 0; i < children; ++i) {
        const bool last = i == children - 1;
        const int result = modules[i].Command(CM_CMD_GET_PARAMS, nullptr, 0,
                                              targets[i].empty() ? nullptr : targets[i].data(), replyLengths[i],
                                              last ? 1 : 0);
        if (last) lastResult = result;
    }

    const std::vector<oracle::Bytes>& writes = scripted_d2xx::Writes();
    Require(writes.size() == 1 && writes[0] == request, "the relay request on the wire is not the queued records");
    Require(master.pendingCount == 0 && master.relayLength == 0 && master.relayReplyLength == 0,
            "the queue is not empty after its exchange");

    // What the reads took (a reply is read in steps, and no further than its
    // record headers promise), and whether the master's exchange takes it: a
    // complete read whatever its last byte, a short one only when it ends in 0x64.
    const std::size_t arrived = scripted_d2xx::AnswerDrawn();
    Require(arrived <= std::min<std::size_t>({read.count, read.bytes.size(), required}),
            "the reads took more bytes than arrived or than the reply can hold");
    const bool accepted = read.status == 0 && (arrived == required || (arrived > 0 && read.bytes[arrived - 1] == 0x64));
    const std::vector<std::optional<oracle::Bytes>> pieces =
        accepted ? oracle::WalkRelayReply(read.bytes.data(), arrived - 1, children)
                 : std::vector<std::optional<oracle::Bytes>>(children);
    for (int i = 0; i < children; ++i) {
        oracle::JudgeChild(modules[i].status, pieces[i], replyLengths[i] + 2u, true, targets[i].data(),
                           targets[i].size());
    }
    Require(lastResult == (modules[children - 1].status == CM_STATUS_OK),
            "the sending child's Command result is not what its status says");
    return 0;
}
