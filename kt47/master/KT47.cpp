/*
 * Drives the master over the D2XX driver: finds and opens a device, sets its timeouts and latency
 * timer, and runs direct commands as a write followed by a read. A device must be open before
 * Command can exchange anything, and SetParams and Answers are built on it. The open paths, the
 * settings and Command leave the driver's last status in ftStatus and describe failures through
 * SetError. Command also keeps inputStale, which carries the knowledge that late bytes may still
 * arrive from one exchange to the next. An observer, if set, is told of opens, closes, purges and
 * transfers as they happen.
 */
#include "kt47/master/KT47.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "kt47/platform/Platform.h"

namespace {
constexpr std::uint32_t kResetTimeoutMs = 5000;
constexpr std::uint32_t kResetSettleMs = 300;
// One byte of each buffer is reserved: the command code goes before the payload in txBuffer, and
// the status byte follows the reply data in rxBuffer.
constexpr std::uint16_t kMaxDirectLength = KT47::kBufferSize - 1;

// Times one D2XX call for the trace hook; reads no clock when nobody listens.
class CallTimer {
public:
    // Without an observer the start is the clock's epoch, so the elapsed time means something only
    // when an observer was set at construction.
    explicit CallTimer(const LinkObserver* observer)
        : start_(observer != nullptr ? Clock::now() : Clock::time_point{}) {}
    std::uint32_t Microseconds() const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        // A 32-bit count of microseconds holds about 71 minutes; a longer call would wrap around.
        return static_cast<std::uint32_t>(elapsed < 0 ? 0 : elapsed);
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
};

LinkEvent EventOf(LinkEvent::Kind kind, FT_STATUS status, std::uint32_t microseconds) {
    // Value-initialised, so the fields a kind of event does not fill in hold defaults rather than
    // leftovers.
    LinkEvent event{};
    event.kind = kind;
    event.status = status;
    event.microseconds = microseconds;
    return event;
}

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
      receivedLength(0),
      latencyMs(0),
      replyAccountedFor(false),
      observer(nullptr),
      inputStale(false) {
    // The buffers already exist when this body runs, so they are released before larger or smaller
    // ones take their place; bufferSize has to change with them.
    delete[] txBuffer;
    delete[] rxBuffer;
    txBuffer = new std::uint8_t[kBufferSize]();
    rxBuffer = new std::uint8_t[kBufferSize]();
    bufferSize = kBufferSize;
}

KT47::~KT47() {
    // Closing here still reports to the observer, so an observer left set must outlive this
    // object.
    if (handle != nullptr) CloseHandle();
}

void KT47::CloseHandle() {
    const CallTimer timer(observer);
    // The handle is dropped whatever FT_Close returns. Its status goes to the observer alone, and
    // ftStatus keeps the value of the earlier call.
    const FT_STATUS closed = FT_Close(handle);
    if (observer != nullptr) observer->OnLinkEvent(EventOf(LinkEvent::Kind::Close, closed, timer.Microseconds()));
    handle = nullptr;
    inputStale = false;
}

// number is an index or a location ID depending on way, and is not used to open by serial. For a
// location, D2XX expects the number itself in the pointer argument, not the address of a variable
// holding it.
FT_STATUS KT47::OpenDevice(OpenWay way, std::uint32_t number, const char* serial) {
    const CallTimer timer(observer);
    FT_STATUS opened = FT_OK;
    switch (way) {
        case OpenWay::Index: opened = FT_Open(static_cast<int>(number), &handle); break;
        case OpenWay::Serial: opened = FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &handle); break;
        case OpenWay::Location:
            opened = FT_OpenEx(reinterpret_cast<void*>(static_cast<std::uintptr_t>(number)), FT_OPEN_BY_LOCATION,
                               &handle);
            break;
    }
    // A null handle is how the rest of the class recognises that no device is open, so whatever
    // the driver left there after a failure is discarded.
    if (opened != FT_OK) handle = nullptr;
    inputStale = false;
    if (observer != nullptr) {
        LinkEvent event = EventOf(LinkEvent::Kind::Open, opened, timer.Microseconds());
        event.how = way == OpenWay::Index    ? LinkEvent::How::Index
                    : way == OpenWay::Serial ? LinkEvent::How::Serial
                                             : LinkEvent::How::Location;
        event.index = number;
        // This is the caller's own pointer, null when opening by index or location; an observer
        // that wants to keep the text must copy it.
        event.text = serial;
        observer->OnLinkEvent(event);
    }
    return opened;
}

