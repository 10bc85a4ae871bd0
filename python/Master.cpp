// kt47.Master: one master unit, opened as the caller chooses, closed by
// close() or at the end of a with block; its trace; the rules that every call
// on it keeps (the GIL released, one call at a time, none from a trace).
#include <atomic>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif
#include <cstdio>

#include "kt47/module/Protocol.h"
#include "kt47/platform/Platform.h"
#include "python/Bindings.h"
#include "python/Errors.h"

namespace pybus {

std::atomic<int>& OpenMasters();

namespace {

// How deep this thread is in trace callbacks, and the interrupt one of them
// raised during this thread's call.
thread_local int tTracing = 0;
thread_local std::shared_ptr<py::error_already_set> tPendingInterrupt;

bool Given(const py::object& value) { return !value.is_none(); }

// The status of the FT_Close that KT47::Close makes, passed on to the trace.
class CloseWatch final : public LinkObserver {
public:
    explicit CloseWatch(LinkObserver* forward) : forward_(forward) {}
    void OnLinkEvent(const LinkEvent& event) override {
        if (event.kind == LinkEvent::Kind::Close) status = event.status;
        if (forward_ != nullptr) forward_->OnLinkEvent(event);
    }
    FT_STATUS status = FT_OK;

private:
    LinkObserver* forward_;
};

}  // namespace

bus::MasterChoice ChoiceOf(const py::object& serial, const py::object& location, const py::object& index,
                           const py::object& masterId, const py::object& timeoutMs, const py::object& latencyMs) {
    const int ways = Given(serial) + Given(location) + Given(index) + Given(masterId);
    if (ways > 1) throw py::value_error("choose the master one way only: serial, location, index or master_id");
    bus::MasterChoice choice;
    if (Given(serial)) {
        choice.way = bus::MasterChoice::Way::Serial;
        choice.serial = DeviceBytes(serial, "serial");
        if (choice.serial.size() >= FT_SERIAL_NUMBER_SIZE || choice.serial.find('\0') != std::string::npos) {
            throw py::value_error("serial takes a serial number of at most " +
                                  std::to_string(FT_SERIAL_NUMBER_SIZE - 1) + " bytes (as UTF-8), without NUL");
        }
    } else if (Given(location)) {
        choice.way = bus::MasterChoice::Way::Location;
        choice.location = IntIn(location, 0, 0xFFFFFFFFll, "location");
    } else if (Given(index)) {
        choice.way = bus::MasterChoice::Way::Index;
        choice.index = IntIn(index, 0, 0x7FFFFFFFll, "index");
    } else if (Given(masterId)) {
        choice.way = bus::MasterChoice::Way::MasterId;
        choice.masterId = static_cast<std::uint8_t>(IntIn(masterId, 0, CM_MASTER_ID - 1, "master_id"));
    }
    if (Given(timeoutMs)) choice.timeoutMs = IntIn(timeoutMs, bus::kMinTimeoutMs, bus::kMaxTimeoutMs, "timeout_ms");
    choice.latencyMs = static_cast<std::uint8_t>(IntIn(latencyMs, bus::kMinLatencyMs, 255, "latency_ms"));
    return choice;
}

namespace {

std::shared_ptr<MasterObject> OpenMaster(const py::object& serial, const py::object& location, const py::object& index,
                                         const py::object& masterId, const py::object& timeoutMs,
                                         const py::object& latencyMs, const py::object& wait, const py::object& trace) {
    RefuseInTrace();
    bus::MasterChoice choice = ChoiceOf(serial, location, index, masterId, timeoutMs, latencyMs);
    const std::uint32_t waitSeconds = IntIn(wait, 0, bus::kMaxWaitSeconds, "wait");

    auto master = std::make_shared<MasterObject>();
    master->timeoutGiven = Given(timeoutMs);
    SetTrace(*master, trace);
    // The library's wait (bus::OpenChosenMaster), with a pause of ours
    // between two looks: the bus is free for other threads then, and Ctrl-C
    // (or an interrupt a trace callback raised) ends the wait.
    class BetweenLooks final : public bus::WaitPause {
    public:
        bool Pause(std::uint32_t ms) override {
            if (tPendingInterrupt) return false;
            {
                // The simulated bus's sleep is its clock, which is the bus's too.
                if (KT47_PYTHON_SHARED_BUS) platform::SleepMilliseconds(ms);
                BusMutex().unlock();
                if (!KT47_PYTHON_SHARED_BUS) platform::SleepMilliseconds(ms);
                {
                    py::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) signalled = std::make_shared<py::error_already_set>();
                }
                BusMutex().lock();
            }
            return signalled == nullptr;
        }
        std::shared_ptr<py::error_already_set> signalled;
    } pause;
    choice.waitSeconds = waitSeconds;
    {
        WithoutGil release;
        std::lock_guard<std::recursive_mutex> lock(BusMutex());
        master->opened = bus::OpenChosenMaster(master->link, choice, master->traceWriter.get(), &pause);
        master->open = master->opened.outcome == bus::Outcome::Done;
        if (master->open) ++OpenMasters();
    }
    RaisePendingInterrupt();
    // (A master that opened all the same closes as the object goes.)
    if (pause.signalled) throw *pause.signalled;
    if (!master->open) throw BusError(master->opened.outcome, master->opened.message);
    if (!master->opened.latencyTaken) {
        const std::string note = "the driver did not take a latency timer of " + std::to_string(choice.latencyMs) +
                                 " ms; it holds " + std::to_string(master->link.latencyMs) + " ms";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, note.c_str(), 1) != 0) throw py::error_already_set();
    }
    return master;
}

