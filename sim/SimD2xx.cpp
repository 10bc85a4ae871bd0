// The D2XX functions over the process-wide simulated bus.
#include <string>

#include "kt47/d2xx/Driver.h"
#include "kt47/d2xx/d2xx.h"
#include "sim/Bus.h"

extern "C" {

// None of these functions checks its arguments or keeps state; the bus's status goes back
// unchanged. In D2XX, flags decide what arg1 and arg2 mean, so both stay untyped here.
FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, DWORD flags) {
    return sim::TheBus().ListDevices(arg1, arg2, flags);
}

FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle) { return sim::TheBus().Open(index, handle); }

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, DWORD readTimeoutMs, DWORD writeTimeoutMs) {
    return sim::TheBus().SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, unsigned char latencyMs) {
    return sim::TheBus().SetLatencyTimer(handle, latencyMs);
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written) {
    return sim::TheBus().Write(handle, buffer, count, written);
}

// By D2XX's rules a read that times out still returns FT_OK, with received below count, so the
// status alone does not prove a full read.
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    return sim::TheBus().Read(handle, buffer, count, received);
}

FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle) { return sim::TheBus().ResetPort(handle); }

FT_STATUS FT_API FT_Close(FT_HANDLE handle) { return sim::TheBus().Close(handle); }

FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count) { return sim::TheBus().CreateDeviceInfoList(count); }

// D2XX passes no buffer sizes: callers provide 16 bytes for serial and 64 for description, and
// call FT_CreateDeviceInfoList before asking by index.
FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId,
                                        void* serial, void* description, FT_HANDLE* handle) {
    return sim::TheBus().GetDeviceInfoDetail(index, flags, type, id, locationId, serial, description, handle);
}

// Depending on how, D2XX's arg points to text or is a location number cast to a pointer, so it
// must not be dereferenced before how is known.
FT_STATUS FT_API FT_OpenEx(void* arg, DWORD how, FT_HANDLE* handle) { return sim::TheBus().OpenEx(arg, how, handle); }

FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* latencyMs) {
    return sim::TheBus().GetLatencyTimer(handle, latencyMs);
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, DWORD mask) { return sim::TheBus().Purge(handle, mask); }

// Not FTDI's driver, and no version of one to tell.
FT_STATUS FT_API FT_GetLibraryVersion(DWORD*) { return FT_NOT_SUPPORTED; }

}  // extern "C"

namespace d2xx {
// Fixed text: the bus is not asked, so it reads the same when no master is described.
std::string DriverDescription() { return "simulated (the bus that KT47_SIM describes; no hardware)"; }
std::string DriverProblem() { return ""; }
}  // namespace d2xx
