// The D2XX functions over libftdi1 and libusb-1.0, for Linux and macOS.
#include <ftdi.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "kt47/platform/Platform.h"
#include "kt47/d2xx/Driver.h"
#include "kt47/d2xx/d2xx.h"
#include "kt47/d2xx/libftdi/PacketReader.h"

namespace {

// What an FT_HANDLE points to.
struct Device {
    ftdi_context* context;
    DWORD readTimeoutMs = 0;  // 0: the driver's default, no timeout
    ftdi_read::PacketReader reader;

    Device(ftdi_context* ctx, int packetSize) : context(ctx), reader(packetSize) {}
};

// The devices this process has open; a handle is good while it is here.
constexpr int kMaxOpen = 16;
Device* openDevices[kMaxOpen] = {};

// The device of an open handle, or null: a handle that FT_Close has closed
// (or that never was one) is refused, not followed.
Device* DeviceOf(FT_HANDLE handle) {
    if (handle == nullptr) return nullptr;
    for (Device* device : openDevices) {
        if (device == handle) return device;
    }
    return nullptr;
}

std::uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// One bulk IN transfer from the chip. libftdi names endpoints from the chip's
// side: out_ep carries the chip's output, the bytes we read.
ftdi_read::BulkIn BulkInOf(ftdi_context* context) {
    return [context](std::uint8_t* data, int size, int* transferred, unsigned timeoutMs) {
        return libusb_bulk_transfer(context->usb_dev, static_cast<unsigned char>(context->out_ep), data, size,
                                    transferred, timeoutMs);
    };
}

// Reads out and drops what the chip holds for us, until a read finds nothing
// within kDrainWaitMs (at most kMaxDrainReads reads, for a device that never
// falls silent). The purge request alone should do it, but chips do not all
// take its value the same way round: QEMU's emulated FT232 empties its buffer
// toward the host on the value that libftdi sends for the other direction.
constexpr std::uint32_t kDrainWaitMs = 10;
constexpr int kMaxDrainReads = 16;

FT_STATUS DrainInput(Device* device) {
    const ftdi_read::BulkIn bulkIn = BulkInOf(device->context);
    std::uint8_t dropped[256];
    for (int read = 0; read < kMaxDrainReads; ++read) {
        std::size_t got = 0;
        const ftdi_read::ReadResult result =
            device->reader.Read(bulkIn, NowMs, dropped, sizeof dropped, &got, kDrainWaitMs);
        if (result != ftdi_read::ReadResult::Ok) return FT_IO_ERROR;
        if (got == 0) break;
    }
    device->reader.Discard();
    return FT_OK;
}

// The chips' standard product IDs under FTDI's vendor ID, as libftdi matches
// them when asked for vendor and product 0.
int FindAll(ftdi_context* context, ftdi_device_list** list) { return ftdi_usb_find_all(context, list, 0, 0); }

// Told once per process, through the platform's notice route (standard error
// unless the program installed a handler).
void ExplainMissingPermissionOnce(libusb_device* device) {
    static bool explained = false;
    if (explained) return;
    explained = true;
    char text[320];
    std::snprintf(text, sizeof text,
                  "kt47: no permission to open the FTDI device on USB bus %d, device %d.\n"
                  "kt47: install contrib/udev/60-kt47-ftdi.rules into /etc/udev/rules.d, run\n"
                  "kt47: 'sudo udevadm control --reload && sudo udevadm trigger', and plug the master in again.\n",
                  libusb_get_bus_number(device), libusb_get_device_address(device));
    platform::Notice(text);
}

// libusb's open tells a missing permission apart from other failures;
// libftdi's does not.
bool MayOpen(libusb_device* device) {
    libusb_device_handle* probe = nullptr;
    const int result = libusb_open(device, &probe);
    if (result == 0) {
        libusb_close(probe);
        return true;
    }
    if (result == LIBUSB_ERROR_ACCESS) ExplainMissingPermissionOnce(device);
    return false;
}

// Where a device hangs on the USB, as one number: the bus number in bits
// 24-31 and the port path below it, one hex digit per port from the root
// (bus 1, ports 2.4 give 0x01000024). A path deeper than six hubs or through
// a port above 15 cannot be written so: bit 23 and the device address stand
// for it instead.
DWORD LocationOf(libusb_device* device) {
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    DWORD path = 0;
    bool fits = depth >= 1 && depth <= 6;
    for (int i = 0; fits && i < depth; ++i) {
        fits = ports[i] >= 1 && ports[i] <= 15;
        path = (path << 4) | ports[i];
    }
    if (!fits) path = 0x800000u | libusb_get_device_address(device);
    return (static_cast<DWORD>(libusb_get_bus_number(device)) << 24) | path;
}

// The devices that FT_CreateDeviceInfoList found, for FT_GetDeviceInfoDetail.
struct ListedDevice {
    DWORD flags;
    DWORD id;
    DWORD location;
    char serial[FT_SERIAL_NUMBER_SIZE];
    char description[FT_DESCRIPTION_SIZE];
    FT_HANDLE handle;  // this process's handle when it had the device open
};
constexpr int kMaxListed = 32;
ListedDevice listed[kMaxListed];
DWORD listedCount = 0;

Device** FreeSlot() {
    for (Device*& slot : openDevices) {
        if (slot == nullptr) return &slot;
    }
    return nullptr;
}

Device* OpenHere(libusb_device* usb) {
    for (Device* device : openDevices) {
        if (device != nullptr && device->context->usb_dev != nullptr && libusb_get_device(device->context->usb_dev) == usb) {
            return device;
        }
    }
    return nullptr;
}

// Whether someone else holds the device: the kernel's ftdi_sio driver bound
// to it, or another process that claimed its interface.
bool HeldElsewhere(libusb_device* usb) {
    libusb_device_handle* probe = nullptr;
    if (libusb_open(usb, &probe) != 0) return false;  // no permission: nothing to tell
    bool held = libusb_kernel_driver_active(probe, 0) == 1;
    if (!held) {
        const int claimed = libusb_claim_interface(probe, 0);
        held = claimed == LIBUSB_ERROR_BUSY;
        if (claimed == 0) libusb_release_interface(probe, 0);
    }
    libusb_close(probe);
    return held;
}

// Opens one listed USB device into a new handle.
FT_STATUS OpenUsbDevice(ftdi_context* context, libusb_device* usb, FT_HANDLE* handle) {
    Device** slot = FreeSlot();
    if (slot == nullptr) return FT_INSUFFICIENT_RESOURCES;
    // ftdi_usb_open_dev detaches the kernel's ftdi_sio driver first.
    if (!MayOpen(usb) || ftdi_usb_open_dev(context, usb) != 0) return FT_DEVICE_NOT_OPENED;
    *slot = new Device(context, static_cast<int>(context->max_packet_size));
    *handle = *slot;
    return FT_OK;
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, DWORD flags) {
    (void)arg2;
    if (arg1 == nullptr || flags != FT_LIST_NUMBER_ONLY) return FT_INVALID_PARAMETER;
    *static_cast<DWORD*>(arg1) = 0;
    ftdi_context* context = ftdi_new();
    if (context == nullptr) return FT_IO_ERROR;
    ftdi_device_list* list = nullptr;
    const int found = FindAll(context, &list);
    ftdi_list_free(&list);
    ftdi_free(context);
    if (found < 0) return FT_IO_ERROR;
    *static_cast<DWORD*>(arg1) = static_cast<DWORD>(found);
    return FT_OK;
}

FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle) {
    if (handle == nullptr || index < 0) return FT_INVALID_PARAMETER;
    ftdi_context* context = ftdi_new();
    if (context == nullptr) return FT_INSUFFICIENT_RESOURCES;
    ftdi_device_list* list = nullptr;
    const int found = FindAll(context, &list);
    ftdi_device_list* entry = list;
    for (int i = 0; entry != nullptr && i < index; ++i) entry = entry->next;

    const FT_STATUS status =
        found <= index || entry == nullptr ? FT_DEVICE_NOT_FOUND : OpenUsbDevice(context, entry->dev, handle);
    ftdi_list_free(&list);
    if (status != FT_OK) ftdi_free(context);
    return status;
}

