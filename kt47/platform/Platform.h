// The platform services that the library needs besides the D2XX functions:
// a blocking millisecond sleep and the clock it runs on, a route for notices
// meant for the person at the machine (a missing device permission, say), and
// what the machine shows of its USB devices for someone mending a link. Each
// D2XX backend provides them with its functions: the system's sleep and clock
// for real hardware, the simulated bus's virtual clock for the simulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Blocks for ms milliseconds (on the simulator: advances its virtual clock).
void SleepMilliseconds(std::uint32_t ms);

// The clock that SleepMilliseconds runs on, in ms from an arbitrary start:
// steady on real hardware, the bus's virtual clock on the simulator. What
// repeats at an interval (a watch of the bus) keeps time by it.
std::uint64_t NowMilliseconds();

// One thing the machine shows about its USB side that decides whether a
// master can be opened: who holds an FTDI chip, the permission on its node,
// the rule that grants it. ok false: hint says what to do.
struct UsbFinding {
    std::string name;    // "usb_driver", "usb_permission", "udev_rule"
    bool ok = true;
    std::string detail;  // what was found, one line
    std::string hint;    // what to do, "" when ok
};

// What the backend can see of the machine's FTDI chips (on Linux over
// libftdi: sysfs, /dev/bus/usb and the udev rules), in that order; empty
// where there is nothing of the kind to look at (the simulated bus).
std::vector<UsbFinding> InspectUsb();

// A program that holds an FTDI chip open, as the system tells it.
struct UsbHolder {
    std::string chip;     // where the chip hangs on the USB: "1-2"
    std::string serial;   // the chip's serial number, "" when it has none
    std::string process;  // "1234 (minicom)"
};

// The programs other than this one that have an FTDI chip open (its
// /dev/ttyUSB* or its USB node), for a failure to open a busy master to
// name; empty where none does or the system does not tell (FTDI's driver,
// the simulated bus, another user's processes).
std::vector<UsbHolder> FtdiChipHolders();

// Receives every notice: text is one or more whole lines, each ending in "\n".
using NoticeHandler = void (*)(const char* text, void* context);

// Sends text to the handler in force. Without one, it goes to standard error
// unchanged.
void Notice(const char* text);

// Installs a handler, called with context for every later notice; a null
// handler brings back the default (standard error).
void SetNoticeHandler(NoticeHandler handler, void* context);

}  // namespace platform
