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

// What a relay reply must hold, judged from the bytes of it that have arrived.
struct Promise {
    // Bytes up to and with the master's status byte: each record whose header
    // has arrived with its stated piece, each one not yet seen with an empty
    // piece (the least it can hold).
    std::uint32_t length;
    // The request parsed and every piece seen is empty or as long as its
    // record asked: the reply has the shape of an honest one.
    bool plain;
};

Promise PromiseOf(const std::uint8_t* request, std::uint16_t requestLength, const std::uint8_t* reply,
                  std::uint32_t arrived) {
    Promise promise{0, requestLength >= protocol::kRelayCountLength};
    if (!promise.plain) return promise;
    const int records = request[0];
    std::uint32_t at = protocol::kRelayCountLength;  // in the request
    std::uint32_t offset = 0;                        // in the reply
    for (int i = 0; i < records; ++i) {
        if (at + kRelayRecordHeader > requestLength) return Promise{0, false};
        const std::uint16_t asked = wire::GetLe16(request + at + protocol::kRelayRecordReplyLengthOffset);
        at += kRelayRecordHeader + wire::GetLe16(request + at + protocol::kRelayRecordFrameLengthOffset);
        std::uint16_t piece = 0;
        if (offset + kRelayReplyHeader <= arrived) {
            piece = wire::GetLe16(reply + offset + protocol::kRelayReplyPieceLengthOffset);
            promise.plain = promise.plain && (piece == 0 || piece == asked);
        }
        offset += kRelayReplyHeader + piece;
    }
    promise.length = offset + protocol::kStatusLength;
    return promise;
}

}  // namespace

FT_STATUS KT47::ReadRelayReply(const std::uint8_t* request, std::uint16_t requestLength, DWORD required,
                               DWORD* received) {
    // Every read asks only for bytes that must come, so that it waits out its
    // timeout only when they do not: first the least the reply can hold, then
    // what the record headers that came with it promise, until the headers
    // promise no more. A reply of another shape (a piece of a length its
    // record did not ask for, a header stating more than the request allows,
    // a last byte that is no 0x64) is read on to the full length, as one read
    // of it would: what arrives within the timeout is judged as a whole.
    DWORD got = 0;
    bool readingRest = false;
    for (;;) {
        DWORD want = required;
        if (!readingRest) {
            const Promise promise = PromiseOf(request, requestLength, rxBuffer, got);
            if (promise.plain && promise.length < required) want = promise.length;
            if (want <= got) {
                if (rxBuffer[got - 1] == CM_STATUS_OK) break;
                want = required;
            }
            readingRest = want == required;
        }
        if (want <= got) break;
        const DWORD asked = want - got;
        DWORD moved = 0;
        const FT_STATUS result = FT_Read(handle, rxBuffer + got, asked, &moved);
        if (result != FT_OK) {
            *received = got;
            return result;
        }
        if (moved > asked) {
            // A driver not to be trusted: no byte of it is taken for a reply.
            *received = required + 1;
            return FT_OK;
        }
        got += moved;
        if (moved < asked || readingRest) break;  // the timeout passed, or the last read was for all the rest
    }
    *received = got;
    return FT_OK;
}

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
