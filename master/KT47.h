// The host-side object of the KT47 master unit on USB: finds and opens it over
// D2XX, keeps its timeouts, resets its port, exchanges frames with it directly
// and relays the commands of its child modules.
#pragma once

#include <cstdint>

#include "d2xx/d2xx.h"
#include "module/ControlModule.h"

class KT47 : public ControlModule {
public:
    // Request, reply and relay buffer size.
    static constexpr std::uint16_t kBufferSize = 256;
    static constexpr std::uint32_t kDefaultTimeoutMs = 2000;

    KT47();
    // Closes a handle that is still open.
    ~KT47();

    int Open(std::uint8_t moduleId) override;
    int Close() override;
    int Reset() override;
    int SetParams(const ModuleParams* params) override;
    // The direct exchange: code and payload out, reply data and status byte in,
    // no checksum.
    int Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                std::uint16_t replyLength, int sendNow) override;
    // Queues a child's frame as a relay record; with sendNow, sends the whole
    // queue as one relay request and hands each child its reply piece.
    int Transfer(ControlModule* module, std::uint8_t* frame, std::uint16_t frameLength, std::uint16_t expectedLength,
                 int sendNow) override;

    std::uint8_t pendingCount;
    FT_HANDLE handle;
    FT_STATUS ftStatus;
    std::uint8_t relayRequest[kBufferSize];
    std::uint8_t relayReply[kBufferSize];
    std::int32_t relayLength;
    std::int32_t relayReplyLength;
    ControlModule* pendingModules[kBufferSize];
    std::uint32_t timeoutMs;

    // Bytes that the last direct exchange received, its status byte included
    // (0 when it failed), so that the relay walk reads only bytes that arrived.
    std::uint16_t receivedLength;

private:
    // FT_SetTimeouts for both directions; timeoutMs follows a success, a
    // failure leaves "FT_SetTimeouts failed\n" and ftStatus tells which.
    void SetTimeoutsOrNote(std::uint32_t ms);
    void HandOutPieces();
    void EmptyQueue();
    // Empties the queue and hands each module whose record was in it an empty
    // piece, so that none of them takes its unsent or unanswered record for a success.
    void DropQueue();
};
