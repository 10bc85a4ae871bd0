#include "tests/support/ScriptedD2xx.h"

#include <algorithm>
#include <cstring>

#include "d2xx/d2xx.h"
#include "module/Sleep.h"

namespace scripted_d2xx {

namespace {
int device;  // the one device's handle points here
std::uint8_t standingReply[256];
std::size_t standingLength = 0;
}  // namespace

std::vector<ReadScript>& Reads() {
    static std::vector<ReadScript> reads;
    return reads;
}

void SetStandingReply(const std::uint8_t* bytes, std::size_t length) {
    standingLength = std::min(length, sizeof standingReply);
    std::memcpy(standingReply, bytes, standingLength);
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
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE, DWORD, DWORD) { return FT_OK; }
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE, unsigned char) { return FT_OK; }
FT_STATUS FT_API FT_Write(FT_HANDLE, void*, DWORD count, DWORD* written) {
    *written = count;
    return FT_OK;
}
FT_STATUS FT_API FT_Read(FT_HANDLE, void* buffer, DWORD count, DWORD* received) {
    std::vector<scripted_d2xx::ReadScript>& reads = scripted_d2xx::Reads();
    if (reads.empty()) {
        const std::size_t n = std::min<std::size_t>(scripted_d2xx::standingLength, count);
        if (n > 0) std::memcpy(buffer, scripted_d2xx::standingReply, n);
        *received = static_cast<DWORD>(n);
        return FT_OK;
    }
    const scripted_d2xx::ReadScript read = reads.front();
    reads.erase(reads.begin());
    const std::size_t n = std::min<std::size_t>(read.bytes.size(), count);
    if (n > 0) std::memcpy(buffer, read.bytes.data(), n);
    *received = read.reportedCount;
    return read.status;
}
FT_STATUS FT_API FT_ResetPort(FT_HANDLE) { return FT_OK; }
FT_STATUS FT_API FT_Close(FT_HANDLE) { return FT_OK; }

}  // extern "C"

namespace platform {
void SleepMilliseconds(std::uint32_t) {}
}  // namespace platform
