/*
 * Produces the bytes a master sends back for one received frame. Exchange collects the faults in
 * force and calls Answer, which runs the command on the master's own state or hands a relay
 * request to Relay; Relay then passes each record's frame to the children that ChildrenAt finds.
 * Faults act at the level they concern: checksum and stated length in Relay, final status in
 * Answer, silence, echo and cutting in Exchange. nowMs has to be set before an exchange, since it
 * decides which children are present.
 */
#include "sim/MasterUnit.h"

#include <cstdint>

#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "kt47/module/Wire.h"
#include "sim/ModuleCommand.h"

namespace sim {

namespace {

void AppendLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    std::uint8_t bytes[2];
    wire::PutLe16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

}  // namespace

// The pointers lead into the children vector, so they hold only until that vector is resized. For
// CM_MASTER_ID the channel is ignored.
std::vector<ChildUnit*> MasterUnit::ChildrenAt(std::uint8_t channel, std::uint8_t childId) {
    std::vector<ChildUnit*> reached;
    if (childId == CM_MASTER_ID) {
        std::vector<ChildUnit*> present;
        for (ChildUnit& child : children) {
            if (child.PresentAt(nowMs)) present.push_back(&child);
        }
        // A lone child is reached whether or not its broadcast flag is set.
        if (present.size() == 1) return present;
        for (ChildUnit* child : present) {
            if (child->broadcast) reached.push_back(child);
        }
        return reached;
    }
    for (ChildUnit& child : children) {
        if (child.PresentAt(nowMs) && child.channel == channel && child.id == childId) reached.push_back(&child);
    }
    return reached;
}

std::vector<std::uint8_t> MasterUnit::Answer(const std::uint8_t* frame, std::size_t length,
                                             const AnswerFaults& answerFaults) {
    if (length == 0) return {};
    std::vector<std::uint8_t> reply;
    if (frame[0] == CM_CMD_RELAY) {
        reply = Relay(frame + 1, length - 1, answerFaults);
    } else {
        ModuleState state{id, byteValue, params};
        reply = ExecuteModuleCommand(state, frame[0], frame + 1, length - 1);
        id = state.id;
        byteValue = state.byteValue;
        params = state.params;
    }
    // The reply is empty when Relay stays silent about a missing child, and then there is no last
    // byte to replace.
    if (answerFaults.wrongStatus && !reply.empty()) reply.back() = answerFaults.status;
    return reply;
}

std::vector<std::uint8_t> MasterUnit::Exchange(const std::uint8_t* frame, std::size_t length, std::uint32_t exchange) {
    AnswerFaults answerFaults;
    bool silent = false, echo = false;
    // The largest size stands for no cut, as no answer can be longer.
    std::size_t cutAfter = SIZE_MAX;
    // Several faults can be in force at once; of two that set the same value, the later in the
    // list wins.
    for (const Fault& fault : faults) {
        if (!fault.AppliesTo(exchange)) continue;
        switch (fault.kind) {
            case FaultKind::Silent: silent = true; break;
            case FaultKind::Echo: echo = true; break;
            case FaultKind::CutReply: cutAfter = fault.value; break;
            case FaultKind::WrongStatus:
                answerFaults.wrongStatus = true;
                answerFaults.status = static_cast<std::uint8_t>(fault.value);
                break;
            case FaultKind::BadChecksum: answerFaults.badChecksum = true; break;
            case FaultKind::LyingLength:
                answerFaults.lyingLength = true;
                answerFaults.statedLength = static_cast<std::uint16_t>(fault.value);
                break;
            default: break;  // driver faults belong to the D2XX face
        }
    }
    // The master carries the command out even when its answer is lost.
    std::vector<std::uint8_t> answer = Answer(frame, length, answerFaults);
    // Silence wins over the other two, and the cut comes last so that it shortens an echo too: a
    // 10-byte frame echoed with a cut after 3 comes back as 3 bytes.
    if (silent) return {};
    if (echo) answer.assign(frame, frame + length);
    if (answer.size() > cutAfter) answer.resize(cutAfter);
    return answer;
}

std::vector<std::uint8_t> MasterUnit::Relay(const std::uint8_t* request, std::size_t length,
                                            const AnswerFaults& answerFaults) {
    std::vector<std::uint8_t> reply;
    // A request the master cannot parse ends its answer with a refusal.
    auto refuse = [&reply] {
        // Pieces of records already handled stay in the reply, ahead of the refusal.
        reply.push_back(kStatusRefused);
        return reply;
    };
    if (length < 1) return refuse();
    const std::size_t records = request[0];
    std::size_t pos = 1;
    for (std::size_t r = 0; r < records; ++r) {
        // pos never passes length, because each advance is checked against what is left first;
        // that keeps this unsigned subtraction from wrapping.
        if (length - pos < protocol::kRelayRecordHeader) return refuse();
        const std::uint8_t channel = request[pos];
        const std::uint8_t childId = request[pos + 1];
        const std::uint16_t frameLength = wire::GetLe16(request + pos + protocol::kRelayRecordFrameLengthOffset);
        pos += protocol::kRelayRecordHeader;  // the expected piece length is the host's business
        if (length - pos < frameLength) return refuse();

        // Children sharing an ID all take the command and answer at once: their
        // pieces collide on the line (each byte the OR of theirs, the checksum
        // broken).
        std::vector<std::uint8_t> piece;
        const std::vector<ChildUnit*> reached = ChildrenAt(channel, childId);
        // This drops the whole answer, including pieces of earlier records, although the children
        // of those records have already carried out their commands.
        if (reached.empty() && silentWhenChildMissing) return {};
        for (ChildUnit* child : reached) {
            const std::vector<std::uint8_t> own = child->Answer(request + pos, frameLength);
            // The piece grows to the longest answer, and shorter ones count as zeros beyond their
            // end. Bytes 0C and 03 at the same place give 0F.
            if (own.size() > piece.size()) piece.resize(own.size(), 0);
            for (std::size_t i = 0; i < own.size(); ++i) piece[i] = static_cast<std::uint8_t>(piece[i] | own[i]);
        }
        // Two identical answers would OR to themselves and keep a valid checksum, so the last byte
        // is inverted to make the collision show.
        if (reached.size() > 1 && !piece.empty()) piece.back() = static_cast<std::uint8_t>(~piece.back());
        pos += frameLength;
        // XOR with a value other than zero changes the byte whatever it was, so a correct checksum
        // always becomes a wrong one.
        if (answerFaults.badChecksum && !piece.empty()) piece.back() = static_cast<std::uint8_t>(piece.back() ^ 0x5A);

        // The two bytes the host does not read: this master echoes the address.
        reply.push_back(channel);
        reply.push_back(childId);
        // Only the stated length of the first record is altered; its piece is still sent whole.
        const bool lies = answerFaults.lyingLength && r == 0;
        // A record that reached no child still gets its entry, with length 0 and no piece, so the
        // entries stay in step with the request.
        AppendLe16(reply, lies ? answerFaults.statedLength : static_cast<std::uint16_t>(piece.size()));
        reply.insert(reply.end(), piece.begin(), piece.end());
    }
    // This status is the master's own: it is OK even when a child's piece carries a refusal.
    reply.push_back(CM_STATUS_OK);
    return reply;
}

}  // namespace sim
