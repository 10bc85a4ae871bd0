// The relay half of KT47: child frames become records of one relay request
// (code 8); the relay reply is cut into one piece per queued child. The
// layout stands in module/CommandTable.h.
#include <cstring>

#include "kt47/master/KT47.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "kt47/module/Wire.h"

namespace {
using protocol::kRelayRecordHeader;
using protocol::kRelayReplyHeader;
static_assert(protocol::kRelayLimit == KT47::kBufferSize, "the relay buffers hold a whole request and reply");
}  // namespace

int KT47::Transfer(ControlModule* module, std::uint8_t* frame, std::uint16_t frameLength,
                   std::uint16_t expectedLength, int sendNow) {
    pendingModules[pendingCount] = module;
    if (relayLength == 0) {
        relayLength = protocol::kRelayCountLength;  // the record count at offset 0
        relayReplyLength = 0;
    }
    if (protocol::kCodeLength + relayLength + kRelayRecordHeader + frameLength > protocol::kRelayLimit) {
        SetError(ErrorKind::RelaySize, "TX size exceeded by ID %d module", module->id);
        return 0;
    }
    if (relayReplyLength + expectedLength + kRelayReplyHeader + protocol::kStatusLength > protocol::kRelayLimit) {
        SetError(ErrorKind::RelaySize, "RX size size exceeded by ID %d module", module->id);
        return 0;
    }
    std::uint8_t* record = relayRequest + relayLength;
    record[0] = module->channel;
    record[1] = module->id;
    wire::PutLe16(record + protocol::kRelayRecordFrameLengthOffset, frameLength);
    wire::PutLe16(record + protocol::kRelayRecordReplyLengthOffset, expectedLength);
    std::memcpy(record + kRelayRecordHeader, frame, frameLength);
    relayLength += kRelayRecordHeader + frameLength;
    relayReplyLength += kRelayReplyHeader + expectedLength;
    ++pendingCount;
    if (!sendNow) return 1;

    relayRequest[0] = pendingCount;
    if (!Command(CM_CMD_RELAY, relayRequest, static_cast<std::uint16_t>(relayLength), relayReply,
                 static_cast<std::uint16_t>(relayReplyLength), 1)) {
        // Nothing of the exchange can be trusted: no record is sent again, and
        // every queued module learns that its command came to nothing.
        replyAccountedFor = false;
        DropQueue();
        return 0;
    }
    replyAccountedFor = true;
    HandOutPieces();
    EmptyQueue();
    return 1;
}

void KT47::EmptyQueue() {
    pendingCount = 0;
    relayLength = 0;
    relayReplyLength = 0;
}

void KT47::DropQueue() {
    // Emptied first, so that a module reacting to its piece finds no stale queue.
    const std::uint8_t queued = pendingCount;
    EmptyQueue();
    for (int i = 0; i < queued; ++i) pendingModules[i]->Receive(nullptr, 0);
}

void KT47::HandOutPieces() {
    // The reply records are the bytes that arrived before the master's status byte.
    const int available = receivedLength > 0 ? receivedLength - 1 : 0;
    int offset = 0;
    for (int i = 0; i < pendingCount; ++i) {
        ControlModule* module = pendingModules[i];
        if (offset + kRelayReplyHeader <= available) {
            const std::uint16_t pieceLength =
                wire::GetLe16(relayReply + offset + protocol::kRelayReplyPieceLengthOffset);
            if (offset + kRelayReplyHeader + pieceLength <= available) {
                module->Receive(relayReply + offset + kRelayReplyHeader, pieceLength);
                offset += kRelayReplyHeader + pieceLength;
                continue;
            }
        }
        // This child's piece is missing or runs past what arrived, and so does
        // every later one: each of them gets an empty piece and fails.
        module->Receive(nullptr, 0);
        offset = available;
        replyAccountedFor = false;
    }
    // Bytes left over before the master's status byte: some record stated a
    // length that is not its own, so no piece of this reply can be trusted
    // to be what it claims, and the rest of it may still be on its way.
    if (offset != available) replyAccountedFor = false;
    if (!replyAccountedFor) inputStale = true;
}
