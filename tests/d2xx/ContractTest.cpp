// The D2XX contract: one table of D2XX calls and the results that the master
// link relies on, run against whichever backend this program is linked with
// (the simulated bus in process, the scripted D2XX, libftdi in the QEMU guest
// against kt47-sim, the simulated FTD2XX.dll under Wine). The first listed
// device must be a master that answers GET_ID with MASTER_ID.
//
//   d2xx-contract MASTER_ID
//
// Each row's result goes to standard error, one line each ("ok   ROW", or
// "FAIL ROW" and what was wrong); standard output gets the verdict alone,
// "d2xx contract: PASSED" or "d2xx contract: FAILED", so that a runner can
// compare it byte for byte. Exit codes: 0 every row passed, 1 a row failed,
// 2 a bad command line.
//
// Plain C++ with a checker of its own: it is built for Windows too, where no
// test framework is at hand.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kt47/platform/Platform.h"
#include "kt47/d2xx/d2xx.h"
#include "tests/d2xx/ContractDevice.h"

namespace {

constexpr std::uint8_t kGetId = 0x05;     // the direct GET_ID request: this one byte
constexpr std::uint8_t kStatusOk = 0x64;  // the master's status byte for success
constexpr DWORD kTimeoutMs = 300;         // the read and write timeouts the rows set
// How much longer than its timeout a read may take (an emulated machine is slow).
constexpr long long kReadSlackMs = 2000;
// Long enough for an answer to reach the driver (or the chip) after the write.
constexpr std::uint32_t kAnswerArrivesMs = 500;
// What the link waits after FT_ResetPort before it uses the device again.
constexpr std::uint32_t kResetSettleMs = 300;
// Bytes behind each field that the driver must leave alone.
constexpr std::size_t kGuard = 8;
constexpr std::uint8_t kUntouched = 0xA5;

unsigned long U(DWORD value) { return static_cast<unsigned long>(value); }

// The listing as the rows found it: what they open by.
struct Listed {
    DWORD count = 0;
    std::vector<std::string> serials;
    std::vector<DWORD> locations;
};

// One row's findings.
class Checker {
public:
    bool failed() const { return !problems_.empty(); }
    const std::vector<std::string>& problems() const { return problems_; }
    const std::vector<std::string>& notes() const { return notes_; }

    // What the row found, shown under it whatever the outcome.
    void Note(std::string text) { notes_.push_back(std::move(text)); }

    // Notes a problem when ok is false; returns ok.
    bool Expect(bool ok, const char* format, ...) {
        if (ok) return true;
        char text[256];
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        problems_.emplace_back(text);
        return false;
    }

    bool Status(FT_STATUS status, const char* call) {
        return Expect(status == FT_OK, "%s returned status %lu, want FT_OK", call, U(status));
    }

private:
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
};

struct Context {
    std::uint8_t masterId = 0;
    Listed listed;
};

// An open handle that the row closes however it ends.
class Device {
public:
    ~Device() {
        if (handle != nullptr) FT_Close(handle);
    }
    FT_HANDLE handle = nullptr;
};

bool OpenIndex0(Checker& c, Device& device) {
    if (!c.Status(FT_Open(0, &device.handle), "FT_Open(0)")) {
        device.handle = nullptr;
        return false;
    }
    return c.Expect(device.handle != nullptr, "FT_Open(0) gave a null handle") &&
           c.Status(FT_SetTimeouts(device.handle, kTimeoutMs, kTimeoutMs), "FT_SetTimeouts(300, 300)");
}

bool WriteGetId(Checker& c, FT_HANDLE handle) {
    std::uint8_t request[1] = {kGetId};
    DWORD written = 0xFFFFFFFFu;
    return c.Status(FT_Write(handle, request, 1, &written), "FT_Write of 05") &&
           c.Expect(written == 1, "FT_Write of 05 wrote %lu bytes, want 1", U(written));
}

// Reads up to count bytes; false when the status is not FT_OK.
bool Read(Checker& c, FT_HANDLE handle, DWORD count, std::vector<std::uint8_t>* got) {
    std::vector<std::uint8_t> buffer(count + kGuard, kUntouched);
    DWORD received = 0xFFFFFFFFu;
    if (!c.Status(FT_Read(handle, buffer.data(), count, &received), "FT_Read")) return false;
    if (!c.Expect(received <= count, "FT_Read of %lu bytes reported %lu", U(count), U(received))) return false;
    for (std::size_t i = count; i < buffer.size(); ++i) {
        if (!c.Expect(buffer[i] == kUntouched, "FT_Read of %lu bytes wrote byte %u past them", U(count),
                      static_cast<unsigned>(i))) {
            return false;
        }
    }
    got->assign(buffer.begin(), buffer.begin() + received);
    return true;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", static_cast<unsigned>(b));
        text += byte;
    }
    return text.empty() ? "(nothing)" : text;
}

