// FTDI's FTD2XX.dll on Windows, loaded at the first D2XX call instead of by
// the system when the program starts: without the driver a program still
// prints its help, its version and its usage errors, and an operation says
// that the driver is missing instead of the system refusing to start it.
//
// The DLL is looked for in the program's folder and in the system's (where
// FTDI's setup puts it), never in the current folder. One that carries the
// simulator's mark, or lacks a function, is not taken: every D2XX call then
// fails as though no device were attached.
#include <windows.h>

#include <atomic>
#include <string>

#include "kt47/d2xx/Driver.h"
#include "kt47/d2xx/d2xx.h"
#include "kt47/d2xx/ftd2xx/LibraryVersion.h"
#include "kt47/d2xx/ftd2xx/SimulatorMark.h"
#include "kt47/platform/Platform.h"

// Every function that the programs call: its parameters, the arguments
// passed on, and what it leaves in its outputs without a driver (it then
// returns FT_DEVICE_NOT_FOUND). The table, the lookup and the forwarding
// functions below are made from this list.
#define KT47_FTD2XX_FUNCTIONS(X)                                                                                   \
    X(FT_ListDevices, (void* arg1, void* arg2, DWORD flags), (arg1, arg2, flags),                                  \
      if ((flags & FT_LIST_NUMBER_ONLY) != 0 && arg1 != nullptr) *static_cast<DWORD*>(arg1) = 0;)                  \
    X(FT_Open, (int index, FT_HANDLE* handle), (index, handle), )                                                  \
    X(FT_SetTimeouts, (FT_HANDLE handle, DWORD readMs, DWORD writeMs), (handle, readMs, writeMs), )                \
    X(FT_SetLatencyTimer, (FT_HANDLE handle, unsigned char latencyMs), (handle, latencyMs), )                      \
    X(FT_Write, (FT_HANDLE handle, void* buffer, DWORD count, DWORD* written), (handle, buffer, count, written), ) \
    X(FT_Read, (FT_HANDLE handle, void* buffer, DWORD count, DWORD* received), (handle, buffer, count, received), )\
    X(FT_ResetPort, (FT_HANDLE handle), (handle), )                                                                \
    X(FT_Close, (FT_HANDLE handle), (handle), )                                                                    \
    X(FT_CreateDeviceInfoList, (DWORD* count), (count), if (count != nullptr) *count = 0;)                         \
    X(FT_GetDeviceInfoDetail,                                                                                      \
      (DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId, void* serial, void* description,      \
       FT_HANDLE* handle),                                                                                         \
      (index, flags, type, id, locationId, serial, description, handle), )                                         \
    X(FT_OpenEx, (void* arg, DWORD how, FT_HANDLE* handle), (arg, how, handle), )                                  \
    X(FT_GetLatencyTimer, (FT_HANDLE handle, unsigned char* latencyMs), (handle, latencyMs), )                     \
    X(FT_Purge, (FT_HANDLE handle, DWORD mask), (handle, mask), )