// Runs use under the master's lock, without the GIL (another thread may be
// in a call on it); never from a trace callback, whose thread may hold the
// lock that this one's holder waits for.
template <typename Use>
auto Locked(MasterObject& master, Use use) {
    RefuseInTrace();
    WithoutGil release;
    std::lock_guard<std::recursive_mutex> lock(LockOf(master));
    return use();
}

void Close(MasterObject& master) {
    const FT_STATUS status = Locked(master, [&master]() -> FT_STATUS {
        if (master.inUse) throw std::runtime_error("the master is in the middle of a call");
        if (!master.open) return FT_OK;
        CloseWatch watch(master.link.Observer());
        master.link.SetObserver(&watch);
        master.inUse = true;
        master.link.Close();
        master.inUse = false;
        master.link.SetObserver(nullptr);
        master.open = false;
        --OpenMasters();
        return watch.status;
    });
    // Nothing more to trace: the callback goes (and with it any cycle through it).
    master.traceCallback = py::none();
    RaisePendingInterrupt();
    if (status != FT_OK) {
        throw BusError(bus::Outcome::Communication, "closing the master failed: FT_Close status " +
                                                     std::to_string(status) + " (the device may still be held)");
    }
}

}  // namespace

std::atomic<int>& OpenMasters() {
    static std::atomic<int> count{0};
    return count;
}

std::recursive_mutex& BusMutex() {
    // Never destroyed: a daemon thread may hold it while the process exits.
    static std::recursive_mutex& mutex = *new std::recursive_mutex;
    return mutex;
}

std::recursive_mutex& LockOf(MasterObject& master) { return KT47_PYTHON_SHARED_BUS ? BusMutex() : master.mutex; }

void RefuseInTrace() {
    if (tTracing > 0) throw std::runtime_error("a trace callback may not use the bus (it is in the middle of a call)");
}

void RaisePendingInterrupt() {
    if (!tPendingInterrupt) return;
    const py::error_already_set interrupt = *tPendingInterrupt;
    tPendingInterrupt.reset();
    throw interrupt;
}

MasterObject::~MasterObject() {
    // Nothing traced from here: the writer goes with this object.
    link.SetObserver(nullptr);
    if (!open) return;
    // Another thread may be on the bus (the simulated one is shared).
    std::unique_ptr<py::gil_scoped_release> release;
    if (PyGILState_Check() != 0) release = std::make_unique<py::gil_scoped_release>();
    std::lock_guard<std::recursive_mutex> lock(LockOf(*this));
    link.Close();
    open = false;
    --OpenMasters();
}

