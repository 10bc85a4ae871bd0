// The exceptions of the Python module: kt47.Error and one subclass for each
// outcome of a failed operation (bus::Outcome), carrying the library's own
// message and the kind's name.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "kt47/bus/Outcome.h"

namespace pybus {

// Thrown anywhere (the GIL need not be held); raised in Python as the class
// of its outcome (Errors.cpp's table). A failed scan carries what it found
// before it stopped.
class BusError : public std::runtime_error {
public:
    BusError(bus::Outcome outcome, const std::string& message) : std::runtime_error(message), outcome(outcome) {}
    bus::Outcome outcome;
    bool scanFailed = false;  // a scan that stopped: scanResults is what it found
    std::vector<bus::ProbeResult> scanResults;
};

// The scan's results as a list of kt47.ScanEntry, sorted by channel and ID
// (the GIL held).
pybind11::list ScanEntriesOf(const std::vector<bus::ProbeResult>& results, bool includeAbsent);

}  // namespace pybus
