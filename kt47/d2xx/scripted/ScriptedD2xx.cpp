#include "kt47/d2xx/scripted/ScriptedD2xx.h"

#include <algorithm>
#include <cstring>

#include "kt47/platform/Platform.h"
#include "kt47/d2xx/Driver.h"
#include "kt47/d2xx/d2xx.h"

namespace scripted_d2xx {

namespace {
int device;  // the one device's handle points here
bool open = false;
// FT_Purge or FT_ResetPort dropped the answer to the last write: reads find
// nothing until the next write.
bool answerDropped = false;
unsigned char latency = 16;
constexpr DWORD kLocation = 0x11;
constexpr const char* kSerial = "SCRIPTED";
constexpr const char* kDescription = "scripted";
std::uint8_t standingReply[256];
std::size_t standingLength = 0;
bool recording = false;
// The answer to the last write, once a read took it, and how much of it the
// reads have taken.
bool answerTaken = false;
ReadScript answer;
std::size_t answerDrawn = 0;

bool IsOpen(FT_HANDLE handle) { return open && handle == &device; }

FT_STATUS OpenDevice(FT_HANDLE* handle) {
    open = true;
    answerDropped = false;
    answerTaken = false;
    *handle = &device;
    return FT_OK;
}

// Copies what arrives and poisons the rest of the count asked for; returns the
// number of bytes copied.
DWORD Deliver(void* buffer, DWORD asked, const std::uint8_t* bytes, std::size_t available) {
    const std::size_t n = std::min<std::size_t>(available, asked);
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    if (n > 0) std::memcpy(out, bytes, n);
    if (asked > n) std::memset(out + n, kPoison, asked - n);
    return static_cast<DWORD>(n);
}
}  // namespace

std::vector<ReadScript>& Reads() {
    static std::vector<ReadScript> reads;
    return reads;
}

std::size_t AnswerDrawn() { return answerTaken ? answerDrawn : 0; }

std::vector<std::uint32_t>& WriteStatuses() {
    static std::vector<std::uint32_t> statuses;
    return statuses;
}

std::vector<std::vector<std::uint8_t>>& Writes() {
    static std::vector<std::vector<std::uint8_t>> writes;
    return writes;
}

void RecordWrites(bool on) { recording = on; }

void SetStandingReply(const std::uint8_t* bytes, std::size_t length) {
    standingLength = std::min(length, sizeof standingReply);
    if (standingLength > 0) std::memcpy(standingReply, bytes, standingLength);
}

void Reset() {
    Reads().clear();
    WriteStatuses().clear();
    Writes().clear();
    standingLength = 0;
    answerTaken = false;
}

}  // namespace scripted_d2xx

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* count, void*, DWORD) {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    *static_cast<DWORD*>(count) = 1;
    return FT_OK;
}
FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle) {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    if (index != 0) return FT_DEVICE_NOT_FOUND;
    return scripted_d2xx::OpenDevice(handle);
}
FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count) {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    *count = 1;
    return FT_OK;
}
FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId,
                                        void* serial, void* description, FT_HANDLE* handle) {
    if (index != 0) return FT_DEVICE_NOT_FOUND;
    if (flags != nullptr) *flags = 0;
    if (type != nullptr) *type = 0;
    if (id != nullptr) *id = 0;
    if (locationId != nullptr) *locationId = scripted_d2xx::kLocation;
    if (serial != nullptr) std::strcpy(static_cast<char*>(serial), scripted_d2xx::kSerial);
    if (description != nullptr) std::strcpy(static_cast<char*>(description), scripted_d2xx::kDescription);
    if (handle != nullptr) *handle = nullptr;
    return FT_OK;
}
FT_STATUS FT_API FT_OpenEx(void* arg, DWORD how, FT_HANDLE* handle) {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    bool matches = false;
    if (how == FT_OPEN_BY_LOCATION) {
        matches = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(arg)) == scripted_d2xx::kLocation;
    } else if (how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION) {
        const char* wanted = how == FT_OPEN_BY_SERIAL_NUMBER ? scripted_d2xx::kSerial : scripted_d2xx::kDescription;
        matches = arg != nullptr && std::strcmp(static_cast<const char*>(arg), wanted) == 0;
    } else {
        return FT_INVALID_PARAMETER;
    }
    return matches ? scripted_d2xx::OpenDevice(handle) : FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, DWORD, DWORD) {
    return scripted_d2xx::IsOpen(handle) ? FT_OK : FT_INVALID_HANDLE;
}
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, unsigned char latencyMs) {
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    scripted_d2xx::latency = latencyMs;
    return FT_OK;
}
FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* latencyMs) {
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    if (latencyMs == nullptr) return FT_INVALID_PARAMETER;
    *latencyMs = scripted_d2xx::latency;
    return FT_OK;
}
// Scripted reads are not consumed by it: the next write brings them back.
FT_STATUS FT_API FT_Purge(FT_HANDLE handle, DWORD mask) {
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    if ((mask & FT_PURGE_RX) != 0) scripted_d2xx::answerDropped = true;
    return FT_OK;
}
FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written) {
    if (written != nullptr) *written = 0;
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    std::vector<std::uint32_t>& statuses = scripted_d2xx::WriteStatuses();
    if (!statuses.empty()) {
        const std::uint32_t status = statuses.front();
        statuses.erase(statuses.begin());
        if (status != FT_OK) return status;
    }
    if (scripted_d2xx::recording) {
        const std::uint8_t* bytes = static_cast<const std::uint8_t*>(buffer);
        scripted_d2xx::Writes().emplace_back(bytes, bytes + count);
    }
    scripted_d2xx::answerDropped = false;
    scripted_d2xx::answerTaken = false;
    *written = count;
    return FT_OK;
}
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    using scripted_d2xx::answer;
    if (received != nullptr) *received = 0;
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    if (scripted_d2xx::answerDropped) {
        *received = scripted_d2xx::Deliver(buffer, count, scripted_d2xx::standingReply, 0);
        return FT_OK;
    }
    if (!scripted_d2xx::answerTaken) {
        // The first read after a write takes the answer to it. Assigned in
        // place, so that a standing answer allocates nothing once its bytes fit.
        std::vector<scripted_d2xx::ReadScript>& reads = scripted_d2xx::Reads();
        if (reads.empty()) {
            answer.status = FT_OK;
            answer.bytes.assign(scripted_d2xx::standingReply, scripted_d2xx::standingReply + scripted_d2xx::standingLength);
            answer.count = static_cast<std::uint32_t>(scripted_d2xx::standingLength);
        } else {
            answer = std::move(reads.front());
            reads.erase(reads.begin());
        }
        scripted_d2xx::answerTaken = true;
        scripted_d2xx::answerDrawn = 0;
    }
    const std::size_t arriving = std::min<std::size_t>(answer.bytes.size(), answer.count);
    const std::size_t left = arriving - std::min(arriving, scripted_d2xx::answerDrawn);
    // A failing read delivers its bytes too, as a driver may that lost the
    // link halfway; the caller must not take them.
    *received = scripted_d2xx::Deliver(buffer, count, answer.bytes.data() + (arriving - left), left);
    scripted_d2xx::answerDrawn += *received;
    return answer.status;
}
FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle) {
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    scripted_d2xx::answerDropped = true;  // a reset empties the chip's buffers
    return FT_OK;
}
FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    if (!scripted_d2xx::IsOpen(handle)) return FT_INVALID_HANDLE;
    scripted_d2xx::open = false;
    return FT_OK;
}

FT_STATUS FT_API FT_GetLibraryVersion(DWORD*) { return FT_NOT_SUPPORTED; }

}  // extern "C"

namespace d2xx {
std::string DriverDescription() { return "scripted (one device answering what a test scripted)"; }
std::string DriverProblem() { return ""; }
}  // namespace d2xx

namespace platform {
// Nothing to wait for: the scripted device answers at once. Its clock moves
// only by the sleeps asked of it.
namespace {
std::uint64_t scriptedNowMs = 0;
}
void SleepMilliseconds(std::uint32_t ms) { scriptedNowMs += ms; }
std::uint64_t NowMilliseconds() { return scriptedNowMs; }
std::vector<UsbFinding> InspectUsb() { return {}; }
std::vector<UsbHolder> FtdiChipHolders() { return {}; }
}  // namespace platform
