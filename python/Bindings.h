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

#include "kt47/bus/MasterChoice.h"
#include "kt47/judgement/Judgement.h"
#include "kt47/master/KT47.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/master/TraceWriter.h"

#ifndef KT47_PYTHON_SIMULATED
#define KT47_PYTHON_SIMULATED 0
#endif
// The backend is the simulated bus (kt47_simulated, or kt47 built with
// KT47_D2XX=sim): one bus for the whole process, so one lock for every call.
#ifndef KT47_PYTHON_SHARED_BUS
#define KT47_PYTHON_SHARED_BUS KT47_PYTHON_SIMULATED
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
    bus::OpenedMaster opened;
    bool open = false;
    bool timeoutGiven = false;  // the caller chose the timeouts: the probes of set_id keep them
    judgement::MasterHabits habits;  // what it has shown of itself, learnt from its replies
    // The trace: the callable (None for none; its only owner, so that the
    // collector sees a trace that refers back to its master), and the writer
    // that feeds it. Both read and written with the GIL held.
    py::object traceCallback = py::none();
    std::unique_ptr<TraceWriter> traceWriter;
    // Held during each call on the link; inUse catches a call from the trace
    // callback of a call on the same master, which would break the exchange.
    std::recursive_mutex mutex;
    bool inUse = false;
};

// A module behind a master, at the address it was opened with. It holds its
// Master's Python object too, so that the collector sees what it keeps.
struct ModuleObject {
    std::shared_ptr<MasterObject> master;
    py::object masterObject;
    std::uint8_t channel = 0;
    std::uint8_t address = 255;
    ObservedModule module;
};

// The lock for D2XX calls that are not on one open link (listing, opening),
// and, on the simulated bus, for every call: the one process-wide bus.
std::recursive_mutex& BusMutex();

// This thread is being ended by the interpreter's exit (a daemon thread that
// asked for the GIL too late): it unwinds, and must not ask again.
inline bool& ThreadEnding() {
    static thread_local bool ending = false;
    return ending;
}

// The GIL released for a scope. Unlike pybind11's, taking it back may end
// the thread (a daemon thread at the interpreter's exit): that must unwind,
// not terminate, so the destructor may throw.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() noexcept(false) {
        if (!ThreadEnding()) PyEval_RestoreThread(state_);
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// The C++ object of a Python object of ours, or null while it is not made
// yet (the collector may look at it during its __init__).
template <typename T>
T* Made(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder slot = instance->get_value_and_holder(nullptr, false);
    if (!slot || !slot.holder_constructed()) return nullptr;
    return static_cast<T*>(slot.value_ptr());
}

// Sets up the Python class of T to take part in garbage collection through
// the one Python object a T holds, its Member: a cycle through it (a trace
// closure naming its master, say) is then collected.
template <typename T, py::object T::*Member>
void CollectedThrough(PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(self));
#endif
        if (T* object = Made<T>(self)) Py_VISIT((object->*Member).ptr());
        return 0;
    };
    type->tp_clear = [](PyObject* self) {
        if (T* object = Made<T>(self)) object->*Member = py::none();
        return 0;
    };
}

// The lock that a call on master takes.
std::recursive_mutex& LockOf(MasterObject& master);

// One call that may block: releases the GIL and holds the master's lock for
// its lifetime, refusing a call from a trace callback before it locks. Refuses a master that is closed (ValueError) or in the middle of
// a call (RuntimeError).
class MasterCall {
public:
    explicit MasterCall(MasterObject& master);
    ~MasterCall() noexcept(false);
    MasterCall(const MasterCall&) = delete;
    MasterCall& operator=(const MasterCall&) = delete;

private:
    MasterObject& master_;
    WithoutGil release_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// Sets (or with None removes) the trace callback of a master.
void SetTrace(MasterObject& master, py::object callback);

// Refuses (RuntimeError) a use of the bus from within a trace callback: the
// call being traced holds the bus, and is in the middle of an exchange.
void RefuseInTrace();

// Raises the KeyboardInterrupt (or another BaseException that is not an
// Exception) that a trace callback raised during this thread's last call.
void RaisePendingInterrupt();

// Runs a Python-facing call; an interrupt raised in a trace callback during
// it is raised once the call is done (in place of its own failure).
template <typename Call>
decltype(auto) Traced(Call&& call) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
            call();
            RaisePendingInterrupt();
        } else {
            auto result = call();
            RaisePendingInterrupt();
            return result;
        }
    } catch (...) {
        RaisePendingInterrupt();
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

// The master chosen as Master() and doctor() take it (ValueError, TypeError
// for an argument that is not what it takes).
bus::MasterChoice ChoiceOf(const py::object& serial, const py::object& location, const py::object& index,
                           const py::object& masterId, const py::object& timeoutMs, const py::object& latencyMs);

void DefineErrors(py::module_& module);
void DefineDevices(py::module_& module);
void DefineParams(py::module_& module);
void DefineMaster(py::module_& module);
void DefineModule(py::module_& module);
void DefineScan(py::module_& module);
void DefineFieldService(py::module_& module);
void DefineSimulatedBus(py::module_& module);

}  // namespace pybus
