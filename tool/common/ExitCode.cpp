/*
 * Turns the outcome of an operation into the process exit code and holds the text that explains
 * those codes to the user. The text spells its numbers out by hand, so a change to the ExitCode
 * values must be made in it as well.
 */
#include "tool/common/ExitCode.h"

namespace tool {

const char* ExitCodeTable() {
    return "Exit codes:\n"
           "  0  done, and verified where the command verifies\n"
           "  1  the module answered but refused, or the read-back differs\n"
           "  2  usage: an unknown option, a missing or out-of-range argument; nothing was opened\n"
           "  3  no master: none attached, none with that serial, location, index or master ID,\n"
           "     or --wait ran out or was stopped (Ctrl-C, SIGTERM)\n"
           "  4  a master is there but cannot be opened: busy, no permission, driver conflict;\n"
           "     or FTDI's driver is not installed, or the FTD2XX.dll found is the simulator's\n"
           "  5  communication failed: write or read error, timeout, a short, cut or garbled reply\n"
           "  6  ID conflict: something already answers at the ID that set-id was to give,\n"
           "     or assign --once found a module at an ID of its range that its log did not give\n"
           "  7  assign: the ID range is used up\n";
}

int ExitCodeOf(bus::Outcome outcome) {
    // No outcome leads to kExitUsage. Without a default label, a compiler that checks switches
    // over enums can point out an outcome added later but not mapped here.
    switch (outcome) {
        case bus::Outcome::Done: return kExitDone;
        case bus::Outcome::Refused: return kExitRefused;
        case bus::Outcome::NoMaster: return kExitNoMaster;
        case bus::Outcome::CannotOpen: return kExitCannotOpen;
        case bus::Outcome::Communication: return kExitCommunication;
        case bus::Outcome::Conflict: return kExitConflict;
        case bus::Outcome::RangeUsedUp: return kExitRangeUsedUp;
    }
    // Reached only by a value that has no case above; it then counts as a failure, not as 0.
    return kExitCommunication;
}

}  // namespace tool
