// Opening the master as a caller chooses it: the first that opens, or the
// one with a serial number, location, listing index or master ID; waiting for
// it to be plugged in; then the timeouts and the latency timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kt47/bus/Outcome.h"
#include "kt47/master/DeviceList.h"
#include "kt47/master/KT47.h"

namespace bus {

// What a caller may choose, the same for every surface.
constexpr std::uint32_t kMinTimeoutMs = 1;
constexpr std::uint32_t kMaxTimeoutMs = 600000;
constexpr std::uint8_t kMinLatencyMs = 1;
constexpr std::uint32_t kMaxWaitSeconds = 86400;

struct MasterChoice {
    enum class Way { First, Serial, Location, Index, MasterId };
    Way way = Way::First;
    std::string serial;
    std::uint32_t location = 0;
    std::uint32_t index = 0;
    std::uint8_t masterId = 0;
    std::uint32_t timeoutMs = KT47::kDefaultTimeoutMs;
    std::uint8_t latencyMs = 2;
    std::uint32_t waitSeconds = 0;  // up to kMaxWaitSeconds
};

// Between two looks for the master during a wait: pauses ms and says whether
// to go on. The default is the platform's sleep; a caller that must let go of
// its locks or stop at Ctrl-C while it waits gives its own.
class WaitPause {
public:
    virtual bool Pause(std::uint32_t ms) = 0;

protected:
    ~WaitPause() = default;
};

// How it went: Outcome::Done with the master open, or the outcome (NoMaster,
// CannotOpen, Communication) and the one-line message that say why not.
struct OpenedMaster {
    Outcome outcome = Outcome::Done;
    std::string message;
    std::string chosenBy;     // "first", "serial", "location", "index", "master-id"
    int index = -1;           // the listing index of the device opened, -1 when not known
    std::string serial;       // its serial number, from the listing
    std::uint32_t locationId = 0;
    bool latencyTaken = false;  // the driver took latencyMs (master.latencyMs says what it holds)
    std::string hint;           // CannotOpen: what to do about it (the end of message too)
    // On a failure, what kind of failure the master's errorText told of
    // (ErrorKind::None for a failure of the choice itself, as below).
    ErrorKind kind = ErrorKind::None;
    // The devices the listing shows with the serial number chosen: more than
    // one is a failure (NoMaster, nothing opened), for a serial number must
    // name one master.
    int matching = 0;
};

// How many devices the programs list, and how often a wait looks again.
constexpr std::size_t kMaxListedDevices = 32;
constexpr std::uint32_t kWaitPollMs = 250;

// Lists the attached devices into devices[0 .. kMaxListedDevices-1] (as
// ListDevices), and looks again every kWaitPollMs until found says so or
// waitSeconds have passed (or pause says to stop). Returns the last listing's status.
FT_STATUS ListDevicesWaiting(DeviceInfo* devices, std::size_t* count, std::uint32_t waitSeconds,
                             const std::function<bool(FT_STATUS status, std::size_t count)>& found,
                             WaitPause* pause = nullptr);

// Opens master as choice says; with waitSeconds, polls the listing for the
// device until it appears (and, by master ID, asks the devices until one has
// it). On every failure the master is left closed. trace, when not null, is
// told of every call on the way, as the link's observer; pause, when not
// null, takes the place of the sleep between looks (stopped: the outcome of
// the last look stands).
OpenedMaster OpenChosenMaster(KT47& master, const MasterChoice& choice, LinkObserver* trace,
                              WaitPause* pause = nullptr);

// What the system says holds the device listed at index: "process 1234
// (minicom) on USB 1-2 (serial number "FT1")", "" when it does not say (or
// nothing does). Holders are matched to devices by serial number; for a
// device with a blank one, every holder of an FTDI chip is named.
std::string HeldBy(const DeviceInfo* devices, std::size_t count, std::size_t index);

// The sentence that says what to do about a device that would not open;
// heldBy (of a busy one): the programs that the system says hold it, "" when
// it does not say.
std::string WhatToDoAboutADeviceThatWillNotOpen(bool busy, const std::string& heldBy);

}  // namespace bus
