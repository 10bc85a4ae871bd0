// kt47_simulated's own functions: the simulated bus described from Python
// (the KT47_SIM syntax), and the devices' real state for tests to check.
#include <atomic>

#include "python/Bindings.h"
#include "sim/Bus.h"

namespace pybus {

std::atomic<int>& OpenMasters();

namespace {

// The bus, under its lock, without the GIL.
template <typename Use>
auto WithBus(Use use) {
    WithoutGil release;
    std::lock_guard<std::recursive_mutex> lock(BusMutex());
    return use(sim::TheBus());
}

void DescribeBus(const py::object& text) {
    RefuseInTrace();
    const std::string description = DeviceBytes(text, "description");
    const std::string error = WithBus([&](sim::Bus& bus) -> std::string {
        if (OpenMasters() > 0) return "open";
        std::string why;
        return bus.Describe(description, &why) ? "" : why;
    });
    if (error == "open") throw std::runtime_error("describe_bus: close every Master first");
    if (!error.empty()) {
        // The description's own bytes may be in it.
        PyErr_SetObject(PyExc_ValueError, MessageText("describe_bus: " + error).ptr());
        throw py::error_already_set();
    }
}

py::list Children(const py::object& master) {
    const std::size_t index = IntIn(master, 0, 0x7FFFFFFF, "master");
    struct Child {
        int channel, id, byteValue;
        bool present;
        std::string params;
    };
    const std::vector<Child> children = WithBus([&](sim::Bus& bus) {
        std::vector<Child> list;
        const sim::MasterUnit* unit = index < bus.MasterCount() ? &bus.Master(index) : nullptr;
        if (unit == nullptr) return list;
        for (const sim::ChildUnit& child : unit->children) {
            list.push_back({child.channel, child.id, child.byteValue, child.PresentAt(bus.NowMs()),
                            std::string(child.params.begin(), child.params.end())});
        }
        return list;
    });
    if (index >= WithBus([](sim::Bus& bus) { return bus.MasterCount(); })) {
        throw py::index_error("no simulated master " + std::to_string(index));
    }
    py::list list;
    for (const Child& child : children) {
        py::dict entry;
        entry["channel"] = child.channel;
        entry["id"] = child.id;
        entry["byte"] = child.byteValue;
        entry["params"] = py::bytes(child.params);
        entry["present"] = child.present;
        list.append(entry);
    }
    return list;
}

py::list Calls() {
    const std::vector<sim::Call> calls = WithBus([](sim::Bus& bus) { return bus.Log(); });
    py::list list;
    for (const sim::Call& call : calls) {
        py::dict entry;
        entry["function"] = call.function;
        entry["device"] = call.device;
        entry["status"] = call.status;
        entry["bytes"] = py::bytes(reinterpret_cast<const char*>(call.bytes.data()), call.bytes.size());
        list.append(entry);
    }
    return list;
}

}  // namespace

void DefineSimulatedBus(py::module_& module) {
    // A KT47_SIM that is no description fails the import, in place of the
    // exit a program on the simulated bus makes.
    const std::string problem = sim::EnvironmentDescriptionProblem();
    if (!problem.empty()) {
        PyErr_SetObject(PyExc_ValueError, MessageText("KT47_SIM: " + problem).ptr());
        throw py::error_already_set();
    }
    using namespace pybind11::literals;
    module.def("describe_bus", &DescribeBus, "description"_a,
               "Replaces the simulated bus with the one described, in the syntax of the KT47_SIM\n"
               "environment variable (which sets up the bus when this is not called), e.g.\n"
               "'master=1,serial:A100;child=12;child=34,channel:1' (str, or bytes for serial numbers that\n"
               "are not text). Resets the clock and the call log.\n"
               "ValueError on a syntax error (the bus is then empty); RuntimeError while a Master is open.");
    module.def("children", &Children, "master"_a = 0,
               "The real state of the children of the simulated master at this index: a list of dicts\n"
               "with channel, id (what it answers to), byte, params (12 bytes) and present.");
    module.def("calls", &Calls,
               "Every D2XX call on the simulated bus since it was described: a list of dicts with\n"
               "function ('FT_Write', 'FT_Read', ...), device (index, -1 for none), status and bytes.");
    module.def(
        "device_is_open", [](const py::object& index) {
            const std::size_t at = IntIn(index, 0, 0x7FFFFFFF, "index");
            const int open = WithBus([&](sim::Bus& bus) { return at < bus.MasterCount() ? bus.IsOpen(at) : -1; });
            if (open < 0) throw py::index_error("no simulated master " + std::to_string(at));
            return open == 1;
        },
        "index"_a, "Whether the simulated device at this index is open, as the bus sees it.");
    module.def(
        "clock_ms", [] { return WithBus([](sim::Bus& bus) { return bus.NowMs(); }); },
        "The simulated bus's clock in ms (virtual: waits of the library advance it at once).");
}

}  // namespace pybus
