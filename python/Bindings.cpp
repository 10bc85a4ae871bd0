// The Python module: kt47 (the D2XX backend the build chose) or
// kt47_simulated (the simulated bus), from the same sources.
#include "python/Bindings.h"

// The macro's name becomes both the import name and part of the exported init function, so the
// built extension's file name must match it. Python runs this body once, at the first import.
PYBIND11_MODULE(KT47_PYTHON_NAME, module) {
    // The pieces are adjacent string literals that the compiler joins into one, so
    // KT47_PYTHON_MODULE has to expand to a literal too.
    module.doc() =
#if KT47_PYTHON_SIMULATED
        "The KT47 module bus on the simulated bus: the same API as the kt47 module, over master units\n"
        "and modules that describe_bus() (or the KT47_SIM environment variable) sets up, for rig code\n"
        "tested without hardware. children(), calls(), device_is_open() and clock_ms() show the\n"
        "simulated devices' real state.\n\n"
#else
        "The KT47 module bus: a master unit on USB (through FTDI's D2XX API) and the modules behind it.\n\n"
#endif
        "    with " KT47_PYTHON_MODULE ".Master(serial='A100') as master:\n"
        "        module = master.module(channel=0, id=255)   # the one module attached\n"
        "        print(module.get_id())\n"
        "        module.set_id(34)                            # verified by its read-back\n\n"
        "Every failure raises an Error subclass with the library's message and a kind: NoMasterError,\n"
        "BusyError, CommunicationError, RefusedError, ConflictError. Calls that wait on the bus release\n"
        "the GIL; one Master may be shared between threads (its calls take turns).";
    module.attr("__version__") = KT47_VERSION;
    // pybind11 writes a function's signature text when it is defined, so a class registered later
    // appears there under its C++ name. Keep that in mind when reordering these calls.
    pybus::DefineErrors(module);
    pybus::DefineDevices(module);
    pybus::DefineParams(module);
    pybus::DefineMaster(module);
    pybus::DefineModule(module);
    pybus::DefineScan(module);
    pybus::DefineFieldService(module);
#if KT47_PYTHON_SIMULATED
    pybus::DefineSimulatedBus(module);
#endif
}