// Writes GET_ID and reads the 2-byte answer: the master's ID and 0x64.
bool ExchangeGetId(Checker& c, const Context& context, FT_HANDLE handle) {
    std::vector<std::uint8_t> answer;
    if (!WriteGetId(c, handle) || !Read(c, handle, 2, &answer)) return false;
    const std::vector<std::uint8_t> want = {context.masterId, kStatusOk};
    return c.Expect(answer == want, "GET_ID answered %s, want %s", Hex(answer).c_str(), Hex(want).c_str());
}

// Whether a string field of size bytes ends within it, the guard behind it
// untouched.
bool FieldEnds(Checker& c, const std::uint8_t* field, std::size_t size, const char* name, DWORD index) {
    if (!c.Expect(std::memchr(field, 0, size) != nullptr, "device %lu: the %s has no terminating zero within %u bytes",
                  U(index), name, static_cast<unsigned>(size))) {
        return false;
    }
    for (std::size_t i = size; i < size + kGuard; ++i) {
        if (field[i] != kUntouched) {
            return c.Expect(false, "device %lu: the %s was written past its %u bytes", U(index), name,
                            static_cast<unsigned>(size));
        }
    }
    return true;
}

void ListingCounts(Checker& c, Context& context) {
    DWORD number = 0xFFFFFFFFu;
    if (!c.Status(FT_ListDevices(&number, nullptr, FT_LIST_NUMBER_ONLY), "FT_ListDevices(FT_LIST_NUMBER_ONLY)")) return;
    c.Expect(number >= 1, "FT_ListDevices counted %lu devices, want at least the master", U(number));
    DWORD snapshot = 0xFFFFFFFFu;
    if (!c.Status(FT_CreateDeviceInfoList(&snapshot), "FT_CreateDeviceInfoList")) return;
    c.Expect(snapshot == number, "FT_CreateDeviceInfoList counted %lu devices, FT_ListDevices %lu", U(snapshot),
             U(number));
    context.listed.count = snapshot;
}

