// What the Python module's files share: the objects behind kt47.Master and
// kt47.Module, the call guard that releases the GIL around an exchange, and
// the functions that define each part of the module.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "master/KT47.h"
#include "master/ObservedModule.h"
#include "tool/common/MasterChoice.h"
#include "tool/common/TraceWriter.h"

#ifndef KT47_PYTHON_SIMULATED
#define KT47_PYTHON_SIMULATED 0
#endif
#define KT47_PYTHON_STRINGIFY2(x) #x
#define KT47_PYTHON_STRINGIFY(x) KT47_PYTHON_STRINGIFY2(x)
#define KT47_PYTHON_MODULE KT47_PYTHON_STRINGIFY(KT47_PYTHON_NAME)

namespace pybus {

namespace py = pybind11;

// An open master: the link, what the open found, and what the calls on it share.
struct MasterObject {
    MasterObject() = default;
    MasterObject(const MasterObject&) = delete;
    MasterObject& operator=(const MasterObject&) = delete;
    ~MasterObject();

    KT47 link;
    tool::OpenedMaster opened;
    bool open = false;
    bool timeoutGiven = false;  // the caller chose the timeouts: the probes of set_id keep them
    bool echoesAddress = false; // learnt from its replies (see tool::JudgeChild)
    // The trace: the callable (None for none) and the writer that feeds it.
    py::object traceCallback = py::none();
    std::unique_ptr<tool::TraceWriter> traceWriter;
    // Held during each call on the link; inUse catches a call from the trace
    // callback of a call on the same master, which would break the exchange.
    std::recursive_mutex mutex;
    bool inUse = false;
};

// A module behind a master, at the address it was opened with.
struct ModuleObject {
    std::shared_ptr<MasterObject> master;
    std::uint8_t channel = 0;
    std::uint8_t address = 255;
    ObservedModule module;
};

// The lock for D2XX calls that are not on one open link (listing, opening),
// and, on the simulated bus, for every call: the one process-wide bus.
std::recursive_mutex& BusMutex();

// One call that may block: releases the GIL and holds the master's lock for
// its lifetime. Refuses a master that is closed (ValueError) or that is in
// the middle of a call of this thread (RuntimeError).
class MasterCall {
public:
    explicit MasterCall(MasterObject& master);
    ~MasterCall();
    MasterCall(const MasterCall&) = delete;
    MasterCall& operator=(const MasterCall&) = delete;

private:
    MasterObject& master_;
    py::gil_scoped_release release_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// Sets (or with None removes) the trace callback of a master.
void SetTrace(MasterObject& master, py::object callback);

// Text from a device (a serial number, a description) as Python text: UTF-8,
// and any byte that is not as a lone surrogate (surrogateescape), so that
// it goes back to the same bytes when handed to Master(serial=...).
py::str DeviceText(const std::string& text);
// Python text (or bytes) as the bytes a device would give.
std::string DeviceBytes(const py::handle& text);

// An int from Python (not a bool), else TypeError naming it; one beyond the
// range of long long reads as its largest value.
long long IntArgument(const py::object& value, const char* name);
// A number from Python that must lie in [low, high], else ValueError naming it.
std::uint32_t InRange(long long value, long long low, long long high, const char* name);

void DefineErrors(py::module_& module);
void DefineDevices(py::module_& module);
void DefineParams(py::module_& module);
void DefineMaster(py::module_& module);
void DefineModule(py::module_& module);
void DefineScan(py::module_& module);
void DefineSimulatedBus(py::module_& module);

}  // namespace pybus
