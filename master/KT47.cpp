#include "master/KT47.h"

#include <cmath>
#include <cstring>

#include "module/CommandTable.h"
#include "module/Protocol.h"
#include "module/Sleep.h"

namespace {
constexpr std::uint32_t kResetTimeoutMs = 5000;
constexpr std::uint32_t kResetSettleMs = 300;
constexpr std::uint16_t kMaxDirectLength = KT47::kBufferSize - 1;
}  // namespace

KT47::KT47()
    : pendingCount(0),
      handle(nullptr),
      ftStatus(FT_OK),
      relayRequest{},
      relayReply{},
      relayLength(0),
      relayReplyLength(0),
      pendingModules{},
      timeoutMs(kDefaultTimeoutMs),
      receivedLength(0) {
    delete[] txBuffer;
    delete[] rxBuffer;
    txBuffer = new std::uint8_t[kBufferSize]();
    rxBuffer = new std::uint8_t[kBufferSize]();
    bufferSize = kBufferSize;
}

KT47::~KT47() {
    if (handle != nullptr) {
        FT_Close(handle);
        handle = nullptr;
    }
}

int KT47::Open(std::uint8_t moduleId) {
    DropQueue();  // records queued for another link never go out on this one
    DWORD count = 0;
    FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    if (count == 0) {
        SetError("No FT device found\r\n");
        return 0;
    }
    for (DWORD index = 0; index < count; ++index) {
        if (FT_Open(static_cast<int>(index), &handle) == FT_OK) {
            SetTimeoutsOrNote(timeoutMs);  // a failure is noted; the device is not given up for it
            // Through the virtual table, so that GetId runs over the direct exchange.
            if (moduleId == CM_MASTER_ID || (GetId() && id == moduleId)) {
                FT_SetLatencyTimer(handle, 0);
                return 1;
            }
        }
        FT_Close(handle);
        handle = nullptr;
    }
    SetError("Target ID device not found\r\n");
    return 0;
}

int KT47::Close() {
    DropQueue();
    FT_Close(handle);
    handle = nullptr;
    return 1;
}

void KT47::SetTimeoutsOrNote(std::uint32_t ms) {
    ftStatus = FT_SetTimeouts(handle, ms, ms);
    if (ftStatus != FT_OK) {
        SetError("FT_SetTimeouts failed\n");
    } else {
        timeoutMs = ms;
    }
}

int KT47::Reset() {
    const std::uint32_t remembered = timeoutMs;
    SetTimeoutsOrNote(kResetTimeoutMs);
    ftStatus = FT_ResetPort(handle);
    if (ftStatus != FT_OK) {
        SetError("FT_ResetPort failed\n");
        return 0;
    }
    platform::SleepMilliseconds(kResetSettleMs);
    SetTimeoutsOrNote(remembered);
    return ftStatus == FT_OK;
}

int KT47::SetParams(const ModuleParams* params) {
    if (!Command(CM_CMD_SET_PARAMS, params->bytes, protocol::PayloadOf(CM_CMD_SET_PARAMS), nullptr,
                 protocol::ReplyOf(CM_CMD_SET_PARAMS), 1)) {
        return 0;
    }
    // The duration plus a second of margin, in double precision, truncated
    // toward zero; the low 32 bits are the timeout.
    const double ms = (static_cast<double>(params->GetDurationSec()) + 1.0) * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) {
        SetError("durationSec out of range\r\n");
        return 0;
    }
    SetTimeoutsOrNote(static_cast<std::uint32_t>(static_cast<std::int64_t>(ms)));
    return ftStatus == FT_OK;
}

int KT47::Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                  std::uint16_t replyLength, int) {
    receivedLength = 0;
    if (handle == nullptr) return 0;
    if (payloadLength > kMaxDirectLength || replyLength > kMaxDirectLength) {
        SetError("Direct command %d refused: payload %d and reply %d bytes, at most %d each\r\n", code, payloadLength,
                 replyLength, kMaxDirectLength);
        return 0;
    }
    txBuffer[0] = code;
    if (payloadLength != 0) std::memcpy(txBuffer + 1, payload, payloadLength);

    DWORD written = 0;
    ftStatus = FT_Write(handle, txBuffer, static_cast<DWORD>(payloadLength + 1), &written);
    if (ftStatus != FT_OK) {
        SetError("Fail in FT_Write %d\r\n", static_cast<int>(ftStatus));
        return 0;
    }

    const DWORD required = static_cast<DWORD>(replyLength) + 1;
    DWORD received = 0;
    ftStatus = FT_Read(handle, rxBuffer, required, &received);
    if (ftStatus != FT_OK) {
        SetError("Fail in FT_Read %d\r\n", static_cast<int>(ftStatus));
        return 0;
    }
    // No byte, or a count beyond what was asked (a driver not to be trusted),
    // brings no status byte.
    const bool statusArrived = received >= 1 && received <= required;
    status = statusArrived ? rxBuffer[received - 1] : CM_STATUS_NONE;
    if (received == required) {
        if (replyLength != 0 && target != nullptr) std::memcpy(target, rxBuffer, replyLength);
        receivedLength = static_cast<std::uint16_t>(received);
        return 1;
    }
    // A short relay reply that ends in success is whole: its pieces carry their
    // own lengths, and the walk reads only what arrived. Any other short reply
    // lacks reply data that was asked for, whatever its last byte says.
    if (status != CM_STATUS_OK || code != CM_CMD_RELAY) {
        SetError("Read size missmatch: required %d  actual %d  Status %d\r\n", static_cast<int>(required),
                 static_cast<int>(received), status);
        if (status == CM_STATUS_OK) status = CM_STATUS_NONE;
        return 0;
    }
    // Every byte that arrived, the status byte among them, goes to the target
    // (it holds replyLength >= received bytes).
    if (target != nullptr) std::memcpy(target, rxBuffer, received);
    receivedLength = static_cast<std::uint16_t>(received);
    return 1;
}
