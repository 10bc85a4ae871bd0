/*
 * Builds the command frames of a module and judges the replies. Operations that talk to the device
 * go through Command, which fills txBuffer, notes the reply target and the expected length, and
 * hands the frame to the parent's Transfer. A KT47 parent answers through Receive, which checks
 * the piece, stores its data and sets status; Command then reads its result from status. Target
 * and expected length exist once per object, so a second command before the reply would overwrite
 * those of the first. Without a parent, Command reports success and sends nothing.
 */
#include "kt47/module/ControlModule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kt47/module/Checksum.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "kt47/platform/Platform.h"

namespace {
constexpr std::uint32_t kResetSettleMs = 1000;
using protocol::PayloadOf;
using protocol::ReplyOf;
static_assert(PayloadOf(CM_CMD_SET_PARAMS) == sizeof(ModuleParams) && ReplyOf(CM_CMD_GET_PARAMS) == sizeof(ModuleParams),
              "the parameter commands carry one ModuleParams");
}

ControlModule::ControlModule()
    : channel(0),
      id(0),
      status(CM_STATUS_OK),
      byteValue(0),
      errorText{},
      errorKind(ErrorKind::None),
      parent(nullptr),
      txBuffer(new std::uint8_t[kBufferSize]()),
      rxBuffer(new std::uint8_t[kBufferSize]()),
      expectedReplyLength(0),
      replyTarget(nullptr),
      useChecksum(1),
      bufferSize(kBufferSize) {}

ControlModule::~ControlModule() {
    delete[] txBuffer;
    delete[] rxBuffer;
}

// Text longer than errorText is cut, still with its terminating zero. Callers that name no kind
// get Other.
void ControlModule::SetError(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
    errorKind = ErrorKind::Other;
}

void ControlModule::SetError(ErrorKind kind, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
    errorKind = kind;
}

// The switch has no default, so a compiler can warn when a new kind lacks a name; a value outside
// the enum falls through to "unknown".
const char* NameOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None: return "none";
        case ErrorKind::Other: return "other";
        case ErrorKind::Argument: return "argument";
        case ErrorKind::Transfer: return "transfer";
        case ErrorKind::ReplySize: return "reply-size";
        case ErrorKind::ReplyByte: return "reply-byte";
        case ErrorKind::OpenFailed: return "open-failed";
        case ErrorKind::RelaySize: return "relay-size";
        case ErrorKind::NoDevice: return "no-device";
        case ErrorKind::DeviceNotFound: return "device-not-found";
        case ErrorKind::OpenRefused: return "open-refused";
        case ErrorKind::OpenBusy: return "open-busy";
        case ErrorKind::Driver: return "driver";
        case ErrorKind::ShortReply: return "short-reply";
        case ErrorKind::NotOpen: return "not-open";
    }
    return "unknown";
}

// With a checksum, a GET_ID reply must be 3 bytes: data, status, sum. For 05 64 69 the sum 05 + 64
// = 69 (hex) matches, 05 goes to the target and 64 becomes the status.
int ControlModule::Receive(const std::uint8_t* piece, std::uint16_t length) {
    if (length != expectedReplyLength) {
        SetError(ErrorKind::ReplySize, "Rx data size mismatch %d %d\r\n", expectedReplyLength, length);
        // Length 0 has to be tested first: the piece may be null, and the branches below read from
        // it.
        if (length == 0) {
            status = CM_STATUS_NONE;  // nothing arrived, not even a status byte
        } else if (useChecksum) {
            // The status stands before the checksum, hence length - 2; a one-byte piece has only
            // index 0 to read.
            status = piece[length >= 2 ? length - 2 : 0];
        } else {
            status = piece[length - 1];
        }
        // A piece that did not arrive whole confirms nothing, whatever its byte
        // says: the byte where a status would stand may be reply data.
        if (status == CM_STATUS_OK) status = CM_STATUS_NONE;
        return 0;
    }
    std::uint16_t body = length;  // reply data and status byte
    if (useChecksum) {
        // expectedReplyLength starts at 0, so an empty piece before the first command passes the
        // length test above. Without the zero test here, length - 1 would wrap to 65535. A bad sum
        // shows in status only; errorText is not touched.
        if (length == 0 || !checksum::Verify(piece, static_cast<std::uint16_t>(length - 1))) {
            status = CM_STATUS_BAD_CHECKSUM;
            return 0;
        }
        body = static_cast<std::uint16_t>(length - 1);
    }
    if (body == 0) {
        status = CM_STATUS_NONE;
        return 0;
    }
    const std::uint16_t dataLength = static_cast<std::uint16_t>(body - 1);
    // The data is stored before the status is judged, so the target can change even when the
    // command fails.
    if (dataLength > 0 && replyTarget != nullptr) std::memcpy(replyTarget, piece, dataLength);
    status = piece[dataLength];
    return status == CM_STATUS_OK;
}

