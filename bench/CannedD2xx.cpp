// A D2XX whose one device answers every read with the bytes of a relayed
// GetId reply, at no cost: what remains of a relayed command is the host's.
#include <cstring>

#include "d2xx/d2xx.h"
#include "module/Sleep.h"

namespace {
int device;
const std::uint8_t kReply[] = {0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64};
}  // namespace

extern "C" {
FT_STATUS FT_API FT_ListDevices(void* count, void*, DWORD) {
    *static_cast<DWORD*>(count) = 1;
    return FT_OK;
}
FT_STATUS FT_API FT_Open(int, FT_HANDLE* handle) {
    *handle = &device;
    return FT_OK;
}
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE, DWORD, DWORD) { return FT_OK; }
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE, unsigned char) { return FT_OK; }
FT_STATUS FT_API FT_Write(FT_HANDLE, void*, DWORD count, DWORD* written) {
    *written = count;
    return FT_OK;
}
FT_STATUS FT_API FT_Read(FT_HANDLE, void* buffer, DWORD count, DWORD* received) {
    const DWORD n = count < sizeof kReply ? count : sizeof kReply;
    std::memcpy(buffer, kReply, n);
    *received = n;
    return FT_OK;
}
FT_STATUS FT_API FT_ResetPort(FT_HANDLE) { return FT_OK; }
FT_STATUS FT_API FT_Close(FT_HANDLE) { return FT_OK; }
}

namespace platform {
void SleepMilliseconds(std::uint32_t) {}
}  // namespace platform
