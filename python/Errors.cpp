#include "python/Errors.h"

#include "python/Bindings.h"

namespace pybus {

namespace {

// The one table: the outcome of a failed operation, and the class it raises.
struct OutcomeClass {
    bus::Outcome outcome;
    const char* className;
    const char* kindName;
    const char* doc;
};

const OutcomeClass kClasses[] = {
    {bus::Outcome::NoMaster, "NoMasterError", "no_master",
     "No master there: none attached, none matching the choice, or the wait ran out."},
    {bus::Outcome::CannotOpen, "BusyError", "busy",
     "A master is there but cannot be opened: another program holds it, or permission or the driver refuses."},
    {bus::Outcome::Communication, "CommunicationError", "communication",
     "An exchange failed or timed out, or its reply was cut short, garbled or missing; or whether an\n"
     "operation took is unknown. The message says which."},
    {bus::Outcome::Refused, "RefusedError", "refused",
     "The module (or the master) answered but refused, or a read-back differs from what was sent."},
    {bus::Outcome::Conflict, "ConflictError", "conflict",
     "Something answers already at the ID that set_id was to give; nothing was sent."},
};
constexpr std::size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

// The classes, made once per module and kept for the life of the process;
// the base class last, for an outcome without a class of its own (none of
// this module's operations ends in one).
PyObject* gClasses[kClassCount + 1] = {};

PyObject* ClassOf(bus::Outcome outcome) {
    for (std::size_t i = 0; i < kClassCount; ++i) {
        if (kClasses[i].outcome == outcome) return gClasses[i];
    }
    return gClasses[kClassCount];
}

}  // namespace

void DefineErrors(py::module_& module) {
    PyObject* base = PyErr_NewExceptionWithDoc(
        KT47_PYTHON_MODULE ".Error",
        "A failure on the bus. str(error) is the library's own message; error.kind names the kind\n"
        "('no_master', 'busy', 'communication', 'refused', 'conflict'), as does the subclass. An OSError,\n"
        "as the errors of pyserial and pyftdi are.",
        PyExc_OSError, nullptr);
    if (base == nullptr) throw py::error_already_set();
    py::setattr(base, "kind", py::none());
    gClasses[kClassCount] = base;
    module.add_object("Error", py::handle(base).inc_ref());
    for (std::size_t i = 0; i < kClassCount; ++i) {
        py::dict attributes;
        attributes["kind"] = kClasses[i].kindName;
        const std::string name = std::string(KT47_PYTHON_MODULE ".") + kClasses[i].className;
        PyObject* cls = PyErr_NewExceptionWithDoc(name.c_str(), kClasses[i].doc, base, attributes.ptr());
        if (cls == nullptr) throw py::error_already_set();
        gClasses[i] = cls;
        module.add_object(kClasses[i].className, py::handle(cls).inc_ref());
    }
    py::register_local_exception_translator([](std::exception_ptr pointer) {
        try {
            if (pointer) std::rethrow_exception(pointer);
        } catch (const BusError& error) {
            PyObject* cls = ClassOf(error.outcome);
            // The message may hold a device's bytes (a serial number) that are not UTF-8.
            const py::str message = MessageText(error.what());
            py::object instance =
                py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(cls, message.ptr(), nullptr));
            if (!instance) return;  // the call set its own error
            if (error.scanFailed) py::setattr(instance, "entries", ScanEntriesOf(error.scanResults, false));
            PyErr_SetObject(cls, instance.ptr());
        }
    });
}

}  // namespace pybus
