// Why does nothing work: the checks a technician would make, in order, each
// with what it found and, when not ok, what to do. The D2XX backend answers;
// devices are listed (and what the machine shows of their USB side); the
// chosen master opens; its latency timer is the one asked; it answers its
// own GET_ID; one child answers at 255; a short health run. A check that
// leaves nothing to look at after it (no device, no open master, a silent
// master) is the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kt47/bus/MasterChoice.h"
#include "kt47/bus/Outcome.h"

namespace bus {

struct Check {
    std::string name;    // "backend", "devices", "usb_driver", "usb_permission", "udev_rule", "open",
                         // "latency", "master", "child", "health"
    bool ok = true;
    std::string detail;  // what was found, one line
    std::string hint;    // what to do; "" when ok
    Outcome outcome = Outcome::Done;  // when not ok: the kind of failure (NoMaster, CannotOpen, Communication)
};

struct DoctorOptions {
    MasterChoice choice;
    std::uint8_t channel = 0;       // where the child is looked for
    std::size_t healthCount = 20;   // exchanges of the short health run
};

class DoctorObserver {
public:
    // Each check as it is done.
    virtual void OnCheck(const Check& check) = 0;

protected:
    ~DoctorObserver() = default;
};

// Runs the checks with a master of its own, opened and closed again; observer
// (may be null) hears each as it is done. Returns them all.
std::vector<Check> RunDoctor(const DoctorOptions& options, DoctorObserver* observer);

// The same checks on a master that holder ("the web console") holds open
// already, as opened says: the driver, the devices and the USB side as
// above, "open" telling who holds it, then the same checks on it. The
// master stays open; options.choice gives only the latency asked.
std::vector<Check> RunDoctorOnHeld(KT47& master, const OpenedMaster& opened, const std::string& holder,
                                   const DoctorOptions& options, DoctorObserver* observer);

// The outcome of the first check that is not ok; Done when all are.
Outcome OutcomeOf(const std::vector<Check>& checks);

}  // namespace bus
