// kt47 list: every FTDI device, and the master's ID where it opens.
#include <cstdio>

#include "kt47/master/DeviceList.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

int RunList(Context& context) {
    DeviceInfo devices[bus::kMaxListedDevices];
    std::size_t count = 0;
    // With --wait: until some device is attached (or the listing fails).
    const FT_STATUS status = bus::ListDevicesWaiting(devices, &count, context.options.choice.waitSeconds,
                                                [](FT_STATUS listing, std::size_t listed) {
                                                    return listing != FT_OK || listed > 0;
                                                });
    if (status != FT_OK) {
        return context.output.Fail(kExitCommunication,
                                   "listing the FTDI devices failed: FT_CreateDeviceInfoList or FT_GetDeviceInfoDetail "
                                   "status " + std::to_string(status));
    }
    if (count > bus::kMaxListedDevices) {
        context.output.Note(std::to_string(count) + " devices attached; the first " + std::to_string(bus::kMaxListedDevices) +
                            " are listed");
        count = bus::kMaxListedDevices;
    }
    if (!context.output.Json()) {
        context.output.Result({}, count == 0 ? "no FTDI device attached\n"
                                             : "index  serial            location    busy  master  description\n");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const DeviceInfo& device = devices[i];
        // The master's ID, asked over a link of its own, where the device opens.
        int masterId = -1;
        if (!device.Busy()) {
            KT47 probe;
            probe.timeoutMs = context.options.choice.timeoutMs;
            if (probe.OpenByIndex(device.index) && probe.SetTimeouts(context.options.choice.timeoutMs) &&
                probe.GetId() && probe.status == CM_STATUS_OK) {
                masterId = probe.id;
            }
            probe.Close();
        }
        nlohmann::json object = {{"index", device.index},
                                 {"serial", device.serial},
                                 {"description", device.description},
                                 {"location", device.locationId},
                                 {"busy", device.Busy()},
                                 {"master_id", nullptr}};
        if (masterId >= 0) object["master_id"] = masterId;
        char line[256];
        const std::string serial = device.serial[0] != '\0' ? Printable(device.serial) : "(blank)";
        std::snprintf(line, sizeof line, "%5u  %-16s  0x%08X  %-4s  %-6s  %s\n", static_cast<unsigned>(device.index),
                      serial.c_str(), static_cast<unsigned>(device.locationId), device.Busy() ? "yes" : "no",
                      masterId >= 0 ? std::to_string(masterId).c_str() : "-", Printable(device.description).c_str());
        context.output.Result(object, line);
    }
    if (!context.output.Json()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (devices[i].Busy()) {
                context.output.Result({}, "busy: another program has the device open, or the kernel's serial "
                                          "driver (ftdi_sio) holds it\n");
                break;
            }
        }
    }
    return kExitDone;
}

}  // namespace tool