namespace {

// The lock of a call, once it is known not to come from a trace callback
// (whose thread may be holding another master's lock that this one's holder waits for).
std::recursive_mutex& LockOutsideTrace(MasterObject& master) {
    RefuseInTrace();
    return LockOf(master);
}

}  // namespace

MasterCall::MasterCall(MasterObject& master) : master_(master), lock_(LockOutsideTrace(master)) {
    if (!master_.open) throw py::value_error("the master is closed");
    if (master_.inUse) throw std::runtime_error("the master is in the middle of a call");
    master_.inUse = true;
}

MasterCall::~MasterCall() noexcept(false) {
    master_.inUse = false;
    lock_.unlock();  // before the GIL is taken back
}

void SetTrace(MasterObject& master, py::object callback) {
    if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
        throw py::type_error("trace takes a callable (one str argument) or None");
    }
    std::unique_ptr<TraceWriter> writer;
    if (!callback.is_none()) {
        MasterObject* owner = &master;
        writer = std::make_unique<TraceWriter>([owner](const std::string& line) {
            // A daemon thread at the interpreter's exit ends inside the GIL's
            // acquisition, in the middle of the exchange: better untraced.
            if (_Py_IsFinalizing()) return;
            std::unique_ptr<py::gil_scoped_acquire> acquired;
#ifdef __GLIBCXX__
            try {
                acquired = std::make_unique<py::gil_scoped_acquire>();
            } catch (abi::__forced_unwind&) {
                ThreadEnding() = true;
                throw;
            }
#else
            acquired = std::make_unique<py::gil_scoped_acquire>();
#endif
            // After an interrupt the rest of the call goes untraced.
            if (tPendingInterrupt || owner->traceCallback.is_none()) return;
            py::object callback = owner->traceCallback;
            py::object text = MessageText(line);
            struct Depth {
                Depth() { ++tTracing; }
                ~Depth() { --tTracing; }
            } depth;
            try {
                // Called through the C API: no temporary of pybind11's (the
                // arguments' tuple) is left to let go of while the thread
                // unwinds from inside the call.
                PyObject* const result = PyObject_CallFunctionObjArgs(callback.ptr(), text.ptr(), nullptr);
                if (result == nullptr) throw py::error_already_set();
                Py_DECREF(result);
            } catch (py::error_already_set& error) {
                if (error.matches(PyExc_Exception)) {
                    // The operation's own outcome stands; the callback's error is shown.
                    error.discard_as_unraisable(callback);
                } else {
                    tPendingInterrupt = std::make_shared<py::error_already_set>(std::move(error));
                }
            }
#ifdef __GLIBCXX__
            catch (abi::__forced_unwind&) {
                // The interpreter's exit ended this daemon thread inside the
                // callback (the GIL, let go in between, was asked for too
                // late): it unwinds without the GIL, so nothing here may
                // touch Python again, not even to let go of a reference.
                ThreadEnding() = true;
                text.release();
                callback.release();
                static_cast<void>(acquired.release());
                throw;
            }
#endif
        });
    }
    Locked(master, [&]() {
        master.link.SetObserver(writer.get());
        master.traceWriter.swap(writer);
    });
    master.traceCallback = std::move(callback);
}

std::uint32_t IntIn(const py::handle& value, long long low, long long high, const char* name) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(std::string(name) + " takes an int, not " +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    if (number < py::int_(low) || number > py::int_(high)) {
        throw py::value_error(std::string(name) + " takes a number from " + std::to_string(low) + " to " +
                              std::to_string(high) + ", not " + py::repr(number).cast<std::string>());
    }
    return number.cast<std::uint32_t>();
}

double SecondsOf(const py::handle& value, const char* name) {
    if (!(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(std::string(name) + " takes an int or a float");
    }
    const double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " is out of range");
    }
    return seconds;
}

