// What Linux shows of the FTDI chips on its USB, for the libftdi backend:
// sysfs for the chips and the kernel driver bound to them, /proc for other
// programs that hold their nodes, the node's permission for this user, and
// whether the project's udev rule is installed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kt47/platform/Platform.h"

namespace platform {

namespace {

const char kDevices[] = "/sys/bus/usb/devices";
const char kRuleName[] = "60-kt47-ftdi.rules";
const char* const kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                    "/lib/udev/rules.d"};

// A file that cannot be opened and an empty one both give "", so callers treat a missing attribute
// as a blank one. At most 127 characters are read, and the trailing line end is stripped so that
// the result compares directly with plain text.
std::string FirstLine(const std::string& path) {
    std::string line;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[128];
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
        std::fclose(file);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string LinkTarget(const std::string& path) {
    char buffer[512];
    // readlink writes no terminator, so one byte of the buffer is kept back for the one added
    // below. A failure, such as a path that is no link or may not be read, gives "".
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    return buffer;
}

// Turns a driver link such as "../../../bus/usb/drivers/ftdi_sio" into "ftdi_sio". An empty path
// stays empty, which is how an interface without a driver link ends up with no driver name.
std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder that is missing or may not be read gives an empty list, so callers need no check of
// their own. Names come in the order readdir gives them, unsorted.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

struct Chip {
    std::string sysName;            // "1-2"
    std::string serial;             // "FT1ABCDE", "" when it has none
    std::string node;               // "/dev/bus/usb/001/003"
    std::vector<std::string> ttys;  // "/dev/ttyUSB0", of the kernel's serial driver
    std::string kernelDriver;       // bound to its first interface ("ftdi_sio"), "" for none
};

std::vector<Chip> FtdiChips() {
    std::vector<Chip> chips;
    for (const std::string& name : Entries(kDevices)) {
        if (name.find(':') != std::string::npos) continue;  // an interface, not a device
        const std::string folder = std::string(kDevices) + "/" + name;
        // sysfs writes the vendor ID as four hex digits without a prefix, so a text comparison is
        // enough. An entry without the attribute reads as "" and is skipped too.
        if (FirstLine(folder + "/idVendor") != "0403") continue;
        Chip chip;
        chip.sysName = name;
        chip.serial = FirstLine(folder + "/serial");
        const int busNumber = std::atoi(FirstLine(folder + "/busnum").c_str());
        const int deviceNumber = std::atoi(FirstLine(folder + "/devnum").c_str());
        char node[64];
        // The numbers are padded to three digits because the node's path has them so: bus 1,
        // device 3 is "/dev/bus/usb/001/003". Holders compares this text with link targets, so it
        // must match exactly.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busNumber, deviceNumber);
        chip.node = node;
        for (const std::string& part : Entries(folder)) {
            // Interfaces are folders inside the device's own, named after it: for "1-2" the prefix
            // "1-2:" accepts "1-2:1.0" and passes over attributes such as "serial".
            if (part.rfind(name + ":", 0) != 0) continue;
            const std::string driver = BaseName(LinkTarget(folder + "/" + part + "/driver"));
            // An interface without a driver leaves this empty, so the next one can still fill it;
            // once a name is found, later interfaces do not replace it.
            if (chip.kernelDriver.empty()) chip.kernelDriver = driver;
            for (const std::string& tty : Entries(folder + "/" + part)) {
                if (tty.rfind("ttyUSB", 0) == 0) chip.ttys.push_back("/dev/" + tty);
            }
        }
        chips.push_back(chip);
    }
    return chips;
}

// The processes other than this one with one of paths open: "1234 (minicom)".
std::vector<std::string> Holders(const std::vector<std::string>& paths) {
    // Compares the target of each open descriptor under /proc with the paths. A process whose fd
    // folder this user may not read lists no descriptors, and so is not reported.
    std::vector<std::string> holders;
    const std::string self = std::to_string(getpid());
    for (const std::string& pid : Entries("/proc")) {
        // Only the all-digit names in /proc are processes. This process is left out because it may
        // have the chip open itself.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fds = "/proc/" + pid + "/fd";
        bool holds = false;
        for (const std::string& fd : Entries(fds)) {
            // Each entry in fd is a link to what is open. Sockets and pipes give targets such as
            // "socket:[4711]", which equal no device path.
            const std::string target = LinkTarget(fds + "/" + fd);
            for (const std::string& path : paths) holds = holds || target == path;
            // One match is enough: a process with several of the paths open is still listed once.
            if (holds) break;
        }
        if (holds) holders.push_back(pid + " (" + FirstLine("/proc/" + pid + "/comm") + ")");
    }
    return holders;
}

std::vector<UsbHolder> HoldersOf(const std::vector<Chip>& chips) {
    std::vector<UsbHolder> holders;
    for (const Chip& chip : chips) {
        // A chip can be held through its serial port or through its raw USB node, so both are
        // looked for. A process that holds two chips gives two entries, one for each.
        std::vector<std::string> paths = chip.ttys;
        paths.push_back(chip.node);
        for (const std::string& holder : Holders(paths)) holders.push_back({chip.sysName, chip.serial, holder});
    }
    return holders;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

}  // namespace

std::vector<UsbHolder> FtdiChipHolders() { return HoldersOf(FtdiChips()); }

// Returns three findings in a fixed order: driver, permission, rule. The chips are read once, so
// all three speak of the same set, and the last depends on the nodes that the second found closed.
std::vector<UsbFinding> InspectUsb() {
    std::vector<UsbFinding> findings;
    const std::vector<Chip> chips = FtdiChips();

    UsbFinding driver{"usb_driver", true, "", ""};
    std::vector<std::string> bound, held;
    for (const Chip& chip : chips) {
        if (!chip.kernelDriver.empty()) bound.push_back(chip.sysName + " by " + chip.kernelDriver);
    }
    for (const UsbHolder& holder : HoldersOf(chips)) held.push_back(holder.chip + " by process " + holder.process);
    // The order of the tests decides what is reported: a holding process outranks a bound kernel
    // driver. Only the holder makes the finding fail; a bound driver is mentioned and ok stays
    // true.
    if (chips.empty()) {
        driver.detail = "no FTDI chip on the USB";
    } else if (!held.empty()) {
        driver.ok = false;
        driver.detail = "held: " + Joined(held);
        driver.hint = "end that program (a terminal program on /dev/ttyUSB*, another kt47), or choose another master";
    } else if (!bound.empty()) {
        driver.detail = std::to_string(chips.size()) + " FTDI chip(s); bound to a kernel driver: " + Joined(bound) +
                        " (libftdi detaches it when it opens the chip; its /dev/ttyUSB* goes away meanwhile)";
    } else {
        driver.detail = std::to_string(chips.size()) + " FTDI chip(s), no kernel driver bound, no other program holds one";
    }
    findings.push_back(driver);

    UsbFinding permission{"usb_permission", true, "", ""};
    std::vector<std::string> closed;
    for (const Chip& chip : chips) {
        // access checks with the real user ID, not the effective one, and fails also for a node
        // that does not exist. Both reading and writing must be allowed for the node to count as
        // open.
        if (access(chip.node.c_str(), R_OK | W_OK) != 0) closed.push_back(chip.node);
    }
    if (chips.empty()) {
        permission.detail = "no FTDI chip's node to look at";
    } else if (!closed.empty()) {
        permission.ok = false;
        permission.detail = "this user may not read and write " + Joined(closed);
        permission.hint = "install the udev rule 60-kt47-ftdi.rules (see below), or add the user to the group that owns the node";
    } else {
        permission.detail = "this user may read and write every FTDI chip's node";
    }
    findings.push_back(permission);

    UsbFinding rule{"udev_rule", true, "", ""};
    std::string installed;
    for (const char* folder : kRuleFolders) {
        const std::string path = std::string(folder) + "/" + kRuleName;
        // Only the file's existence is checked, not its content. The first folder that has it ends
        // the checks, since installed is then no longer empty.
        if (installed.empty() && access(path.c_str(), F_OK) == 0) installed = path;
    }
    // A missing rule is a failure only when some chip's node is closed to this user; otherwise the
    // finding stays ok and just says so.
    if (!installed.empty()) {
        rule.detail = std::string(kRuleName) + " is installed";
    } else if (closed.empty()) {
        rule.detail = std::string(kRuleName) + " is not installed (not needed: this user opens the chips without it)";
    } else {
        rule.ok = false;
        rule.detail = std::string(kRuleName) + " is not installed";
        rule.hint = "sudo cp contrib/udev/60-kt47-ftdi.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
                    "sudo udevadm trigger, then plug the master in again";
    }
    findings.push_back(rule);
    return findings;
}

}  // namespace platform
