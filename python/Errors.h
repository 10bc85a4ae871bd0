// The exceptions of the Python module: kt47.Error and one subclass for each
// kind of failure, carrying the library's own message and the kind's name.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "tool/common/ModuleOutcome.h"

namespace pybus {

enum class ErrorKind {
    NoMaster,       // NoMasterError: none attached, none matching, the wait ran out
    Busy,           // BusyError: a master is there but will not open (held elsewhere, permission, driver)
    Communication,  // CommunicationError: an exchange failed, timed out, or the reply was cut, garbled or missing
    Refused,        // RefusedError: the module answered but refused, or a read-back differs
    Conflict,       // ConflictError: something answers already at the ID to be given
};

// Thrown anywhere (the GIL need not be held); raised in Python as the class
// of its kind. A failed scan carries what it found before it stopped.
class BusError : public std::runtime_error {
public:
    BusError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    ErrorKind kind;
    bool scanFailed = false;  // a scan that stopped: scanResults is what it found
    std::vector<bus::ProbeResult> scanResults;
};

// The scan's results as a list of kt47.ScanEntry, sorted by channel and ID
// (the GIL held).
pybind11::list ScanEntriesOf(const std::vector<bus::ProbeResult>& results, bool includeAbsent);

// The kind of a failed operation's outcome.
ErrorKind KindOf(tool::Outcome outcome);
// The kind of one of kt47's exit codes (from 1 up).
ErrorKind KindOfExitCode(int exitCode);

}  // namespace pybus
