// The host-side object of the KT47 master unit on USB: finds and opens it over
// D2XX, keeps its timeouts, resets its port, exchanges frames with it directly
// and relays the commands of its child modules.
#pragma once

#include <cstdint>

#include "kt47/d2xx/d2xx.h"
#include "kt47/master/LinkObserver.h"
#include "kt47/module/ControlModule.h"

// Errors. Every operation returns 1 for success and 0 for failure. A failure
// that the host detects itself leaves its text in errorText (the messages are
// quoted below, line ends included); a success leaves the last text standing.
// ftStatus holds the status of the last D2XX call that the link checks.
class KT47 : public ControlModule {
public:
    // Request, reply and relay buffer size.
    static constexpr std::uint16_t kBufferSize = 256;
    static constexpr std::uint32_t kDefaultTimeoutMs = 2000;

    KT47();
    // Closes a handle that is still open.
    ~KT47();

    // Finds and opens a master: with CM_MASTER_ID the first device that opens,
    // else the first whose own ID (GET_ID over the direct exchange) equals
    // moduleId. Sets both timeouts to timeoutMs and the latency timer to 0
    // (its result ignored) on the device it keeps. Drops a queued relay.
    // Fails with "No FT device found\r\n" when none is attached and with
    // "Target ID device not found\r\n" when none opened or none had the ID
    // (a device's failed GetId may have left its text before that). A failing
    // FT_SetTimeouts leaves "FT_SetTimeouts failed\n" but does not stop it.
    int Open(std::uint8_t moduleId) override;
    // Opens a device the way the listing (master/DeviceList.h) shows it: by its
    // index, its serial number, or its location. Then as Open: both timeouts
    // to timeoutMs, the latency timer to 0, any queued relay dropped. Failures:
    //   "No FT device found\r\n"                    nothing attached
    //   "No FT device at index %u: %u attached\r\n"
    //   "No FT device with serial number \"%s\"\r\n"
    //   "No FT device at location 0x%X\r\n"
    //   "FT device %s could not be opened: FT_Open status %d\r\n"  (%s: "at index 2",
    //        "with serial number \"A1\"", "at location 0x..."; FT_OpenEx for the latter
    //        two), ending in " (it is open elsewhere)" when the listing says so
    // ftStatus says which: FT_DEVICE_NOT_FOUND when none matched, else the
    // status of the open that failed.
    int OpenByIndex(std::uint32_t index);
    int OpenBySerial(const char* serial);
    int OpenByLocation(std::uint32_t locationId);
    // Closes the handle (FT_Close whatever it holds, null included), drops a
    // queued relay (its modules get an empty piece) and returns 1.
    int Close() override;
    // Resets the USB port: timeouts to 5000 ms, FT_ResetPort, 300 ms, the
    // timeouts back. Fails with "FT_ResetPort failed\n" (timeoutMs then 5000
    // when the first FT_SetTimeouts took) or "FT_SetTimeouts failed\n".
    int Reset() override;
    // Sends the record to the master (no message of its own when that fails),
    // then sets both timeouts to (durationSec + 1) s; "FT_SetTimeouts failed\n"
    // or "durationSec out of range\r\n" (not finite, or too large) when not.
    int SetParams(const ModuleParams* params) override;
    // The direct exchange: code and payload out, reply data and status byte in,
    // no checksum. A complete reply succeeds whatever its status byte, which
    // stays in status; a reply that did not arrive whole fails with
    //   "Read size missmatch: required %d  actual %d  Status %d\r\n"
    // (status is then the last byte read, or CM_STATUS_NONE where that byte was
    // 0x64 or nothing came), except a short relay reply ending in 0x64, whose
    // pieces carry their own lengths (a relay reply is read in steps, each
    // FT_Read for the bytes its record headers say must come, so that an
    // empty piece costs no read timeout). Driver failures: "Fail in FT_Write %d\r\n",
    // "Fail in FT_Read %d\r\n" (status left alone), and, before the write
    // when an earlier exchange left bytes behind, "Fail in FT_Purge %d\r\n".
    // On a closed link it fails without a message.
    int Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                std::uint16_t replyLength, int sendNow) override;
    // Queues a child's frame as a relay record; with sendNow, sends the whole
    // queue as one relay request and hands each child its reply piece (a
    // child left without a whole piece gets an empty one, through
    // Receive(nullptr, 0), and fails with "Rx data size mismatch %d 0\r\n";
    // an empty piece that arrived comes with a pointer into relayReply). Refuses a record that would not fit
    // with "TX size exceeded by ID %d module" or "RX size size exceeded by ID
    // %d module" (no line end; earlier records stay queued). When the exchange
    // fails, the queue is dropped: every queued module gets an empty piece, no
    // record is ever sent again, and the cause stays in errorText.
    int Transfer(ControlModule* module, std::uint8_t* frame, std::uint16_t frameLength, std::uint16_t expectedLength,
                 int sendNow) override;

    // Sets the chip's latency timer and reads it back into latencyMs. Returns 1
    // when the driver took the value; else 0 with "Latency timer of %d ms
    // refused: FT_SetLatencyTimer status %d\r\n", or "Latency timer is %d ms, not
    // the %d ms asked\r\n" when the read-back differs, or "Latency timer not
    // set: no master is open\r\n".
    int SetLatency(std::uint8_t ms);
    // Whether the master answers at all: its own GET_ID over the direct
    // exchange, into a byte of its own (id is left alone). For callers that
    // must tell silence about a child from a master that stopped answering.
    int Answers();
    // Sets both D2XX timeouts; timeoutMs follows when the driver took them,
    // else 0 with "FT_SetTimeouts failed\n".
    int SetTimeouts(std::uint32_t ms);

    // The next exchange first drops what the driver holds: for a caller that
    // judged a reply damaged although it arrived whole (an echo, say), whose
    // rest may still be on its way.
    void DropInputBeforeNextExchange() { inputStale = true; }

    // The trace hook: null (the default) for none. Not owned.
    void SetObserver(LinkObserver* linkObserver) { observer = linkObserver; }
    LinkObserver* Observer() const { return observer; }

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
    // The latency timer as the driver last reported it (0: not read yet).
    std::uint8_t latencyMs;
    // The last relay exchange gave every record its piece and its records
    // account for every byte that arrived before the master's status. False
    // after a failed exchange, and when a record stated a length not its own
    // (bytes left over, or a piece running past the end): its pieces were
    // handed out as stated, but none of them is to be trusted.
    bool replyAccountedFor;