namespace {

const char kWhereToGet[] = "https://ftdichip.com/drivers/d2xx-drivers/";

struct Driver {
#define KT47_FTD2XX_POINTER(name, parameters, arguments, without) decltype(&::name) name = nullptr;
    KT47_FTD2XX_FUNCTIONS(KT47_FTD2XX_POINTER)
#undef KT47_FTD2XX_POINTER
    // Not every driver has it; without it the version is not told.
    decltype(&::FT_GetLibraryVersion) FT_GetLibraryVersion = nullptr;
    std::string problem;  // empty: the driver is there and whole
};

// The problem went to the program or to the notice route. Any thread's D2XX
// call may be the first to fail, and the program may ask meanwhile: told
// once, without a race.
std::atomic<bool> told{false};

std::string PathOf(HMODULE dll) {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(dll, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string("FTD2XX.dll");
}

Driver Load() {
    Driver driver;
    // The program's folder, System32 and folders added by AddDllDirectory.
    HMODULE dll = LoadLibraryExA("FTD2XX.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (dll == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_MOD_NOT_FOUND) {
            driver.problem = std::string("FTDI's D2XX driver (FTD2XX.dll) is not installed: install it from ") +
                             kWhereToGet + " (the setup program for Windows), then run this again";
        } else {
            driver.problem = "FTDI's D2XX driver (FTD2XX.dll) cannot be loaded (Windows error " +
                             std::to_string(error) + "): install the " + (sizeof(void*) == 8 ? "64" : "32") +
                             "-bit driver from " + kWhereToGet;
        }
        return driver;
    }
#ifndef KT47_FTD2XX_TAKES_SIMULATOR  // set for the D2XX contract's test build alone
    if (GetProcAddress(dll, KT47_SIMULATOR_MARK_NAME) != nullptr) {
        driver.problem = "the FTD2XX.dll found (" + PathOf(dll) +
                         ") is the KT47 simulator's DLL, not FTDI's driver: remove it and install FTDI's D2XX "
                         "driver from " + kWhereToGet;
        FreeLibrary(dll);
        return driver;
    }
#endif
    const char* missing = nullptr;
#define KT47_FTD2XX_LOOKUP(name, parameters, arguments, without)                                           \
    driver.name = reinterpret_cast<decltype(&::name)>(reinterpret_cast<void*>(GetProcAddress(dll, #name))); \
    if (driver.name == nullptr && missing == nullptr) missing = #name;
    KT47_FTD2XX_FUNCTIONS(KT47_FTD2XX_LOOKUP)
#undef KT47_FTD2XX_LOOKUP
    if (missing != nullptr) {
        driver = Driver();
        driver.problem = "the FTD2XX.dll found (" + PathOf(dll) + ") has no " + missing +
                         ": it is not FTDI's D2XX driver, or too old a one; install the current driver from " +
                         kWhereToGet;
        FreeLibrary(dll);
        return driver;
    }
    driver.FT_GetLibraryVersion = reinterpret_cast<decltype(&::FT_GetLibraryVersion)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "FT_GetLibraryVersion")));
    return driver;  // kept loaded until the process ends
}

Driver& TheDriver() {
    static Driver driver = Load();
    return driver;
}

// The driver for a D2XX call, or null; the first call without one tells why,
// unless the program asked already.
const Driver* Usable() {
    Driver& driver = TheDriver();
    if (driver.problem.empty()) return &driver;
    if (!told.exchange(true)) platform::Notice((driver.problem + "\n").c_str());
    return nullptr;
}

}  // namespace

extern "C" {

#define KT47_FTD2XX_FORWARD(name, parameters, arguments, without) \
    FT_STATUS FT_API name parameters {                               \
        const Driver* driver = Usable();                             \
        if (driver != nullptr) return driver->name arguments;        \
        without return FT_DEVICE_NOT_FOUND;                          \
    }
KT47_FTD2XX_FUNCTIONS(KT47_FTD2XX_FORWARD)
#undef KT47_FTD2XX_FORWARD

FT_STATUS FT_API FT_GetLibraryVersion(DWORD* version) {
    const Driver* driver = Usable();
    if (driver == nullptr) return FT_DEVICE_NOT_FOUND;
    return driver->FT_GetLibraryVersion != nullptr ? driver->FT_GetLibraryVersion(version) : FT_NOT_SUPPORTED;
}

}  // extern "C"

namespace d2xx {

std::string DriverDescription() {
    Driver& driver = TheDriver();
    if (!driver.problem.empty()) return "ftd2xx (" + driver.problem + ")";
    DWORD version = 0;
    if (driver.FT_GetLibraryVersion == nullptr || driver.FT_GetLibraryVersion(&version) != FT_OK) {
        return "ftd2xx (FTDI's FTD2XX.dll; it does not tell its version)";
    }
    return std::string("ftd2xx (FTDI's FTD2XX.dll ") + ftd2xx::LibraryVersionText(version) + ")";
}

std::string DriverProblem() {
    const Driver& driver = TheDriver();
    told.store(true);
    return driver.problem;
}

}  // namespace d2xx