FT_STATUS KT47::TracedTransfer(bool write, DWORD count, DWORD* moved) {
    const CallTimer timer(observer);
    const FT_STATUS result = write ? FT_Write(handle, txBuffer, count, moved) : FT_Read(handle, rxBuffer, count, moved);
    TellTransfer(write, result, count, *moved, timer.Microseconds());
    return result;
}

// A failed transfer, or one whose count exceeds the request, is told as 0 bytes rather than
// trimmed: asked 4 and moved 6 gives count 0, with asked still 4.
void KT47::TellTransfer(bool write, FT_STATUS result, DWORD count, DWORD moved, std::uint32_t microseconds) {
    if (observer != nullptr) {
        LinkEvent event = EventOf(write ? LinkEvent::Kind::Write : LinkEvent::Kind::Read, result, microseconds);
        // Points into the live buffer, which the next exchange overwrites, so an observer must
        // copy what it wants to keep.
        event.bytes = write ? txBuffer : rxBuffer;
        // Never more than was asked, whatever the driver claims.
        event.count = result == FT_OK && moved <= count ? moved : 0;
        event.asked = count;
        observer->OnLinkEvent(event);
    }
}

// Tries the devices in index order. CM_MASTER_ID accepts the first one that opens; another ID
// needs a successful GetId that reports exactly that ID.
int KT47::Open(std::uint8_t moduleId) {
    DropQueue();  // records queued for another link never go out on this one
    DWORD count = 0;
    FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    if (count == 0) {
        SetError(ErrorKind::NoDevice, "No FT device found\r\n");
        return 0;
    }
    for (DWORD index = 0; index < count; ++index) {
        if (OpenDevice(OpenWay::Index, index, nullptr) == FT_OK) {
            // This has to come before GetId, whose read would otherwise run under the driver's
            // default of waiting without limit.
            SetTimeoutsOrNote(timeoutMs);  // a failure is noted; the device is not given up for it
            // Through the virtual table, so that GetId runs over the direct exchange.
            if (moduleId == CM_MASTER_ID || (GetId() && id == moduleId)) {
                FT_SetLatencyTimer(handle, 0);
                return 1;
            }
        }
        CloseHandle();
    }
    SetError(ErrorKind::DeviceNotFound, "Target ID device not found\r\n");
    return 0;
}

int KT47::Close() {
    DropQueue();
    CloseHandle();
    return 1;
}

int KT47::OpenByIndex(std::uint32_t index) { return OpenMatching(OpenWay::Index, index, nullptr); }

int KT47::OpenBySerial(const char* serial) { return OpenMatching(OpenWay::Serial, 0, serial != nullptr ? serial : ""); }

int KT47::OpenByLocation(std::uint32_t locationId) { return OpenMatching(OpenWay::Location, locationId, nullptr); }

