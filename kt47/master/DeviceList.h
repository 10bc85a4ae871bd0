// The FTDI devices attached to this machine, as the D2XX driver lists them:
// index, serial number, description, location and whether another program
// (or a kernel driver) holds the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kt47/d2xx/d2xx.h"

struct DeviceInfo {
    std::uint32_t index;
    DWORD flags;       // FT_FLAGS_OPENED: held elsewhere
    DWORD type;        // the driver's chip type number
    DWORD id;          // USB vendor ID << 16 | product ID
    DWORD locationId;  // where it hangs on the USB; the value FT_OPEN_BY_LOCATION takes
    char serial[FT_SERIAL_NUMBER_SIZE];
    char description[FT_DESCRIPTION_SIZE];

    bool Busy() const { return (flags & FT_FLAGS_OPENED) != 0; }
};

// Lists the attached devices into devices[0 .. capacity-1] and sets *count to
// the number attached (which may exceed capacity; entries past capacity are not
// written). Strings are always zero-terminated, whatever the driver wrote.
// Returns FT_OK, or the status of the D2XX call that failed (*count is then
// the number of entries written). Allocates nothing.
FT_STATUS ListDevices(DeviceInfo* devices, std::size_t capacity, std::size_t* count);