// The address is set before the command because the parent reads channel and id from this object.
// All three fields stay set when attaching fails. Without a parent the reply remains channelByte,
// so channel 0 succeeds and any other channel ends in "Unexpected return value".
int ControlModule::Attach(ControlModule* parentModule, std::uint8_t channelByte, std::uint8_t moduleId) {
    parent = parentModule;
    channel = channelByte;
    id = moduleId;
    std::uint8_t reply = channelByte;  // what a module without parent "answers"
    if (!Command(CM_CMD_OPEN, nullptr, 0, &reply, ReplyOf(CM_CMD_OPEN), 1)) {
        SetError(ErrorKind::OpenFailed, "Unable to open ID=%d module\r\n", moduleId);
        return 0;
    }
    if (reply != 0) {
        SetError(ErrorKind::ReplyByte, "Unexpected return value\r\n");
        return 0;
    }
    return 1;
}

// Detaches the module and sends nothing.
int ControlModule::Open(std::uint8_t moduleId) {
    parent = nullptr;
    channel = 0;
    id = moduleId;
    return 1;
}

int ControlModule::Close() {
    std::uint8_t reply = 0;  // stays 0, a refusal, unless a reply writes it
    return Command(CM_CMD_CLOSE, nullptr, 0, &reply, ReplyOf(CM_CMD_CLOSE), 1) && reply == 1;
}

// The pause follows a successful Command, which includes the case without a parent; a failed reset
// returns at once.
int ControlModule::Reset() {
    if (!Command(CM_CMD_RESET, nullptr, 0, nullptr, ReplyOf(CM_CMD_RESET), 1)) return 0;
    platform::SleepMilliseconds(kResetSettleMs);
    return 1;
}

// Without a parent this returns 0, as Close does: Command succeeds but reply is never written.
int ControlModule::Check() {
    std::uint8_t reply = 0;  // stays 0, a refusal, unless a reply writes it
    return Command(CM_CMD_CHECK, nullptr, 0, &reply, ReplyOf(CM_CMD_CHECK), 1) && reply == 3;
}

// Only the low byte counts: 0x105 becomes 5, while 511 and -1 both become 255 and are refused. The
// request still travels under the old id, which is replaced only after Command succeeds.
int ControlModule::SetId(std::int32_t newId) {
    const std::uint8_t value = static_cast<std::uint8_t>(newId & 0xFF);
    if (value == CM_MASTER_ID) {
        SetError(ErrorKind::Argument, "ID=255(CM_MASTER_ID) isn't permitted\r\n");
        return 0;
    }
    if (!Command(CM_CMD_SET_ID, &value, PayloadOf(CM_CMD_SET_ID), nullptr, ReplyOf(CM_CMD_SET_ID), 1)) return 0;
    id = value;
    return 1;
}

// The answer is written straight into id, so later frames are addressed with it.
int ControlModule::GetId() { return Command(CM_CMD_GET_ID, nullptr, 0, &id, ReplyOf(CM_CMD_GET_ID), 1); }

int ControlModule::ReadByte() {
    return Command(CM_CMD_READ_BYTE, nullptr, 0, &byteValue, ReplyOf(CM_CMD_READ_BYTE), 1);
}

int ControlModule::WriteByte(std::uint8_t value) {
    return Command(CM_CMD_WRITE_BYTE, &value, PayloadOf(CM_CMD_WRITE_BYTE), nullptr, ReplyOf(CM_CMD_WRITE_BYTE), 1);
}

int ControlModule::SetParams(const ModuleParams* params) {
    return Command(CM_CMD_SET_PARAMS, params->bytes, PayloadOf(CM_CMD_SET_PARAMS), nullptr, ReplyOf(CM_CMD_SET_PARAMS),
                   1);
}

int ControlModule::GetParams(ModuleParams* params) {
    return Command(CM_CMD_GET_PARAMS, nullptr, 0, params->bytes, ReplyOf(CM_CMD_GET_PARAMS), 1);
}

// SET_PARAMS with a checksum makes a frame of 1 + 12 + 1 = 14 bytes and expects 0 + 1 + 1 = 2
// back. The payload is copied, but target is kept as a pointer and must live until the piece
// arrives.
int ControlModule::Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                           std::uint16_t replyLength, int sendNow) {
    if (parent == nullptr) return 1;
    const unsigned frameSize = 1u + payloadLength + (useChecksum ? 1u : 0u);
    if (frameSize > bufferSize) {
        SetError(ErrorKind::Argument, "Command %d payload of %d bytes exceeds the %d-byte request buffer\r\n", code, payloadLength,
                 bufferSize);
        return 0;
    }
    replyTarget = target;
    txBuffer[0] = code;
    if (payloadLength > 0) std::memcpy(txBuffer + 1, payload, payloadLength);
    std::uint16_t frameLength = static_cast<std::uint16_t>(payloadLength + 1);
    std::uint16_t expectedLength = static_cast<std::uint16_t>(replyLength + 1);
    if (useChecksum) {
        checksum::Write(txBuffer, frameLength);
        ++frameLength;
        ++expectedLength;
    }
    expectedReplyLength = expectedLength;
    // This replaces any text that Receive left here while the parent dropped its queue.
    if (!parent->Transfer(this, txBuffer, frameLength, expectedLength, sendNow)) {
        SetError(ErrorKind::Transfer, "ParentModule transfer error!\r\n");
        return 0;
    }
    // A successful Transfer does not mean that this module's own piece was good; Receive recorded
    // that in status.
    return status == CM_STATUS_OK;
}

// The default takes the frame, relays nothing and calls no Receive, so the child's status stays as
// it was.
int ControlModule::Transfer(ControlModule*, std::uint8_t*, std::uint16_t, std::uint16_t, int) { return 1; }