// Looks the device up in the driver's list first, then opens it by the same index, serial or
// location. The lookup serves the error messages; the open itself does not use the list entry.
int KT47::OpenMatching(OpenWay way, std::uint32_t number, const char* serial) {
    DropQueue();
    // The listing tells a device that is not there from one that would not
    // open, and whether another program holds it.
    DWORD count = 0;
    ftStatus = FT_CreateDeviceInfoList(&count);
    if (ftStatus == FT_OK && count == 0) {
        ftStatus = FT_DEVICE_NOT_FOUND;
        SetError(ErrorKind::NoDevice, "No FT device found\r\n");
        return 0;
    }
    bool found = false, busy = false;
    // A failed listing skips the search and leaves found false, which the check on ftStatus
    // further down tells apart from a device that is absent. Stopping at the first match keeps
    // busy tied to that device.
    for (DWORD index = 0; ftStatus == FT_OK && index < count && !found; ++index) {
        DWORD flags = 0, type = 0, usbId = 0, location = 0;
        char deviceSerial[FT_SERIAL_NUMBER_SIZE + 1] = {};
        char description[FT_DESCRIPTION_SIZE + 1] = {};
        FT_HANDLE held = nullptr;
        if (FT_GetDeviceInfoDetail(index, &flags, &type, &usbId, &location, deviceSerial, description, &held) != FT_OK) {
            continue;
        }
        switch (way) {
            case OpenWay::Index: found = index == number; break;
            // The bound takes in the terminating zero, so the whole strings must agree: "AB12"
            // does not match "AB123".
            case OpenWay::Serial: found = std::strncmp(deviceSerial, serial, FT_SERIAL_NUMBER_SIZE + 1) == 0; break;
            case OpenWay::Location: found = location == number; break;
        }
        busy = found && (flags & FT_FLAGS_OPENED) != 0;
    }
    // What the device is called in the messages.
    char which[64];
    switch (way) {
        case OpenWay::Index: std::snprintf(which, sizeof which, "at index %u", static_cast<unsigned>(number)); break;
        // The precision limits the serial to 20 characters, so the longest text takes 42 bytes
        // with its zero and fits in which.
        case OpenWay::Serial: std::snprintf(which, sizeof which, "with serial number \"%.20s\"", serial); break;
        case OpenWay::Location: std::snprintf(which, sizeof which, "at location 0x%X", static_cast<unsigned>(number)); break;
    }
    if (ftStatus == FT_OK && !found) {
        ftStatus = FT_DEVICE_NOT_FOUND;
        if (way == OpenWay::Index) {
            SetError(ErrorKind::DeviceNotFound, "No FT device at index %u: %u attached\r\n", static_cast<unsigned>(number),
                     static_cast<unsigned>(count));
        } else {
            SetError(ErrorKind::DeviceNotFound, "No FT device %s\r\n", which);
        }
        return 0;
    }
    // A driver whose listing failed may still open the device.
    ftStatus = OpenDevice(way, number, serial);
    if (ftStatus != FT_OK) {
        SetError(busy ? ErrorKind::OpenBusy : ErrorKind::OpenRefused,
                 "FT device %s could not be opened: %s status %d%s\r\n", which,
                 way == OpenWay::Index ? "FT_Open" : "FT_OpenEx", static_cast<int>(ftStatus),
                 busy ? " (it is open elsewhere)" : "");
        return 0;
    }
    SetTimeoutsOrNote(timeoutMs);
    FT_SetLatencyTimer(handle, 0);
    // SetTimeoutsOrNote may have left a failure here. The device is open all the same, so the
    // status agrees with the returned 1, while the error text remains.
    ftStatus = FT_OK;
    return 1;
}

// The reported ID goes into a local and is dropped, leaving the id member alone. A result of 1
// means a reply of full length arrived, whatever its status byte says.
int KT47::Answers() {
    std::uint8_t masterId = 0;
    return Command(CM_CMD_GET_ID, nullptr, 0, &masterId, protocol::ReplyOf(CM_CMD_GET_ID), 1);
}

int KT47::SetTimeouts(std::uint32_t ms) {
    SetTimeoutsOrNote(ms);
    return ftStatus == FT_OK;
}

