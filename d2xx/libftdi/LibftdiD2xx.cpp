// The D2XX functions over libftdi1 and libusb-1.0, for Linux and macOS.
#include <ftdi.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>

#include "d2xx/d2xx.h"
#include "d2xx/libftdi/PacketReader.h"

namespace {

// What an FT_HANDLE points to.
struct Device {
    ftdi_context* context;
    DWORD readTimeoutMs = 0;  // 0: the driver's default, no timeout
    ftdi_read::PacketReader reader;

    Device(ftdi_context* ctx, int packetSize) : context(ctx), reader(packetSize) {}
};

Device* DeviceOf(FT_HANDLE handle) { return static_cast<Device*>(handle); }

std::uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The chips' standard product IDs under FTDI's vendor ID, as libftdi matches
// them when asked for vendor and product 0.
int FindAll(ftdi_context* context, ftdi_device_list** list) { return ftdi_usb_find_all(context, list, 0, 0); }

void ExplainMissingPermissionOnce(libusb_device* device) {
    static bool explained = false;
    if (explained) return;
    explained = true;
    std::fprintf(stderr,
                 "kt47: no permission to open the FTDI device on USB bus %d, device %d.\n"
                 "kt47: install contrib/udev/60-kt47-ftdi.rules into /etc/udev/rules.d, run\n"
                 "kt47: 'sudo udevadm control --reload && sudo udevadm trigger', and plug the master in again.\n",
                 libusb_get_bus_number(device), libusb_get_device_address(device));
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

    FT_STATUS status = FT_OK;
    if (found <= index || entry == nullptr) {
        status = FT_DEVICE_NOT_FOUND;
    } else if (!MayOpen(entry->dev) || ftdi_usb_open_dev(context, entry->dev) != 0) {
        // ftdi_usb_open_dev detaches the kernel's ftdi_sio driver first.
        status = FT_DEVICE_NOT_OPENED;
    }
    ftdi_list_free(&list);
    if (status != FT_OK) {
        ftdi_free(context);
        return status;
    }
    *handle = new Device(context, static_cast<int>(context->max_packet_size));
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
    ftdi_context* context = device->context;
    // libftdi names endpoints from the chip's side: out_ep carries the chip's
    // output, the bytes we read.
    const ftdi_read::BulkIn bulkIn = [context](std::uint8_t* data, int size, int* transferred, unsigned timeoutMs) {
        return libusb_bulk_transfer(context->usb_dev, static_cast<unsigned char>(context->out_ep), data, size,
                                    transferred, timeoutMs);
    };
    std::size_t got = 0;
    const ftdi_read::ReadResult result =
        device->reader.Read(bulkIn, NowMs, static_cast<std::uint8_t*>(buffer), count, &got, device->readTimeoutMs);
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
    ftdi_usb_close(device->context);
    ftdi_free(device->context);
    delete device;
    return FT_OK;
}

}  // extern "C"