private:
    enum class OpenWay { Index, Serial, Location };
    // FT_SetTimeouts for both directions; timeoutMs follows a success, a
    // failure leaves "FT_SetTimeouts failed\n" and ftStatus tells which.
    void SetTimeoutsOrNote(std::uint32_t ms);
    int OpenMatching(OpenWay way, std::uint32_t number, const char* serial);
    FT_STATUS OpenDevice(OpenWay way, std::uint32_t number, const char* serial);
    void CloseHandle();
    // FT_Write of txBuffer or FT_Read into rxBuffer, told to the observer.
    FT_STATUS TracedTransfer(bool write, DWORD count, DWORD* moved);
    // Tells the observer of a write of txBuffer or a read into rxBuffer that
    // asked to move count bytes and moved `moved`.
    void TellTransfer(bool write, FT_STATUS result, DWORD count, DWORD moved, std::uint32_t microseconds);
    // Reads the reply to the relay request into rxBuffer in steps, each for
    // the bytes that are certain to come (master/KT47Relay.cpp). It gives
    // *received, and tells the observer, as one FT_Read of required bytes
    // would have: one read, with every byte its calls brought.
    FT_STATUS ReadRelayReply(const std::uint8_t* request, std::uint16_t requestLength, DWORD required,
                             DWORD* received);
    void HandOutPieces();
    void EmptyQueue();
    // Empties the queue and hands each module whose record was in it an empty
    // piece, so that none of them takes its unsent or unanswered record for a success.
    void DropQueue();

    LinkObserver* observer;
    // An exchange failed or came back short: bytes of it may still arrive, and
    // must not be read as the next reply.
    bool inputStale;
};
