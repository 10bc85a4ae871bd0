// A stand-in for FTDI's FTD2XX.dll, written for the tests on their own: the
// driver's exports (from kt47/d2xx/ftd2xx/ftd2xx.def) over one KT47 master
// with children behind it, kept as plainly as the wire allows. It has none
// of the simulator's code and not its mark, so a program built for FTDI's
// driver takes it for the driver; the tests show that the programs then work
// and that what they send is what the protocol says.
//   STAND_IN_FTD2XX       the children's IDs, "12,34" (default "12"), or
//                         "none": no device attached
//   STAND_IN_FTD2XX_WIRE  a file that gets one line per FT_Write: its bytes
//                         in hex, "08 01 00 FF ..."
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kt47/d2xx/d2xx.h"

namespace {

const char kSerial[] = "STANDIN1";
const char kDescription[] = "KT47 master";
constexpr DWORD kLocation = 0x31;
constexpr unsigned char kMasterId = 1;
constexpr unsigned char kOk = 0x64;
constexpr unsigned char kRefused = 0x65;

struct Device {
    bool attached = true;
    bool open = false;
    unsigned char latency = 16;
    std::vector<unsigned char> children;
    std::vector<unsigned char> pending;  // what the chip holds for the next reads
};

Device& TheDevice() {
    static Device device = [] {
        Device d;
        const char* text = std::getenv("STAND_IN_FTD2XX");
        std::string ids = text != nullptr && *text != '\0' ? text : "12";
        if (ids == "none") {
            d.attached = false;
            return d;
        }
        for (const char* p = ids.c_str(); *p != '\0';) {
            d.children.push_back(static_cast<unsigned char>(std::strtoul(p, nullptr, 10)));
            p = std::strchr(p, ',');
            if (p == nullptr) break;
            ++p;
        }
        return d;
    }();
    return device;
}

bool IsOpen(FT_HANDLE handle) { return handle == &TheDevice() && TheDevice().open; }

void RecordWrite(const unsigned char* bytes, DWORD count) {
    const char* path = std::getenv("STAND_IN_FTD2XX_WIRE");
    if (path == nullptr || *path == '\0') return;
    FILE* file = std::fopen(path, "ab");
    if (file == nullptr) return;
    for (DWORD i = 0; i < count; ++i) std::fprintf(file, i == 0 ? "%02X" : " %02X", bytes[i]);
    std::fputc('\n', file);
    std::fclose(file);
}

unsigned char Sum(const std::vector<unsigned char>& bytes) {
    unsigned sum = 0;
    for (unsigned char b : bytes) sum += b;
    return static_cast<unsigned char>(sum);
}

// A child's reply piece to its frame (code, payload, checksum): data, status, checksum.
std::vector<unsigned char> ChildAnswer(unsigned char& id, const unsigned char* frame, std::size_t length) {
    std::vector<unsigned char> piece;
    const std::vector<unsigned char> body(frame, frame + (length > 0 ? length - 1 : 0));
    if (length < 2 || Sum(body) != frame[length - 1]) {
        piece = {kRefused};
    } else if (frame[0] == 0 && length == 2) {  // open
        piece = {0, kOk};
    } else if (frame[0] == 1 && length == 2) {  // close
        piece = {1, kOk};
    } else if (frame[0] == 3 && length == 2) {  // check
        piece = {3, kOk};
    } else if (frame[0] == 4 && length == 3) {  // set the ID
        id = frame[1];
        piece = {kOk};
    } else if (frame[0] == 5 && length == 2) {  // get the ID
        piece = {id, kOk};
    } else {
        piece = {kRefused};
    }
    piece.push_back(Sum(piece));
    return piece;
}

// The master's answer to a request: a relay (code 8), or a command of its own.
std::vector<unsigned char> MasterAnswer(const unsigned char* request, std::size_t length) {
    Device& device = TheDevice();
    if (length == 1 && request[0] == 5) return {kMasterId, kOk};
    if (length == 1 && request[0] == 3) return {3, kOk};
    if (length < 2 || request[0] != 8) return {kRefused};
    std::vector<unsigned char> reply;
    std::size_t pos = 2;
    for (unsigned records = request[1]; records > 0; --records) {
        if (length - pos < 6) return {kRefused};
        const unsigned char channel = request[pos], id = request[pos + 1];
        const std::size_t frameLength = request[pos + 2] | (request[pos + 3] << 8);
        pos += 6;
        if (length - pos < frameLength) return {kRefused};
        std::vector<unsigned char> piece;
        for (unsigned char& child : device.children) {
            if (channel == 0 && (id == 255 || id == child)) {
                piece = ChildAnswer(child, request + pos, frameLength);
                break;
            }
        }
        pos += frameLength;
        reply.insert(reply.end(), {channel, id, static_cast<unsigned char>(piece.size()), 0});
        reply.insert(reply.end(), piece.begin(), piece.end());
    }
    reply.push_back(kOk);
    return reply;
}

void CopyText(void* to, const char* text, std::size_t size) {
    if (to != nullptr) std::snprintf(static_cast<char*>(to), size, "%s", text);
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* arg1, void*, DWORD flags) {
    if ((flags & FT_LIST_NUMBER_ONLY) == 0 || arg1 == nullptr) return FT_INVALID_PARAMETER;
    *static_cast<DWORD*>(arg1) = TheDevice().attached ? 1 : 0;
    return FT_OK;
}

FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count) {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    *count = TheDevice().attached ? 1 : 0;
    return FT_OK;
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId,
                                        void* serial, void* description, FT_HANDLE* handle) {
    Device& device = TheDevice();
    if (!device.attached || index != 0) return FT_DEVICE_NOT_FOUND;
    if (flags != nullptr) *flags = 0;
    if (type != nullptr) *type = 5;
    if (id != nullptr) *id = 0x04036001;
    if (locationId != nullptr) *locationId = kLocation;
    CopyText(serial, kSerial, FT_SERIAL_NUMBER_SIZE);
    CopyText(description, kDescription, FT_DESCRIPTION_SIZE);
    if (handle != nullptr) *handle = device.open ? &device : nullptr;
    return FT_OK;
}

FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle) {
    Device& device = TheDevice();
    if (!device.attached || index != 0) return FT_DEVICE_NOT_FOUND;
    if (device.open) return FT_DEVICE_NOT_OPENED;
    device.open = true;
    device.pending.clear();
    *handle = &device;
    return FT_OK;
}

FT_STATUS FT_API FT_OpenEx(void* arg, DWORD how, FT_HANDLE* handle) {
    const bool matches = (how == FT_OPEN_BY_SERIAL_NUMBER && std::strcmp(static_cast<char*>(arg), kSerial) == 0) ||
                         (how == FT_OPEN_BY_DESCRIPTION && std::strcmp(static_cast<char*>(arg), kDescription) == 0) ||
                         (how == FT_OPEN_BY_LOCATION && reinterpret_cast<std::uintptr_t>(arg) == kLocation);
    return matches ? FT_Open(0, handle) : FT_DEVICE_NOT_FOUND;
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, DWORD, DWORD) { return IsOpen(handle) ? FT_OK : FT_INVALID_HANDLE; }

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, unsigned char latencyMs) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    TheDevice().latency = latencyMs < 1 ? 1 : latencyMs;
    return FT_OK;
}

FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* latencyMs) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    *latencyMs = TheDevice().latency;
    return FT_OK;
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, DWORD mask) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    if ((mask & FT_PURGE_RX) != 0) TheDevice().pending.clear();
    return FT_OK;
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    RecordWrite(bytes, count);
    const std::vector<unsigned char> answer = MasterAnswer(bytes, count);
    TheDevice().pending.insert(TheDevice().pending.end(), answer.begin(), answer.end());
    *written = count;
    return FT_OK;
}

// What has arrived, up to count; fewer when no more came within the timeout.
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    std::vector<unsigned char>& pending = TheDevice().pending;
    const DWORD n = count < pending.size() ? count : static_cast<DWORD>(pending.size());
    if (n > 0) std::memcpy(buffer, pending.data(), n);
    pending.erase(pending.begin(), pending.begin() + n);
    *received = n;
    return FT_OK;
}

FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    TheDevice().pending.clear();
    return FT_OK;
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    if (!IsOpen(handle)) return FT_INVALID_HANDLE;
    TheDevice().open = false;
    return FT_OK;
}

FT_STATUS FT_API FT_GetLibraryVersion(DWORD* version) {
    *version = 0x00030215;
    return FT_OK;
}

}  // extern "C"