void ListingDetails(Checker& c, Context& context) {
    DWORD count = 0;
    if (!c.Status(FT_CreateDeviceInfoList(&count), "FT_CreateDeviceInfoList")) return;
    context.listed = Listed{};
    context.listed.count = count;
    for (DWORD index = 0; index < count; ++index) {
        DWORD flags = 0, type = 0, id = 0, location = 0;
        std::uint8_t serial[FT_SERIAL_NUMBER_SIZE + kGuard];
        std::uint8_t description[FT_DESCRIPTION_SIZE + kGuard];
        std::memset(serial, kUntouched, sizeof serial);
        std::memset(description, kUntouched, sizeof description);
        FT_HANDLE handle = nullptr;
        if (!c.Status(FT_GetDeviceInfoDetail(index, &flags, &type, &id, &location, serial, description, &handle),
                      "FT_GetDeviceInfoDetail of a listed index")) {
            return;
        }
        if (!FieldEnds(c, serial, FT_SERIAL_NUMBER_SIZE, "serial number", index) ||
            !FieldEnds(c, description, FT_DESCRIPTION_SIZE, "description", index)) {
            return;
        }
        context.listed.serials.emplace_back(reinterpret_cast<const char*>(serial));
        context.listed.locations.push_back(location);
        char note[96];
        std::snprintf(note, sizeof note, "device %lu: serial number \"%s\", location 0x%lX", U(index),
                      context.listed.serials.back().c_str(), U(location));
        c.Note(note);
    }
    DWORD flags = 0, type = 0, id = 0, location = 0;
    char serial[FT_SERIAL_NUMBER_SIZE] = {}, description[FT_DESCRIPTION_SIZE] = {};
    FT_HANDLE handle = nullptr;
    c.Expect(FT_GetDeviceInfoDetail(count, &flags, &type, &id, &location, serial, description, &handle) != FT_OK,
             "FT_GetDeviceInfoDetail(%lu), past the %lu listed, succeeded", U(count), U(count));
}

void OpenMissingIndex(Checker& c, Context& context) {
    Device device;
    const FT_STATUS status = FT_Open(static_cast<int>(context.listed.count), &device.handle);
    if (status != FT_OK) device.handle = nullptr;  // the link keeps no handle of a failed open
    c.Expect(status != FT_OK, "FT_Open(%lu), past the %lu listed, succeeded", U(context.listed.count),
             U(context.listed.count));
}

bool Listed0(Checker& c, const Context& context) {
    return c.Expect(!context.listed.serials.empty(), "the listing rows found no device to open");
}

// Opened by FT_OpenEx, it must be device 0: it answers with the master's ID.
void CheckOpenedEx(Checker& c, const Context& context, FT_STATUS status, Device& device, const char* how) {
    if (!c.Expect(status == FT_OK, "FT_OpenEx by the %s of device 0 returned status %lu", how, U(status))) {
        device.handle = nullptr;
        return;
    }
    if (!c.Status(FT_SetTimeouts(device.handle, kTimeoutMs, kTimeoutMs), "FT_SetTimeouts(300, 300)")) return;
    ExchangeGetId(c, context, device.handle);
}

void CheckMissingEx(Checker& c, FT_STATUS status, Device& device, const char* what) {
    if (status != FT_OK) device.handle = nullptr;
    c.Expect(status != FT_OK, "FT_OpenEx by %s, which no device has, succeeded", what);
}

void OpenBySerial(Checker& c, Context& context) {
    if (!Listed0(c, context)) return;
    std::string serial = context.listed.serials[0];
    {
        Device device;
        CheckOpenedEx(c, context, FT_OpenEx(&serial[0], FT_OPEN_BY_SERIAL_NUMBER, &device.handle), device,
                      "serial number");
    }
    std::string missing = "KT47-NONE";
    for (bool taken = true; taken;) {
        taken = false;
        for (const std::string& listed : context.listed.serials) taken = taken || listed == missing;
        if (taken) missing += "X";
    }
    Device device;
    CheckMissingEx(c, FT_OpenEx(&missing[0], FT_OPEN_BY_SERIAL_NUMBER, &device.handle), device,
                   ("serial number \"" + missing + "\"").c_str());
}

void OpenByLocation(Checker& c, Context& context) {
    if (!Listed0(c, context)) return;
    const DWORD location = context.listed.locations[0];
    {
        Device device;
        CheckOpenedEx(c, context,
                      FT_OpenEx(reinterpret_cast<void*>(static_cast<std::uintptr_t>(location)), FT_OPEN_BY_LOCATION,
                                &device.handle),
                      device, "location");
    }
    DWORD missing = 0x7FFF0000u;
    for (bool taken = true; taken;) {
        taken = false;
        for (DWORD listed : context.listed.locations) taken = taken || listed == missing;
        if (taken) ++missing;
    }
    Device device;
    char what[48];
    std::snprintf(what, sizeof what, "location 0x%lX", U(missing));
    CheckMissingEx(c,
                   FT_OpenEx(reinterpret_cast<void*>(static_cast<std::uintptr_t>(missing)), FT_OPEN_BY_LOCATION,
                             &device.handle),
                   device, what);
}

