#include "python/Errors.h"

#include "python/Bindings.h"
#include "tool/common/ExitCode.h"

namespace pybus {

namespace {

struct KindClass {
    ErrorKind kind;
    const char* className;
    const char* kindName;
    const char* doc;
};

const KindClass kKinds[] = {
    {ErrorKind::NoMaster, "NoMasterError", "no_master",
     "No master there: none attached, none matching the choice, or the wait ran out."},
    {ErrorKind::Busy, "BusyError", "busy",
     "A master is there but cannot be opened: another program holds it, or permission or the driver refuses."},
    {ErrorKind::Communication, "CommunicationError", "communication",
     "An exchange failed or timed out, or its reply was cut short, garbled or missing; or whether an\n"
     "operation took is unknown. The message says which."},
    {ErrorKind::Refused, "RefusedError", "refused",
     "The module (or the master) answered but refused, or a read-back differs from what was sent."},
    {ErrorKind::Conflict, "ConflictError", "conflict",
     "Something answers already at the ID that set_id was to give; nothing was sent."},
};

// The classes, made once per module and kept for the life of the process.
PyObject* gClasses[sizeof kKinds / sizeof kKinds[0]] = {};

}  // namespace

ErrorKind KindOf(tool::Outcome outcome) {
    return outcome == tool::Outcome::Refused ? ErrorKind::Refused : ErrorKind::Communication;
}

ErrorKind KindOfExitCode(int exitCode) {
    switch (exitCode) {
        case tool::kExitRefused: return ErrorKind::Refused;
        case tool::kExitNoMaster: return ErrorKind::NoMaster;
        case tool::kExitCannotOpen: return ErrorKind::Busy;
        case tool::kExitConflict: return ErrorKind::Conflict;
        default: return ErrorKind::Communication;
    }
}

void DefineErrors(py::module_& module) {
    PyObject* base = PyErr_NewExceptionWithDoc(
        KT47_PYTHON_MODULE ".Error",
        "A failure on the bus. str(error) is the library's own message; error.kind names the kind\n"
        "('no_master', 'busy', 'communication', 'refused', 'conflict'), as does the subclass.",
        PyExc_Exception, nullptr);
    if (base == nullptr) throw py::error_already_set();
    py::setattr(base, "kind", py::none());
    module.add_object("Error", py::handle(base).inc_ref());
    for (std::size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
        py::dict attributes;
        attributes["kind"] = kKinds[i].kindName;
        const std::string name = std::string(KT47_PYTHON_MODULE ".") + kKinds[i].className;
        PyObject* cls = PyErr_NewExceptionWithDoc(name.c_str(), kKinds[i].doc, base, attributes.ptr());
        if (cls == nullptr) throw py::error_already_set();
        gClasses[i] = cls;
        module.add_object(kKinds[i].className, py::handle(cls).inc_ref());
    }
    py::register_local_exception_translator([](std::exception_ptr pointer) {
        try {
            if (pointer) std::rethrow_exception(pointer);
        } catch (const BusError& error) {
            PyObject* cls = gClasses[static_cast<int>(error.kind)];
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