FT_STATUS FT_API FT_OpenEx(void* arg, DWORD how, FT_HANDLE* handle) {
    if (handle == nullptr || (how != FT_OPEN_BY_LOCATION && arg == nullptr)) return FT_INVALID_PARAMETER;
    if (how != FT_OPEN_BY_SERIAL_NUMBER && how != FT_OPEN_BY_DESCRIPTION && how != FT_OPEN_BY_LOCATION) {
        return FT_INVALID_PARAMETER;
    }
    ftdi_context* context = ftdi_new();
    if (context == nullptr) return FT_INSUFFICIENT_RESOURCES;
    ftdi_device_list* list = nullptr;
    FindAll(context, &list);
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (ftdi_device_list* entry = list; entry != nullptr; entry = entry->next) {
        bool matches = false;
        if (how == FT_OPEN_BY_LOCATION) {
            matches = LocationOf(entry->dev) == static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(arg));
        } else {
            char description[FT_DESCRIPTION_SIZE] = {};
            char serial[FT_SERIAL_NUMBER_SIZE] = {};
            if (ftdi_usb_get_strings(context, entry->dev, nullptr, 0, description, sizeof description, serial,
                                     sizeof serial) != 0) {
                continue;
            }
            const char* wanted = static_cast<const char*>(arg);
            matches = std::strcmp(how == FT_OPEN_BY_SERIAL_NUMBER ? serial : description, wanted) == 0;
        }
        if (!matches) continue;
        status = OpenUsbDevice(context, entry->dev, handle);
        break;
    }
    ftdi_list_free(&list);
    if (status != FT_OK) ftdi_free(context);
    return status;
}

FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* count) {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    *count = 0;
    listedCount = 0;
    ftdi_context* context = ftdi_new();
    if (context == nullptr) return FT_INSUFFICIENT_RESOURCES;
    ftdi_device_list* list = nullptr;
    const int found = FindAll(context, &list);
    for (ftdi_device_list* entry = list; entry != nullptr && listedCount < kMaxListed; entry = entry->next) {
        ListedDevice& device = listed[listedCount++];
        device = ListedDevice{};
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(entry->dev, &descriptor) == 0) {
            device.id = (static_cast<DWORD>(descriptor.idVendor) << 16) | descriptor.idProduct;
        }
        device.location = LocationOf(entry->dev);
        // The strings need the device opened for a moment; without permission
        // they stay empty. A device this process has open cannot be asked.
        Device* here = OpenHere(entry->dev);
        if (here == nullptr) {
            ftdi_usb_get_strings(context, entry->dev, nullptr, 0, device.description, sizeof device.description,
                                 device.serial, sizeof device.serial);
            device.serial[sizeof device.serial - 1] = '\0';
            device.description[sizeof device.description - 1] = '\0';
        }
        device.handle = here;
        if (here != nullptr || HeldElsewhere(entry->dev)) device.flags |= FT_FLAGS_OPENED;
    }
    ftdi_list_free(&list);
    ftdi_free(context);
    if (found < 0) return FT_IO_ERROR;
    *count = listedCount;
    return FT_OK;
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* locationId,
                                        void* serial, void* description, FT_HANDLE* handle) {
    if (index >= listedCount) return FT_DEVICE_NOT_FOUND;
    const ListedDevice& device = listed[index];
    if (flags != nullptr) *flags = device.flags;
    if (type != nullptr) *type = 0;  // not told apart here
    if (id != nullptr) *id = device.id;
    if (locationId != nullptr) *locationId = device.location;
    if (serial != nullptr) std::memcpy(serial, device.serial, sizeof device.serial);
    if (description != nullptr) std::memcpy(description, device.description, sizeof device.description);
    if (handle != nullptr) *handle = device.handle;
    return FT_OK;
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, DWORD readTimeoutMs, DWORD writeTimeoutMs) {
    Device* device = DeviceOf(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    device->readTimeoutMs = readTimeoutMs;
    // libusb takes 0 as no limit, as the driver does.
    device->context->usb_write_timeout = static_cast<int>(writeTimeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : writeTimeoutMs);
    return FT_OK;
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, unsigned char latencyMs) {
    Device* device = DeviceOf(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    // The chip's minimum is 1 ms and libftdi refuses 0: asking for 0 means
    // asking for the lowest latency.
    const unsigned char latency = latencyMs < 1 ? 1 : latencyMs;
    return ftdi_set_latency_timer(device->context, latency) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* latencyMs) {
    Device* device = DeviceOf(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (latencyMs == nullptr) return FT_INVALID_PARAMETER;
    return ftdi_get_latency_timer(device->context, latencyMs) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, DWORD mask) {
    Device* device = DeviceOf(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    if ((mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) return FT_INVALID_PARAMETER;
    if ((mask & FT_PURGE_RX) != 0) {
        device->reader.Discard();  // bytes kept from earlier packets go too
        if (ftdi_tciflush(device->context) != 0) return FT_IO_ERROR;
        const FT_STATUS drained = DrainInput(device);
        if (drained != FT_OK) return drained;
    }
    if ((mask & FT_PURGE_TX) != 0 && ftdi_tcoflush(device->context) != 0) return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written) {
    Device* device = DeviceOf(handle);
    if (written != nullptr) *written = 0;
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (written == nullptr || (buffer == nullptr && count > 0) || count > 0x7FFFFFFFu) return FT_INVALID_PARAMETER;
    const int sent = ftdi_write_data(device->context, static_cast<const unsigned char*>(buffer), static_cast<int>(count));
    if (sent < 0) return FT_IO_ERROR;
    *written = static_cast<DWORD>(sent);
    return FT_OK;
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received) {
    Device* device = DeviceOf(handle);
    if (received != nullptr) *received = 0;
    if (device == nullptr) return FT_INVALID_HANDLE;
    if (received == nullptr || (buffer == nullptr && count > 0)) return FT_INVALID_PARAMETER;
    std::size_t got = 0;
    const ftdi_read::ReadResult result = device->reader.Read(BulkInOf(device->context), NowMs,
                                                             static_cast<std::uint8_t*>(buffer), count, &got,
                                                             device->readTimeoutMs);
    *received = static_cast<DWORD>(got);
    return result == ftdi_read::ReadResult::Ok ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle) {
    Device* device = DeviceOf(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    // FTDI's driver resets the USB port, so that the device enumerates again.
    // libftdi offers the chip's own reset request instead: it clears the
    // chip's transmit and receive buffers but keeps the device on the bus and
    // its settings (timeouts, latency). Bytes we kept from earlier packets go too.
    device->reader.Discard();
    return ftdi_usb_reset(device->context) == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    Device* device = DeviceOf(handle);
    if (device == nullptr) return FT_INVALID_HANDLE;
    for (Device*& slot : openDevices) {
        if (slot == device) slot = nullptr;
    }
    ftdi_usb_close(device->context);
    ftdi_free(device->context);
    delete device;
    return FT_OK;
}

// Not FTDI's driver: its version is libftdi1's, told by DriverDescription.
FT_STATUS FT_API FT_GetLibraryVersion(DWORD*) { return FT_NOT_SUPPORTED; }

}  // extern "C"

namespace d2xx {
std::string DriverDescription() {
    const ftdi_version_info version = ftdi_get_library_version();
    return std::string("libftdi (libftdi1 ") + version.version_str + ", on libusb-1.0)";
}
// libusb is linked in; a device it cannot open is told when it is opened.
std::string DriverProblem() { return ""; }
}  // namespace d2xx
