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
#include <type_traits>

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
    // The trace: the callable (None for none; its only owner, so that the
    // collector sees a trace that refers back to its master), and the writer
    // that feeds it. Both read and written with the GIL held.
    py::object traceCallback = py::none();
    std::unique_ptr<tool::TraceWriter> traceWriter;
    // A KeyboardInterrupt (or another BaseException that is not an Exception)
    // raised in the trace callback, raised once the call is done.
    std::shared_ptr<py::error_already_set> pendingInterrupt;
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

// Refuses (RuntimeError) a use of the bus from within a trace callback: the
// call being traced holds the bus, and is in the middle of an exchange.
void RefuseInTrace();

// Raises the interrupt that the trace callback of master's last call raised.
void RaisePendingInterrupt(MasterObject& master);

// Runs a Python-facing call on master; an interrupt raised in its trace
// callback is raised once the call is done (in place of its own failure).
template <typename Call>
decltype(auto) Traced(MasterObject& master, Call&& call) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
            call();
            RaisePendingInterrupt(master);
        } else {
            auto result = call();
            RaisePendingInterrupt(master);
            return result;
        }
    } catch (...) {
        RaisePendingInterrupt(master);
        throw;
    }
}

// A message (the library's, or a trace line) as Python text: UTF-8, and any
// byte that is not (from a device's serial number, say) as \xNN.
py::str MessageText(const std::string& text);

// Text from a device (a serial number, a description) as Python text: UTF-8,
// and any byte that is not as a lone surrogate (surrogateescape), so that
// it goes back to the same bytes when handed to Master(serial=...).
py::str DeviceText(const std::string& text);
// Python text (or bytes) as the bytes a device would give; name is the
// argument's, for the TypeError.
std::string DeviceBytes(const py::handle& text, const char* name);

// An int from Python (not a bool) in [low, high]: else TypeError or
// ValueError naming the argument.
std::uint32_t IntIn(const py::handle& value, long long low, long long high, const char* name);
// A number of seconds from Python (an int or a float, not a bool), else TypeError.
double SecondsOf(const py::handle& value, const char* name);

void DefineErrors(py::module_& module);
void DefineDevices(py::module_& module);
void DefineParams(py::module_& module);
void DefineMaster(py::module_& module);
void DefineModule(py::module_& module);
void DefineScan(py::module_& module);
void DefineSimulatedBus(py::module_& module);

}  // namespace pybus
