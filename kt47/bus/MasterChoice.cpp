#include "kt47/bus/MasterChoice.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kt47/master/DeviceList.h"
#include "kt47/module/Protocol.h"
#include "kt47/platform/Platform.h"
#include "kt47/module/ErrorText.h"

namespace bus {

namespace {


// Notes what every open during a search came to, and the device kept.
class OpenWatcher : public LinkObserver {
public:
    explicit OpenWatcher(LinkObserver* forward) : forward_(forward) {}
    void OnLinkEvent(const LinkEvent& event) override {
        if (forward_ != nullptr) forward_->OnLinkEvent(event);
        if (event.kind != LinkEvent::Kind::Open) return;
        if (event.status == FT_OK) {
            lastOpened = static_cast<int>(event.index);
        } else {
            ++failedOpens;
        }
    }
    int failedOpens = 0;
    int lastOpened = -1;

private:
    LinkObserver* forward_;
};

const char* NameOf(MasterChoice::Way way) {
    switch (way) {
        case MasterChoice::Way::Serial: return "serial";
        case MasterChoice::Way::Location: return "location";
        case MasterChoice::Way::Index: return "index";
        case MasterChoice::Way::MasterId: return "master-id";
        default: return "first";
    }
}

// Whether the choice names the device listed at index: by its serial number
// or location, at its index, or (the first that opens, the search by master
// ID) every one.
bool Names(const MasterChoice& choice, const DeviceInfo& device, std::size_t index) {
    switch (choice.way) {
        case MasterChoice::Way::Serial: return choice.serial == device.serial;
        case MasterChoice::Way::Location: return device.locationId == choice.location;
        case MasterChoice::Way::Index: return index == choice.index;
        default: return true;
    }
}

// Whether the listing shows the device the choice names (or any, for the
// ways that take the first or search all).
bool Present(const MasterChoice& choice, const DeviceInfo* devices, std::size_t count) {
    const std::size_t listed = count < kMaxListedDevices ? count : kMaxListedDevices;
    switch (choice.way) {
        case MasterChoice::Way::Serial:
        case MasterChoice::Way::Location:
            for (std::size_t i = 0; i < listed; ++i) {
                if (Names(choice, devices[i], i)) return true;
            }
            return false;
        case MasterChoice::Way::Index: return count > choice.index;
        default: return count > 0;
    }
}

// What the system says holds the listed devices that chosen picks. A holder
// counts when its chip's serial number begins with a device's (the listing
// may cut it); for a device with a blank serial number, which cannot be told
// apart so, every holder of an FTDI chip does.
std::string HeldByChosen(const DeviceInfo* devices, std::size_t count,
                         const std::function<bool(std::size_t index)>& chosen) {
    const std::vector<platform::UsbHolder> all = platform::FtdiChipHolders();
    std::vector<platform::UsbHolder> named;
    bool blank = false;
    for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) {
        if (!chosen(i)) continue;
        const std::string serial = devices[i].serial;
        blank = blank || serial.empty();
        for (const platform::UsbHolder& holder : all) {
            if (!serial.empty() && holder.serial.rfind(serial, 0) == 0) named.push_back(holder);
        }
    }
    std::string who;
    for (const platform::UsbHolder& holder : blank && named.empty() ? all : named) {
        who += (who.empty() ? "" : ", ") + ("process " + holder.process + " on USB " + holder.chip);
        if (!holder.serial.empty()) who += " (serial number \"" + holder.serial + "\")";
    }
    return who;
}

// "A100", "B200" and (blank): the serial numbers the listing shows.
std::string SerialsListed(const DeviceInfo* devices, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) {
        text += (text.empty() ? "" : ", ") +
                (devices[i].serial[0] != '\0' ? "\"" + std::string(devices[i].serial) + "\"" : std::string("(blank)"));
    }
    return text;
}

// "index 0 at location 0x00000021, index 1 at location 0x00000022": the devices with this serial number.
std::string DevicesWithSerial(const std::string& serial, const DeviceInfo* devices, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) {
        if (serial != devices[i].serial) continue;
        char one[64];
        std::snprintf(one, sizeof one, "index %zu at location 0x%08X", i, static_cast<unsigned>(devices[i].locationId));
        text += (text.empty() ? "" : ", ") + std::string(one);
    }
    return text;
}

}  // namespace

namespace {

// The wait between looks: the caller's pause, or the platform's sleep.
bool PauseBetweenLooks(WaitPause* pause) {
    if (pause != nullptr) return pause->Pause(kWaitPollMs);
    platform::SleepMilliseconds(kWaitPollMs);
    return true;
}

}  // namespace

FT_STATUS ListDevicesWaiting(DeviceInfo* devices, std::size_t* count, std::uint32_t waitSeconds,
                             const std::function<bool(FT_STATUS status, std::size_t count)>& found,
                             WaitPause* pause) {
    FT_STATUS status = ListDevices(devices, kMaxListedDevices, count);
    for (std::uint64_t waited = 0; !found(status, *count) && waited < waitSeconds * 1000ull; waited += kWaitPollMs) {
        if (!PauseBetweenLooks(pause)) break;
        status = ListDevices(devices, kMaxListedDevices, count);
    }
    return status;
}

std::string HeldBy(const DeviceInfo* devices, std::size_t count, std::size_t index) {
    return HeldByChosen(devices, count, [index](std::size_t i) { return i == index; });
}

std::string WhatToDoAboutADeviceThatWillNotOpen(bool busy, const std::string& heldBy) {
    if (busy && !heldBy.empty()) return "it is busy: held by " + heldBy + "; end that program, or choose another master";
    if (busy) {
        return "it is busy: another program has it open, or the kernel's serial driver (ftdi_sio) holds it; "
               "close that program, or choose another master";
    }
    return "no permission or a driver conflict: on Linux install contrib/udev/60-kt47-ftdi.rules (see README) "
           "and plug the master in again; on Windows check that FTDI's D2XX driver is installed";
}

