// kt47 list: every FTDI device as the driver's listing shows it, opening
// nothing and writing nothing (an FTDI adapter on the bench that is not ours
// keeps its driver and its bytes); kt47 list --probe also opens each free
// device and asks the master's ID, with a short timeout.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "kt47/master/DeviceList.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace tool {

namespace {

// A probe's timeout when --timeout is not given: a master answers its
// GET_ID within a few milliseconds; a device that is no master need not
// hold the listing up for long.
constexpr std::uint32_t kProbeTimeoutMs = 250;

class List : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_flag("--probe", probe_,
                         "also open each free device and ask the master's ID (writes to every device listed)");
    }
    int Run(Context& context) override;

private:
    bool probe_ = false;
};

// The master's ID, asked over a link of its own, where the device opens; -1 when not.
int ProbeMasterId(const DeviceInfo& device, std::uint32_t timeoutMs) {
    if (device.Busy()) return -1;
    KT47 probe;
    probe.timeoutMs = timeoutMs;
    int masterId = -1;
    if (probe.OpenByIndex(device.index) && probe.SetTimeouts(timeoutMs) && probe.GetId() &&
        probe.status == CM_STATUS_OK) {
        masterId = probe.id;
    }
    probe.Close();
    return masterId;
}

}  // namespace

std::unique_ptr<Command> MakeList() { return std::make_unique<List>(); }

int List::Run(Context& context) {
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
    const std::uint32_t timeoutMs = context.options.timeoutGiven ? context.options.choice.timeoutMs : kProbeTimeoutMs;
    if (!context.output.Json()) {
        context.output.Result(LineType::Device, {},
                              count == 0 ? "no FTDI device attached\n"
                              : probe_   ? "index  serial            location    busy  master  description\n"
                                         : "index  serial            location    busy  description\n");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const DeviceInfo& device = devices[i];
        const int masterId = probe_ ? ProbeMasterId(device, timeoutMs) : -1;
        nlohmann::json object = {{"index", device.index},
                                 {"serial", device.serial},
                                 {"description", device.description},
                                 {"location", device.locationId},
                                 {"busy", device.Busy()},
                                 {"probed", probe_},
                                 {"master_id", nullptr}};
        if (masterId >= 0) object["master_id"] = masterId;
        const std::string heldBy = device.Busy() ? bus::HeldBy(devices, count, i) : "";
        if (!heldBy.empty()) object["held_by"] = heldBy;
        char line[256];
        const std::string serial = device.serial[0] != '\0' ? Printable(device.serial) : "(blank)";
        const std::string master = !probe_ ? "" : masterId >= 0 ? std::to_string(masterId) : "-";
        std::snprintf(line, sizeof line, "%5u  %-16s  0x%08X  %-4s  %s%*s%s\n", static_cast<unsigned>(device.index),
                      serial.c_str(), static_cast<unsigned>(device.locationId), device.Busy() ? "yes" : "no",
                      master.c_str(), probe_ ? 8 - static_cast<int>(master.size()) : 0, "",
                      Printable(device.description).c_str());
        context.output.Result(LineType::Device, object, line);
    }
    if (!context.output.Json()) {
        // Who holds each busy device, where the system tells; the general
        // words once for the others.
        bool untold = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!devices[i].Busy()) continue;
            const std::string heldBy = bus::HeldBy(devices, count, i);
            if (heldBy.empty()) {
                untold = true;
            } else {
                context.output.Result(LineType::Device, {}, "busy: index " + std::to_string(i) + " is held by " + heldBy + "\n");
            }
        }
        if (untold) {
            context.output.Result(LineType::Device, {}, "busy: another program has the device open, or the kernel's serial "
                                      "driver (ftdi_sio) holds it\n");
        }
    }
    return kExitDone;
}

}  // namespace tool
