// The exit codes of kt47, the same for every command.
#pragma once

#include "kt47/bus/Outcome.h"

namespace tool {

enum ExitCode : int {
    kExitDone = 0,          // done, and verified where the command verifies
    kExitRefused = 1,       // the module answered but refused, or the read-back differs
    kExitUsage = 2,         // a bad command line; nothing was opened
    kExitNoMaster = 3,      // no master there (none attached, none matching, --wait ran out)
    kExitCannotOpen = 4,    // a master is there but cannot be opened (busy, permission, driver), or no driver
    kExitCommunication = 5, // a write or read failed, timed out, or the reply was short, cut or garbled
    kExitConflict = 6,      // something already answers at the ID that set-id was to give
    kExitRangeUsedUp = 7,   // assign: no ID of the range is left
};

// One line per code, for --help and errors.
const char* ExitCodeTable();

// The exit code of an operation's outcome, and of an operation that ended with this answer.
int ExitCodeOf(bus::Outcome outcome);
inline int ExitCodeOf(judgement::AnswerKind kind) { return ExitCodeOf(bus::OutcomeOf(kind)); }

}  // namespace tool
