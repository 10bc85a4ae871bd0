// kt47.Master: one master unit, opened as the caller chooses, closed by
// close() or at the end of a with block; its direct operations; its trace.
#include <atomic>
#include <cstdio>
#include <limits>

#include "python/Bindings.h"
#include "python/Errors.h"
#include "tool/common/ExitCode.h"

namespace pybus {

std::atomic<int>& OpenMasters();

namespace {

// Keyword arguments that may be None.
bool Given(const py::object& value) { return !value.is_none(); }

std::shared_ptr<MasterObject> OpenMaster(const py::object& serial, const py::object& location, const py::object& index,
                                         const py::object& masterId, const py::object& timeoutMs, long long latencyMs,
                                         long long waitSeconds, const py::object& trace) {
    const int ways = Given(serial) + Given(location) + Given(index) + Given(masterId);
    if (ways > 1) throw py::value_error("choose the master one way only: serial, location, index or master_id");
    tool::MasterChoice choice;
    if (Given(serial)) {
        choice.way = tool::MasterChoice::Way::Serial;
        choice.serial = DeviceBytes(serial);
        if (choice.serial.size() >= FT_SERIAL_NUMBER_SIZE || choice.serial.find('\0') != std::string::npos) {
            throw py::value_error("serial takes a serial number of at most " +
                                  std::to_string(FT_SERIAL_NUMBER_SIZE - 1) + " characters, without NUL");
        }
    } else if (Given(location)) {
        choice.way = tool::MasterChoice::Way::Location;
        choice.location = InRange(IntArgument(location, "location"), 0, 0xFFFFFFFFll, "location");
    } else if (Given(index)) {
        choice.way = tool::MasterChoice::Way::Index;
        choice.index = InRange(IntArgument(index, "index"), 0, 0x7FFFFFFFll, "index");
    } else if (Given(masterId)) {
        choice.way = tool::MasterChoice::Way::MasterId;
        choice.masterId = static_cast<std::uint8_t>(InRange(IntArgument(masterId, "master_id"), 0, 254, "master_id"));
    }
    if (Given(timeoutMs)) choice.timeoutMs = InRange(IntArgument(timeoutMs, "timeout_ms"), 1, 600000, "timeout_ms");
    choice.latencyMs = static_cast<std::uint8_t>(InRange(latencyMs, 1, 255, "latency_ms"));
    choice.waitSeconds = InRange(waitSeconds, 0, 86400, "wait");

    auto master = std::make_shared<MasterObject>();
    master->timeoutGiven = Given(timeoutMs);
    SetTrace(*master, trace);
    {
        py::gil_scoped_release release;
        std::lock_guard<std::recursive_mutex> lock(BusMutex());
        master->opened = tool::OpenChosenMaster(master->link, choice, master->traceWriter.get());
        master->open = master->opened.exitCode == tool::kExitDone;
        if (master->open) ++OpenMasters();
    }
    if (!master->open) throw BusError(KindOfExitCode(master->opened.exitCode), master->opened.message);
    if (!master->opened.latencyTaken) {
        const std::string note = "the driver did not take a latency timer of " + std::to_string(choice.latencyMs) +
                                 " ms; it holds " + std::to_string(master->link.latencyMs) + " ms";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, note.c_str(), 1) != 0) throw py::error_already_set();
    }
    return master;
}

void Close(MasterObject& master) {
    py::gil_scoped_release release;
    std::lock_guard<std::recursive_mutex> lock(KT47_PYTHON_SIMULATED ? BusMutex() : master.mutex);
    if (master.inUse) throw std::runtime_error("a trace callback may not close the master it traces");
    if (!master.open) return;
    master.inUse = true;  // its trace callback is told of the close
    master.link.Close();
    master.inUse = false;
    master.open = false;
    --OpenMasters();
}

// Reads a field of the link under its lock (another thread may be in a call).
template <typename Read>
auto Locked(MasterObject& master, Read read) {
    py::gil_scoped_release release;
    std::lock_guard<std::recursive_mutex> lock(KT47_PYTHON_SIMULATED ? BusMutex() : master.mutex);
    return read();
}

}  // namespace

std::atomic<int>& OpenMasters() {
    static std::atomic<int> count{0};
    return count;
}

std::recursive_mutex& BusMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

MasterObject::~MasterObject() {
    // The trace goes first: closing must not tell a writer that is gone.
    link.SetObserver(nullptr);
    if (open) {
        link.Close();
        --OpenMasters();
    }
}

MasterCall::MasterCall(MasterObject& master)
    : master_(master), lock_(KT47_PYTHON_SIMULATED ? BusMutex() : master.mutex) {
    if (!master_.open) throw py::value_error("the master is closed");
    if (master_.inUse) {
        throw std::runtime_error("the master is in the middle of a call: a trace callback may not use the master it traces");
    }
    master_.inUse = true;
}

MasterCall::~MasterCall() { master_.inUse = false; }

void SetTrace(MasterObject& master, py::object callback) {
    std::unique_ptr<tool::TraceWriter> writer;
    if (!callback.is_none()) {
        if (!PyCallable_Check(callback.ptr())) throw py::type_error("trace takes a callable (one str argument) or None");
        writer = std::make_unique<tool::TraceWriter>([callback](const std::string& line) {
            py::gil_scoped_acquire gil;
            try {
                callback(line);
            } catch (py::error_already_set& error) {
                // The operation's own outcome stands; the callback's error is shown.
                error.discard_as_unraisable(callback);
            }
        });
    }
    {
        py::gil_scoped_release release;
        std::lock_guard<std::recursive_mutex> lock(KT47_PYTHON_SIMULATED ? BusMutex() : master.mutex);
        if (master.inUse) throw std::runtime_error("a trace callback may not change the trace of the master it traces");
        master.link.SetObserver(writer.get());
        master.traceWriter.swap(writer);
    }
    master.traceCallback = std::move(callback);
    // writer, now the old one, goes here, with the GIL held.
}

long long IntArgument(const py::object& value, const char* name) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(std::string(name) + " takes an int");
    }
    // Far beyond every range checked after: a huge int reads as out of range.
    const py::int_ limit(std::numeric_limits<long long>::max());
    if (value > limit || value < -limit) return std::numeric_limits<long long>::max();
    return value.cast<long long>();
}

std::uint32_t InRange(long long value, long long low, long long high, const char* name) {
    if (value < low || value > high) {
        throw py::value_error(std::string(name) + " takes a number from " + std::to_string(low) + " to " +
                              std::to_string(high) + ", not " + std::to_string(value));
    }
    return static_cast<std::uint32_t>(value);
}

void DefineMaster(py::module_& module) {
    using namespace pybind11::literals;
    py::class_<MasterObject, std::shared_ptr<MasterObject>> master(
        module, "Master", py::module_local(),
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
        .def("close", &Close, "Closes the master (again: nothing). Modules of it fail with ValueError afterwards.")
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
            "trace. An exception in it is reported as unraisable and changes nothing of the operation.")
        .def("__repr__", [](MasterObject& self) {
            char location[16];
            std::snprintf(location, sizeof location, "0x%08X", static_cast<unsigned>(self.opened.locationId));
            return std::string("<" KT47_PYTHON_MODULE ".Master serial=") +
                   py::repr(DeviceText(self.opened.serial)).cast<std::string>() + " location=" + location +
                   (self.open ? " open>" : " closed>");
        });
}

}  // namespace pybus
