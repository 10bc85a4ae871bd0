#include "kt47/master/DeviceList.h"

#include <cstring>

namespace {

// Copies a driver string of at most size bytes, stopping at its zero, so
// that a string the driver did not terminate never runs past its field.
void CopyBounded(char* to, const char* from, std::size_t size) {
    std::size_t n = 0;
    while (n + 1 < size && from[n] != '\0') ++n;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

FT_STATUS ListDevices(DeviceInfo* devices, std::size_t capacity, std::size_t* count) {
    *count = 0;
    DWORD attached = 0;
    const FT_STATUS listed = FT_CreateDeviceInfoList(&attached);
    if (listed != FT_OK) return listed;
    for (DWORD index = 0; index < attached; ++index) {
        if (index >= capacity) continue;
        DeviceInfo& info = devices[index];
        // One byte more than the driver may write, so that its strings end here.
        char serial[FT_SERIAL_NUMBER_SIZE + 1] = {};
        char description[FT_DESCRIPTION_SIZE + 1] = {};
        FT_HANDLE handle = nullptr;
        info = DeviceInfo{};
        info.index = index;
        const FT_STATUS status = FT_GetDeviceInfoDetail(index, &info.flags, &info.type, &info.id, &info.locationId,
                                                        serial, description, &handle);
        if (status != FT_OK) {
            *count = index;
            return status;
        }
        CopyBounded(info.serial, serial, sizeof info.serial);
        CopyBounded(info.description, description, sizeof info.description);
    }
    *count = attached;
    return FT_OK;
}