OpenedMaster OpenChosenMaster(KT47& master, const MasterChoice& choice, LinkObserver* trace, WaitPause* pause) {
    OpenedMaster opened;
    opened.chosenBy = NameOf(choice.way);
    DeviceInfo devices[kMaxListedDevices];
    std::size_t count = 0;
    ListDevicesWaiting(devices, &count, choice.waitSeconds,
                       [&](FT_STATUS, std::size_t listed) { return Present(choice, devices, listed); }, pause);
    const bool waitedOut = choice.waitSeconds > 0 && !Present(choice, devices, count);
    if (choice.way == MasterChoice::Way::Serial) {
        for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) {
            opened.matching += choice.serial == devices[i].serial ? 1 : 0;
        }
        if (opened.matching > 1) {
            opened.outcome = Outcome::NoMaster;
            opened.message = std::to_string(opened.matching) + " masters have serial number \"" + choice.serial +
                             "\" (" + DevicesWithSerial(choice.serial, devices, count) + "); none was opened";
            return opened;
        }
    }

    master.timeoutMs = choice.timeoutMs;
    master.ForgetError();
    OpenWatcher watcher(trace);
    master.SetObserver(&watcher);
    const auto open = [&]() {
        switch (choice.way) {
            case MasterChoice::Way::First: return master.Open(CM_MASTER_ID);
            case MasterChoice::Way::MasterId: return master.Open(choice.masterId);
            case MasterChoice::Way::Serial: return master.OpenBySerial(choice.serial.c_str());
            case MasterChoice::Way::Location: return master.OpenByLocation(choice.location);
            case MasterChoice::Way::Index: return master.OpenByIndex(choice.index);
        }
        return 0;
    };
    int result = open();
    // Which master has the ID shows only once it is asked: keep asking the
    // devices until it answers or the wait runs out.
    std::uint64_t waited = 0;
    while (!result && choice.way == MasterChoice::Way::MasterId && waited < choice.waitSeconds * 1000ull) {
        if (!PauseBetweenLooks(pause)) break;
        waited += kWaitPollMs;
        watcher.failedOpens = 0;
        master.ForgetError();
        result = open();
    }
    if (!result && choice.way == MasterChoice::Way::MasterId) ListDevices(devices, kMaxListedDevices, &count);
    master.SetObserver(trace);

    if (!result) {
        opened.kind = master.errorKind;
        const std::string text = ErrorLine(master.errorText);
        const bool nothingAttached = master.errorKind == ErrorKind::NoDevice;
        bool notFound = nothingAttached;
        if (choice.way == MasterChoice::Way::First) {
            notFound = nothingAttached;
        } else if (choice.way == MasterChoice::Way::MasterId) {
            // None had the ID: "not there" when every device opened and answered
            // otherwise; "cannot open" when some device could not be asked.
            notFound = nothingAttached || watcher.failedOpens == 0;
        } else {
            notFound = master.ftStatus == FT_DEVICE_NOT_FOUND;
        }
        if (notFound) {
            opened.outcome = Outcome::NoMaster;
            if (choice.way == MasterChoice::Way::MasterId && !nothingAttached) {
                opened.message = "no master with ID " + std::to_string(choice.masterId) + " (" + text + ")";
            } else {
                opened.message = "no master: " + text;
            }
            if (choice.way == MasterChoice::Way::Serial && !nothingAttached) {
                opened.message += "; the serial numbers attached: " + SerialsListed(devices, count);
            }
            if (waitedOut) opened.message += ", and none appeared within " + std::to_string(choice.waitSeconds) + " s";
        } else {
            bool busy = false;
            for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) busy = busy || devices[i].Busy();
            busy = busy || master.errorKind == ErrorKind::OpenBusy;
            opened.outcome = Outcome::CannotOpen;
            opened.hint = WhatToDoAboutADeviceThatWillNotOpen(
                busy, busy ? HeldByChosen(devices, count, [&](std::size_t i) { return Names(choice, devices[i], i); }) : "");
            opened.message = "a master is there but cannot be opened: " + text + "; " + opened.hint;
        }
        return opened;
    }

    opened.index = watcher.lastOpened;
    if (choice.way == MasterChoice::Way::Serial || choice.way == MasterChoice::Way::Location) {
        for (std::size_t i = 0; i < count && i < kMaxListedDevices; ++i) {
            const bool match = choice.way == MasterChoice::Way::Serial ? choice.serial == devices[i].serial
                                                                       : choice.location == devices[i].locationId;
            if (match) {
                opened.index = static_cast<int>(i);
                break;
            }
        }
    }
    if (opened.index >= 0 && static_cast<std::size_t>(opened.index) < count &&
        static_cast<std::size_t>(opened.index) < kMaxListedDevices) {
        opened.serial = devices[opened.index].serial;
        opened.locationId = devices[opened.index].locationId;
    }

    // A driver that refused the read timeout leaves a link that can block for
    // ever on a silent master.
    if (!master.SetTimeouts(choice.timeoutMs)) {
        opened.outcome = Outcome::Communication;
        opened.message = "the driver refused a read and write timeout of " + std::to_string(choice.timeoutMs) +
                         " ms (" + ErrorLine(master.errorText) + "): a silent master would block for ever";
        master.Close();
        return opened;
    }
    opened.latencyTaken = master.SetLatency(choice.latencyMs) == 1;
    return opened;
}

}  // namespace bus