void DirectGetId(Checker& c, Context& context) {
    Device device;
    if (OpenIndex0(c, device)) ExchangeGetId(c, context, device.handle);
}

void ShortReadAtTimeout(Checker& c, Context& context) {
    Device device;
    if (!OpenIndex0(c, device) || !WriteGetId(c, device.handle)) return;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> answer;
    const bool read = Read(c, device.handle, 10, &answer);
    const long long tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!read) return;
    const std::vector<std::uint8_t> want = {context.masterId, kStatusOk};
    c.Expect(answer == want, "a read of 10 bytes after GET_ID gave %s, want the 2 bytes %s", Hex(answer).c_str(),
             Hex(want).c_str());
    c.Expect(tookMs <= kTimeoutMs + kReadSlackMs, "the read took %ld ms with a read timeout of %lu ms",
             static_cast<long>(tookMs), U(kTimeoutMs));
}

// How the link reads a relay reply: by the bytes that must come, in steps.
void ReplyReadInSteps(Checker& c, Context& context) {
    Device device;
    if (!OpenIndex0(c, device) || !WriteGetId(c, device.handle)) return;
    std::vector<std::uint8_t> first, second, after;
    if (!Read(c, device.handle, 1, &first)) return;
    const auto start = std::chrono::steady_clock::now();
    if (!Read(c, device.handle, 1, &second)) return;
    const long long tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::vector<std::uint8_t> wantFirst = {context.masterId}, wantSecond = {kStatusOk};
    c.Expect(first == wantFirst, "the first read of 1 byte after GET_ID gave %s, want %s", Hex(first).c_str(),
             Hex(wantFirst).c_str());
    c.Expect(second == wantSecond, "the second read of 1 byte gave %s, want %s", Hex(second).c_str(),
             Hex(wantSecond).c_str());
    c.Expect(tookMs < static_cast<long long>(kTimeoutMs), "the second read, of a byte already there, waited %ld ms",
             static_cast<long>(tookMs));
    if (!Read(c, device.handle, 1, &after)) return;
    c.Expect(after.empty(), "a read past the answer gave %s, want nothing at its timeout", Hex(after).c_str());
}

void Latency(Checker& c, Context&) {
    Device device;
    if (!OpenIndex0(c, device)) return;
    if (!c.Status(FT_SetLatencyTimer(device.handle, 2), "FT_SetLatencyTimer(2)")) return;
    unsigned char latency = 0xFF;
    if (!c.Status(FT_GetLatencyTimer(device.handle, &latency), "FT_GetLatencyTimer")) return;
    c.Expect(latency == 2, "FT_GetLatencyTimer read %u ms after FT_SetLatencyTimer(2)", latency);
}

void PurgeDropsAnswer(Checker& c, Context& context) {
    Device device;
    if (!OpenIndex0(c, device) || !WriteGetId(c, device.handle)) return;
    platform::SleepMilliseconds(kAnswerArrivesMs);
    if (!c.Status(FT_Purge(device.handle, FT_PURGE_RX), "FT_Purge(FT_PURGE_RX)")) return;
    std::vector<std::uint8_t> late;
    if (!Read(c, device.handle, 2, &late)) return;
    if (!c.Expect(late.empty(), "after FT_Purge a read of 2 bytes gave %s, want nothing", Hex(late).c_str())) return;
    // The link carries on: the next exchange gets its own answer, whole.
    ExchangeGetId(c, context, device.handle);
}

