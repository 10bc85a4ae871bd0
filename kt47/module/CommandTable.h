// The commands of the module protocol as data: each code's name and the sizes
// of what its frame carries, and the layout of the relay that carries child
// frames. The library, the simulator, the frame decoder and the tools read
// these facts from here.
#pragma once

#include <cstdint>

#include "kt47/module/Protocol.h"

namespace protocol {

// The length of a relay request or reply: it follows from its records.
constexpr int kVariable = -1;

struct CommandInfo {
    std::uint8_t code;
    const char* name;   // the code's constant without CM_CMD_: "GET_ID"
    int payloadLength;  // bytes after the code (kVariable for the relay)
    int replyLength;    // reply data before the status byte (kVariable for the relay)
};

constexpr CommandInfo kCommands[] = {
    {CM_CMD_OPEN, "OPEN", 0, 1},
    {CM_CMD_CLOSE, "CLOSE", 0, 1},
    {CM_CMD_RESET, "RESET", 0, 0},
    {CM_CMD_CHECK, "CHECK", 0, 1},
    {CM_CMD_SET_ID, "SET_ID", 1, 0},
    {CM_CMD_GET_ID, "GET_ID", 0, 1},
    {CM_CMD_READ_BYTE, "READ_BYTE", 0, 1},
    {CM_CMD_WRITE_BYTE, "WRITE_BYTE", 1, 0},
    {CM_CMD_RELAY, "RELAY", kVariable, kVariable},
    {CM_CMD_SET_PARAMS, "SET_PARAMS", 12, 0},
    {CM_CMD_GET_PARAMS, "GET_PARAMS", 0, 12},
};
constexpr int kCommandCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

// The table's entry for a code, or null for a code the protocol does not have.
constexpr const CommandInfo* FindCommand(std::uint8_t code) {
    return code < kCommandCount ? &kCommands[code] : nullptr;
}

// Sizes of a fixed-size command, for the operations that send it.
constexpr std::uint16_t PayloadOf(std::uint8_t code) { return static_cast<std::uint16_t>(kCommands[code].payloadLength); }
constexpr std::uint16_t ReplyOf(std::uint8_t code) { return static_cast<std::uint16_t>(kCommands[code].replyLength); }

// Relay request, after the code byte 8: a record count, then per record
//   channel, id, L (LE16), R (LE16), frame[L]
// Relay reply: per record
//   2 bytes the host does not read, P (LE16), piece[P]
// then the master's status byte.
constexpr int kRelayCountLength = 1;
constexpr int kRelayRecordHeader = 6;
constexpr int kRelayRecordFrameLengthOffset = 2;
constexpr int kRelayRecordReplyLengthOffset = 4;
constexpr int kRelayReplyHeader = 4;
constexpr int kRelayReplyPieceLengthOffset = 2;
// A relay request on the wire, code byte included, and the reply records
// with the master's status byte, are each at most this long.
constexpr int kRelayLimit = 256;

// The sizes of a module frame around its payload and reply data (with the
// checksum that child frames carry and direct frames do not).
constexpr int kCodeLength = 1;
constexpr int kStatusLength = 1;
constexpr int kChecksumLength = 1;

}  // namespace protocol

// Each entry stands at the index of its code.
static_assert([] {
    for (int i = 0; i < protocol::kCommandCount; ++i) {
        if (protocol::kCommands[i].code != i) return false;
    }
    return true;
}(), "kCommands is indexed by code");