int KT47::SetLatency(std::uint8_t ms) {
    if (handle == nullptr) {
        SetError(ErrorKind::NotOpen, "Latency timer not set: no master is open\r\n");
        return 0;
    }
    ftStatus = FT_SetLatencyTimer(handle, ms);
    if (ftStatus != FT_OK) {
        SetError(ErrorKind::Driver, "Latency timer of %d ms refused: FT_SetLatencyTimer status %d\r\n", ms, static_cast<int>(ftStatus));
        unsigned char current = 0;
        // Reads back what the device really uses, so latencyMs stays truthful after a refusal. The
        // result is not stored, so ftStatus still holds the refusal.
        if (FT_GetLatencyTimer(handle, &current) == FT_OK) latencyMs = current;
        return 0;
    }
    unsigned char current = 0;
    if (FT_GetLatencyTimer(handle, &current) != FT_OK) {
        latencyMs = ms;  // taken, by the driver's word
        return 1;
    }
    latencyMs = current;
    // The driver may accept a value and apply another. ftStatus is FT_OK in this case, so the
    // return value is what tells the caller.
    if (current != ms) {
        SetError(ErrorKind::Driver, "Latency timer is %d ms, not the %d ms asked\r\n", current, ms);
        return 0;
    }
    return 1;
}

// Uses one value for both reading and writing. timeoutMs follows accepted values only, since the
// open functions apply it again to the next device; callers learn the outcome from ftStatus.
void KT47::SetTimeoutsOrNote(std::uint32_t ms) {
    ftStatus = FT_SetTimeouts(handle, ms, ms);
    if (ftStatus != FT_OK) {
        SetError(ErrorKind::Driver, "FT_SetTimeouts failed\n");
    } else {
        timeoutMs = ms;
    }
}

int KT47::Reset() {
    // Saved first because SetTimeoutsOrNote overwrites timeoutMs with the reset's own timeout.
    const std::uint32_t remembered = timeoutMs;
    SetTimeoutsOrNote(kResetTimeoutMs);
    ftStatus = FT_ResetPort(handle);
    if (ftStatus != FT_OK) {
        SetError(ErrorKind::Driver, "FT_ResetPort failed\n");
        return 0;
    }
    platform::SleepMilliseconds(kResetSettleMs);
    SetTimeoutsOrNote(remembered);
    // By now ftStatus is that of restoring the timeouts, so a reset whose restore fails also
    // returns 0.
    return ftStatus == FT_OK;
}

int KT47::SetParams(const ModuleParams* params) {
    if (!Command(CM_CMD_SET_PARAMS, params->bytes, protocol::PayloadOf(CM_CMD_SET_PARAMS), nullptr,
                 protocol::ReplyOf(CM_CMD_SET_PARAMS), 1)) {
        return 0;
    }
    // The duration plus a second of margin, in double precision, truncated
    // toward zero; the low 32 bits are the timeout.
    const ModuleParams::MasterTimeout timeout = ModuleParams::MasterTimeoutOf(params->GetDurationSec());
    // The parameters have already been sent at this point, so a 0 from here on does not mean that
    // the command was not carried out.
    if (!timeout.derived) {
        SetError(ErrorKind::Argument, "durationSec out of range\r\n");
        return 0;
    }
    SetTimeoutsOrNote(timeout.ms);
    return ftStatus == FT_OK;
}