void DefineMaster(py::module_& module) {
    using namespace pybind11::literals;
    py::class_<MasterObject, std::shared_ptr<MasterObject>> master(
        module, "Master", py::module_local(), // What it holds of Python is its trace callback, which a closure naming the
        // master (or one of its modules, which hold the Master) would keep for ever.
        py::custom_type_setup(&CollectedThrough<MasterObject, &MasterObject::traceCallback>),
        "A master unit on USB, opened when made and closed by close() or at the end of a with block.\n\n"
        "Choose it one way at most: serial (str), location (int, as list_devices() shows it), index\n"
        "(int, in the listing) or master_id (0-254: the first device that opens and answers with that\n"
        "ID); without any, the first device that opens. timeout_ms (1-600000, default 2000) is the read\n"
        "and write timeout, latency_ms (1-255, default 2) the USB latency timer, wait (0-86400 s) how\n"
        "long to wait for the master to be plugged in. trace: a callable that receives every exchange\n"
        "as one decoded line (see Master.trace).\n\n"
        "Raises NoMasterError when there is none, BusyError when it will not open.\n\n"
        "The operations on the master itself (get_id, set_id, check, reset, read_byte, write_byte,\n"
        "params, set_params) use the direct exchange; module() reaches a module behind it.");
    master
        .def(py::init(&OpenMaster), py::kw_only(), "serial"_a = py::none(), "location"_a = py::none(),
             "index"_a = py::none(), "master_id"_a = py::none(), "timeout_ms"_a = py::none(), "latency_ms"_a = 2,
             "wait"_a = 0, "trace"_a = py::none())
        .def("close", &Close,
             "Closes the master (again: nothing) and drops its trace. Its modules fail with ValueError\n"
             "afterwards. CommunicationError when the driver's close fails.")
        .def("__enter__", [](std::shared_ptr<MasterObject> self) { return self; })
        .def(
            "__exit__", [](MasterObject& self, const py::args&) { Close(self); return false; },
            "Closes the master; an exception in the block goes on.")
        .def_property_readonly(
            "is_open", [](MasterObject& self) { return Locked(self, [&] { return self.open; }); },
            "True until close()")
        .def_property_readonly(
            "chosen_by", [](MasterObject& self) { return self.opened.chosenBy; },
            "how it was chosen: 'first', 'serial', 'location', 'index' or 'master-id'")
        .def_property_readonly(
            "index", [](MasterObject& self) -> py::object {
                return self.opened.index < 0 ? py::object(py::none()) : py::object(py::int_(self.opened.index));
            },
            "its index in the listing when it was opened (None when not known)")
        .def_property_readonly(
            "serial", [](MasterObject& self) { return DeviceText(self.opened.serial); }, "its serial number")
        .def_property_readonly(
            "location", [](MasterObject& self) { return self.opened.locationId; }, "its location")
        .def_property_readonly(
            "latency_ms", [](MasterObject& self) { return Locked(self, [&] { return self.link.latencyMs; }); },
            "the USB latency timer, as the driver reports it")
        .def_property_readonly(
            "timeout_ms", [](MasterObject& self) { return Locked(self, [&] { return self.link.timeoutMs; }); },
            "the read and write timeout the link holds")
        .def_property(
            "trace", [](MasterObject& self) { return self.traceCallback; }, &SetTrace,
            "A callable that receives each D2XX call on this master as one line: time since the trace\n"
            "was set, direction, bytes in hex, the decoded frame, how long the call took. None: no\n"
            "trace. An Exception in it is reported as unraisable and changes nothing of the operation;\n"
            "a KeyboardInterrupt is raised once the operation is done. It may not use the bus.")
        .def("__repr__", [](MasterObject& self) {
            char location[16];
            std::snprintf(location, sizeof location, "0x%08X", static_cast<unsigned>(self.opened.locationId));
            return std::string("<" KT47_PYTHON_MODULE ".Master serial=") +
                   py::repr(DeviceText(self.opened.serial)).cast<std::string>() + " location=" + location +
                   (self.open ? " open>" : " closed>");
        });
}

}  // namespace pybus
