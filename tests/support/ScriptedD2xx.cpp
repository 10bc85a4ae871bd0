/*
 * Implements the D2XX calls for a single device whose behaviour a test scripts beforehand. FT_Read
 * takes the next entry of Reads, or the standing reply once that queue is empty; FT_Write takes
 * the next entry of WriteStatuses and, while recording is on, copies accepted frames to Writes.
 * All of this state is global to the process and has no lock, so a test calls Reset to clear the
 * scripts before it sets up its own.
 */
#include "tests/support/ScriptedD2xx.h"

#include <algorithm>
#include <cstring>

#include "d2xx/d2xx.h"
#include "module/Sleep.h"

namespace scripted_d2xx {

namespace {
int device;  // the one device's handle points here
unsigned char latency = 16;
constexpr DWORD kLocation = 0x11;
constexpr const char* kSerial = "SCRIPTED";
std::uint8_t standingReply[256];
std::size_t standingLength = 0;
bool recording = false;

// Copies what arrives and poisons the rest of the count asked for; returns the
// number of bytes copied.
DWORD Deliver(void* buffer, DWORD asked, const std::uint8_t* bytes, std::size_t available) {
    // With 4 bytes available and 8 asked for, 4 are copied, 4 are poisoned and 4 is returned. The
    // poison makes code that reads past the received count see wrong data rather than leftovers of
    // an earlier read.
    const std::size_t n = std::min<std::size_t>(available, asked);
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    // The source may be null when nothing is available, as an empty vector's data can be, and
    // memcpy must not be given that.
    if (n > 0) std::memcpy(out, bytes, n);
    if (asked > n) std::memset(out + n, kPoison, asked - n);
    return static_cast<DWORD>(n);
}
}  // namespace

std::vector<ReadScript>& Reads() {
    static std::vector<ReadScript> reads;
    return reads;
}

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
    // Bytes beyond the 256 of the buffer are cut off.
    standingLength = std::min(length, sizeof standingReply);
    if (standingLength > 0) std::memcpy(standingReply, bytes, standingLength);
}

// The recording switch and the latency keep their values; a length of 0 is enough to silence the
// standing reply.
void Reset() {
    Reads().clear();
    WriteStatuses().clear();
    Writes().clear();
    standingLength = 0;
}

}  // namespace scripted_d2xx

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* count, void*, DWORD) {
    *static_cast<DWORD*>(count) = 1;
    return FT_OK;
}
FT_STATUS FT_API FT_Open(int, FT_HANDLE* handle) {
    *handle = &scripted_d2xx::device;
    return FT_OK;
}
FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count) {
    *count = 1;
    return FT_OK;
}
FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId,
                                        void* serial, void* description, FT_HANDLE* handle) {
    // One device is listed, so 0 is the only index that exists.
    if (index != 0) return FT_DEVICE_NOT_FOUND;
    *flags = 0;
    *type = 0;
    *id = 0;
    *locationId = scripted_d2xx::kLocation;
    std::strcpy(static_cast<char*>(serial), scripted_d2xx::kSerial);
    std::strcpy(static_cast<char*>(description), "scripted");
    *handle = nullptr;
    return FT_OK;
}
FT_STATUS FT_API FT_OpenEx(void*, DWORD, FT_HANDLE* handle) {
    *handle = &scripted_d2xx::device;
    return FT_OK;
}
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE, DWORD, DWORD) { return FT_OK; }
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE, unsigned char latencyMs) {
    // Kept so that FT_GetLatencyTimer reports the value last set, or 16 before any was.
    scripted_d2xx::latency = latencyMs;
    return FT_OK;
}
FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE, unsigned char* latencyMs) {
    *latencyMs = scripted_d2xx::latency;
    return FT_OK;
}
// Every scripted read answers on its own; there is nothing late to drop.
FT_STATUS FT_API FT_Purge(FT_HANDLE, DWORD) { return FT_OK; }
FT_STATUS FT_API FT_Write(FT_HANDLE, void* buffer, DWORD count, DWORD* written) {
    std::vector<std::uint32_t>& statuses = scripted_d2xx::WriteStatuses();
    // Each write uses up one status from the front. An FT_OK entry lets its write through, so
    // {FT_OK, error} fails the second write only; with the list empty, writes succeed.
    if (!statuses.empty()) {
        const std::uint32_t status = statuses.front();
        statuses.erase(statuses.begin());
        // A failed write reports 0 bytes and returns before the recording step, so its frame is
        // absent from Writes.
        if (status != FT_OK) {
            *written = 0;
            return status;
        }
    }
    if (scripted_d2xx::recording) {
        const std::uint8_t* bytes = static_cast<const std::uint8_t*>(buffer);
        scripted_d2xx::Writes().emplace_back(bytes, bytes + count);
    }
    *written = count;
    return FT_OK;
}
FT_STATUS FT_API FT_Read(FT_HANDLE, void* buffer, DWORD count, DWORD* received) {
    std::vector<scripted_d2xx::ReadScript>& reads = scripted_d2xx::Reads();
    // The standing reply is not used up: it answers each read until a script is queued, and with
    // length 0 the read succeeds with 0 bytes.
    if (reads.empty()) {
        *received = scripted_d2xx::Deliver(buffer, count, scripted_d2xx::standingReply, scripted_d2xx::standingLength);
        return FT_OK;
    }
    // Moved out before the erase, which destroys the front element. The entry's count caps its
    // bytes: 10 bytes with count 4 deliver 4. Its status is returned even when bytes were
    // delivered.
    const scripted_d2xx::ReadScript read = std::move(reads.front());
    reads.erase(reads.begin());
    *received = scripted_d2xx::Deliver(buffer, count, read.bytes.data(),
                                       std::min<std::size_t>(read.bytes.size(), read.count));
    return read.status;
}
FT_STATUS FT_API FT_ResetPort(FT_HANDLE) { return FT_OK; }
FT_STATUS FT_API FT_Close(FT_HANDLE) { return FT_OK; }

}  // extern "C"

namespace platform {
// Returns at once, so waits asked of the platform take no time in a scripted run.
void SleepMilliseconds(std::uint32_t) {}
}  // namespace platform