// Sends the code and payload, then reads replyLength bytes plus a status byte. With a payload of 3
// and a reply of 2, it writes 4 bytes, reads 3 and takes the status from rxBuffer[2]. A
// full-length reply returns 1 even with a status other than CM_STATUS_OK, so callers must check
// status themselves. The last argument is ignored.
int KT47::Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                  std::uint16_t replyLength, int) {
    receivedLength = 0;
    // Returns without setting an error text or touching status and ftStatus, which still describe
    // the previous call.
    if (handle == nullptr) return 0;
    if (payloadLength > kMaxDirectLength || replyLength > kMaxDirectLength) {
        SetError(ErrorKind::Argument, "Direct command %d refused: payload %d and reply %d bytes, at most %d each\r\n", code, payloadLength,
                 replyLength, kMaxDirectLength);
        return 0;
    }
    if (inputStale) {
        // The rest of an earlier reply may have come in late: it must not be
        // read as this one.
        const CallTimer timer(observer);
        ftStatus = FT_Purge(handle, FT_PURGE_RX);
        if (observer != nullptr) observer->OnLinkEvent(EventOf(LinkEvent::Kind::Purge, ftStatus, timer.Microseconds()));
        if (ftStatus != FT_OK) {
            SetError(ErrorKind::Driver, "Fail in FT_Purge %d\r\n", static_cast<int>(ftStatus));
            return 0;
        }
        // Cleared only once the purge has succeeded, so a failed one is tried again by the next
        // command.
        inputStale = false;
    }
    txBuffer[0] = code;
    // Commands without a payload pass a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (payloadLength != 0) std::memcpy(txBuffer + 1, payload, payloadLength);

    DWORD written = 0;
    ftStatus = TracedTransfer(true, static_cast<DWORD>(payloadLength + 1), &written);
    if (ftStatus != FT_OK) {
        SetError(ErrorKind::Driver, "Fail in FT_Write %d\r\n", static_cast<int>(ftStatus));
        inputStale = true;  // part of the request may have gone out, and be answered
        return 0;
    }

    const DWORD required = static_cast<DWORD>(replyLength) + 1;
    DWORD received = 0;
    if (code == CM_CMD_RELAY) {
        const CallTimer timer(observer);
        ftStatus = ReadRelayReply(txBuffer + 1, payloadLength, required, &received);
        TellTransfer(false, ftStatus, required, received, timer.Microseconds());
    } else {
        ftStatus = TracedTransfer(false, required, &received);
    }
    if (ftStatus != FT_OK) {
        SetError(ErrorKind::Driver, "Fail in FT_Read %d\r\n", static_cast<int>(ftStatus));
        inputStale = true;
        return 0;
    }
    // Also set for a short relay reply that is accepted below: if 10 bytes were required and 4
    // came, the call can return 1 and the next command still purges first.
    if (received != required) inputStale = true;
    // No byte, or a count beyond what was asked (a driver not to be trusted),
    // brings no status byte.
    const bool statusArrived = received >= 1 && received <= required;
    status = statusArrived ? rxBuffer[received - 1] : CM_STATUS_NONE;
    if (received == required) {
        if (replyLength != 0 && target != nullptr) std::memcpy(target, rxBuffer, replyLength);
        // Counts the status byte too, so it is replyLength + 1 here, although target received only
        // replyLength bytes.
        receivedLength = static_cast<std::uint16_t>(received);
        return 1;
    }
    // A short relay reply that ends in success is whole: its pieces carry their
    // own lengths, and the walk reads only what arrived. Any other short reply
    // lacks reply data that was asked for, whatever its last byte says.
    if (status != CM_STATUS_OK || code != CM_CMD_RELAY) {
        // A count larger than required ends here as well, because its status was set to
        // CM_STATUS_NONE; the copy below therefore never runs with an excessive length.
        SetError(ErrorKind::ShortReply, "Read size missmatch: required %d  actual %d  Status %d\r\n", static_cast<int>(required),
                 static_cast<int>(received), status);
        // The last byte of a cut reply may be data that happens to equal CM_STATUS_OK, and must
        // not be left looking like success. It is replaced after the message, which shows the byte
        // as it came.
        if (status == CM_STATUS_OK) status = CM_STATUS_NONE;
        return 0;
    }
    // Every byte that arrived, the status byte among them, goes to the target
    // (it holds replyLength >= received bytes).
    if (target != nullptr) std::memcpy(target, rxBuffer, received);
    receivedLength = static_cast<std::uint16_t>(received);
    return 1;
}