void ResetKeepsHandle(Checker& c, Context& context) {
    Device device;
    if (!OpenIndex0(c, device) || !c.Status(FT_ResetPort(device.handle), "FT_ResetPort")) return;
    platform::SleepMilliseconds(kResetSettleMs);
    if (!c.Status(FT_SetTimeouts(device.handle, kTimeoutMs, kTimeoutMs), "FT_SetTimeouts(300, 300) after the reset")) {
        return;
    }
    ExchangeGetId(c, context, device.handle);
}

void CloseEndsHandle(Checker& c, Context& context) {
    Device device;
    if (!OpenIndex0(c, device)) return;
    const FT_HANDLE handle = device.handle;
    device.handle = nullptr;  // closed here, not again
    if (!c.Status(FT_Close(handle), "FT_Close")) return;
    std::uint8_t request[1] = {kGetId};
    DWORD written = 0;
    c.Expect(FT_Write(handle, request, 1, &written) != FT_OK, "FT_Write on a closed handle succeeded");
    std::uint8_t answer[2] = {};
    DWORD received = 0;
    c.Expect(FT_Read(handle, answer, 2, &received) != FT_OK, "FT_Read on a closed handle succeeded");
    // Closed, the device is free again.
    Device again;
    if (OpenIndex0(c, again)) ExchangeGetId(c, context, again.handle);
}

struct Row {
    const char* name;
    void (*run)(Checker&, Context&);
};

// In order: the listing rows record what the open rows open by.
const Row kRows[] = {
    {"FT_ListDevices (FT_LIST_NUMBER_ONLY) and FT_CreateDeviceInfoList count the same devices", ListingCounts},
    {"FT_GetDeviceInfoDetail reads every listed index within its fields, and fails past the end", ListingDetails},
    {"FT_Open of the index past the listing fails", OpenMissingIndex},
    {"FT_OpenEx by device 0's listed serial number opens it; an unlisted one fails", OpenBySerial},
    {"FT_OpenEx by device 0's listed location opens it; an unlisted one fails", OpenByLocation},
    {"direct GET_ID: FT_Write of 05, FT_Read of 2 answers the master's ID and 64", DirectGetId},
    {"FT_Read of more than the device sends: FT_OK and the bytes that came, within the read timeout",
     ShortReadAtTimeout},
    {"an answer read in steps: FT_Read of 1 byte, then of the 1 byte already there at once, then nothing",
     ReplyReadInSteps},
    {"FT_SetLatencyTimer(2), then FT_GetLatencyTimer reads 2", Latency},
    {"FT_Purge(FT_PURGE_RX) drops an answer not yet read", PurgeDropsAnswer},
    {"FT_ResetPort; after the link's 300 ms the same handle answers GET_ID", ResetKeepsHandle},
    {"FT_Close; FT_Write and FT_Read on the closed handle fail; the device opens again", CloseEndsHandle},
};

bool ParseId(const char* text, std::uint8_t* id) {
    if (text == nullptr || *text < '0' || *text > '9' || std::strlen(text) > 3) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value > 254) return false;
    *id = static_cast<std::uint8_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Context context;
    if (argc != 2 || !ParseId(argv[1], &context.masterId)) {
        std::fprintf(stderr, "usage: d2xx-contract MASTER_ID (the ID, 0 to 254, that device 0 answers GET_ID with)\n");
        return 2;
    }
    d2xx_contract::PrepareDevice(context.masterId);
    bool passed = true;
    for (const Row& row : kRows) {
        Checker checker;
        row.run(checker, context);
        std::fprintf(stderr, "%s %s\n", checker.failed() ? "FAIL" : "ok  ", row.name);
        for (const std::string& note : checker.notes()) std::fprintf(stderr, "       %s\n", note.c_str());
        for (const std::string& problem : checker.problems()) std::fprintf(stderr, "       %s\n", problem.c_str());
        passed = passed && !checker.failed();
    }
    std::fflush(stderr);
    std::printf("d2xx contract: %s\n", passed ? "PASSED" : "FAILED");
    return passed ? 0 : 1;
}
