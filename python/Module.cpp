// kt47.Module, and the operations that a module and the master itself share:
// each one exchange (set_id and set_params more, to verify), judged from what
// the library left, raising on any failure.
#include <cstring>
#include <optional>

#include "kt47/module/Protocol.h"
#include "python/Bindings.h"
#include "python/Errors.h"
#include "python/Params.h"
#include "tool/common/ExitCode.h"
#include "tool/common/IdChange.h"
#include "tool/common/ModuleOutcome.h"

namespace pybus {

namespace {

// What an operation addresses: a module, or (module null) the master itself.
struct Target {
    MasterObject& master;
    ModuleObject* module;

    ControlModule& Object() const {
        return module != nullptr ? static_cast<ControlModule&>(module->module) : static_cast<ControlModule&>(master.link);
    }
    std::string Name() const {
        return module != nullptr ? tool::TargetNameOf(false, module->channel, module->address)
                                 : tool::TargetNameOf(true, 0, 0);
    }
};

Target Of(const std::shared_ptr<MasterObject>& master) { return {*master, nullptr}; }
Target Of(ModuleObject& module) { return {*module.master, &module}; }

// Runs one operation on the target, within a MasterCall, and judges it. A
// module is addressed as it was opened, whatever an earlier reply made of its ID.
template <typename Operation>
tool::OperationResult Perform(const Target& target, Operation operation) {
    ObservedModule* module = nullptr;
    if (target.module != nullptr) {
        module = &target.module->module;
        module->channel = target.module->channel;
        module->id = target.module->address;
    }
    return tool::PerformOn(target.master.link, module, &target.master.echoesAddress, operation);
}

// An operation that changes the module: a failure whose reply went missing
// or came back damaged does not say that the change was not made.
enum class Changes { No, Yes };

[[noreturn]] void Fail(const Target& target, const char* what, const tool::OperationResult& result,
                       Changes changes = Changes::No) {
    const bool unknown = changes == Changes::Yes && tool::ChangeLeftUnknown(result.outcome);
    throw BusError(KindOf(result.outcome), std::string(what) + " on " + target.Name() + " failed" +
                                               (unknown ? ", so whether it took is unknown: " : ": ") + result.message);
}

template <typename Operation>
void Run(const Target& target, const char* what, Operation operation, Changes changes = Changes::No) {
    const tool::OperationResult result = Perform(target, operation);
    if (result.outcome != tool::Outcome::Ok) Fail(target, what, result, changes);
}

int GetId(const Target& target) {
    MasterCall call(target.master);
    Run(target, "get_id", [](ControlModule& m) { return m.GetId(); });
    return target.Object().id;
}

void SetId(const Target& target, const py::object& newId, bool force) {
    tool::IdChange change;
    change.newId = static_cast<std::uint8_t>(IntIn(newId, 0, 254, "new_id"));
    change.force = force;
    change.forceOption = "force=True";
    change.onMaster = target.module == nullptr;
    tool::IdChangeResult result;
    {
        MasterCall call(target.master);
        change.timeoutGiven = target.master.timeoutGiven;
        if (target.module != nullptr) {
            change.channel = target.module->channel;
            change.idAsked = target.module->address;
            target.module->module.channel = change.channel;
            target.module->module.id = change.idAsked;
        }
        result = tool::ChangeId(target.master.link, target.module != nullptr ? &target.module->module : nullptr,
                                change, &target.master.echoesAddress);
        // The object follows a module it addressed by its ID to the new one.
        if (result.kind == tool::IdChangeResult::Kind::Changed && target.module != nullptr &&
            target.module->address != CM_MASTER_ID) {
            target.module->address = change.newId;
        }
    }
    switch (result.kind) {
        case tool::IdChangeResult::Kind::Changed:
        case tool::IdChangeResult::Kind::Unchanged:
            return;
        case tool::IdChangeResult::Kind::NotTaken:
            throw BusError(ErrorKind::Refused, "set_id: " + result.message);
        default:
            throw BusError(KindOfExitCode(result.exitCode), "set_id: " + result.message);
    }
}

void Check(const Target& target) {
    MasterCall call(target.master);
    Run(target, "check", [](ControlModule& m) { return m.Check(); });
}

void Reset(const Target& target) {
    MasterCall call(target.master);
    const std::uint32_t timeoutMs = target.master.link.timeoutMs;
    const tool::OperationResult result = Perform(target, [](ControlModule& m) { return m.Reset(); });
    // The port reset raises the timeouts while it works; a failed one may
    // leave them raised: the caller's are set back.
    if (target.module == nullptr && target.master.link.timeoutMs != timeoutMs) target.master.link.SetTimeouts(timeoutMs);
    // (The master's port reset is no exchange: its failure is its own.)
    if (result.outcome != tool::Outcome::Ok) Fail(target, "reset", result, target.module ? Changes::Yes : Changes::No);
}

int ReadByte(const Target& target) {
    MasterCall call(target.master);
    Run(target, "read_byte", [](ControlModule& m) { return m.ReadByte(); });
    return target.Object().byteValue;
}

void WriteByte(const Target& target, const py::object& value) {
    const std::uint8_t byte = static_cast<std::uint8_t>(IntIn(value, 0, 255, "value"));
    MasterCall call(target.master);
    Run(target, "write_byte", [byte](ControlModule& m) { return m.WriteByte(byte); }, Changes::Yes);
}

ParamsObject GetParams(const Target& target) {
    ParamsObject params;
    MasterCall call(target.master);
    Run(target, "params", [&params](ControlModule& m) { return m.GetParams(&params.record); });
    return params;
}

// Reads the record, changes what is given, sends it and reads it back: only a
// read-back equal to what was sent returns (the record read back).
ParamsObject SetParams(const Target& target, const std::optional<ParamsObject>& given, const py::object& durationSec,
                       const py::object& opaque) {
    if (given && (!durationSec.is_none() || !opaque.is_none())) {
        throw py::value_error("set_params takes a Params, or duration_sec and opaque, not both");
    }
    if (!given && durationSec.is_none() && opaque.is_none()) {
        throw py::value_error("set_params: give a Params, duration_sec, opaque or both");
    }
    // Checked before anything is sent.
    ParamsObject changes;
    if (!durationSec.is_none()) SetDuration(changes, SecondsOf(durationSec, "duration_sec"));
    if (!opaque.is_none()) {
        if (!py::isinstance<py::bytes>(opaque)) throw py::type_error("opaque takes bytes");
        SetOpaque(changes, py::reinterpret_borrow<py::bytes>(opaque));
    }

    MasterCall call(target.master);
    ParamsObject wanted;
    if (given) {
        wanted = *given;
    } else {
        Run(target, "set_params: reading the record", [&wanted](ControlModule& m) { return m.GetParams(&wanted.record); });
        if (!opaque.is_none()) std::memcpy(wanted.record.bytes, changes.record.bytes, ModuleParams::kDurationOffset);
        if (!durationSec.is_none()) wanted.record.SetDurationSec(changes.record.GetDurationSec());
    }
    Run(target, "set_params", [&wanted](ControlModule& m) { return m.SetParams(&wanted.record); }, Changes::Yes);
    ParamsObject after;
    const tool::OperationResult check =
        Perform(target, [&after](ControlModule& m) { return m.GetParams(&after.record); });
    if (check.outcome != tool::Outcome::Ok) {
        throw BusError(ErrorKind::Communication, "set_params: the record was sent, but reading it back from " +
                                                     target.Name() + " failed, so whether it took is unknown: " +
                                                     check.message);
    }
    if (std::memcmp(after.record.bytes, wanted.record.bytes, sizeof wanted.record.bytes) != 0) {
        throw BusError(ErrorKind::Refused, "set_params: the record read back from " + target.Name() +
                                               " differs from the one sent");
    }
    return after;
}

std::unique_ptr<ModuleObject> OpenModule(const std::shared_ptr<MasterObject>& master, const py::object& channel,
                                         const py::object& id) {
    auto module = std::make_unique<ModuleObject>();
    module->master = master;
    module->masterObject = py::cast(master);  // the Master's own Python object
    module->channel = static_cast<std::uint8_t>(IntIn(channel, 0, 255, "channel"));
    module->address = static_cast<std::uint8_t>(IntIn(id, 0, 255, "id"));
    MasterCall call(*master);
    module->module.Forget();
    const int attached = module->module.Attach(&master->link, module->channel, module->address);
    const tool::OperationResult result =
        tool::JudgeChild(attached, module->module, master->link, &master->echoesAddress);
    if (result.outcome != tool::Outcome::Ok) Fail(Of(*module), "opening", result);
    return module;
}

// The operations, on kt47.Master (the master itself) and on kt47.Module.
template <typename Class>
void DefineOperations(Class& cls, const char* what) {
    using namespace pybind11::literals;
    using Self = typename Class::type;
    using Holder = std::conditional_t<std::is_same<Self, MasterObject>::value, std::shared_ptr<MasterObject>, Self&>;
    const std::string on = std::string(" of ") + what + ".";
    cls.def("get_id", [](Holder self) { return Traced([&] { return GetId(Of(self)); }); }, ("The ID" + on).c_str())
        .def("set_id", [](Holder self, const py::object& newId, bool force) {
                 Traced([&] { SetId(Of(self), newId, force); });
             }, "new_id"_a,
             py::kw_only(), "force"_a = false,
             ("Gives the new ID (0-254)" + on +
              " Reads the current ID, asks whether anything answers at\n"
              "new_id already (ConflictError, nothing sent, unless force=True), sends SET_ID and reads back\n"
              "at new_id; returns only when the read-back reports new_id and the old ID has gone quiet.\n"
              "RefusedError: it did not take it. CommunicationError: an exchange failed, or whether it took\n"
              "is unknown (the message says which). A module opened at its ID follows it to the new one.")
                 .c_str())
        .def("check", [](Holder self) { Traced([&] { Check(Of(self)); }); },
             ("CHECK" + on + " Returns when it answers as it should; RefusedError otherwise.").c_str())
        .def("read_byte", [](Holder self) { return Traced([&] { return ReadByte(Of(self)); }); }, ("The byte" + on).c_str())
        .def("write_byte", [](Holder self, const py::object& value) { Traced([&] { WriteByte(Of(self), value); }); }, "value"_a,
             ("Writes the byte (0-255)" + on).c_str())
        .def("params", [](Holder self) { return Traced([&] { return GetParams(Of(self)); }); }, ("The parameter record" + on).c_str())
        .def("set_params",
             [](Holder self, std::optional<ParamsObject> params, const py::object& durationSec, const py::object& opaque) {
                 return Traced([&] { return SetParams(Of(self), params, durationSec, opaque); });
             },
             "params"_a = py::none(), py::kw_only(), "duration_sec"_a = py::none(), "opaque"_a = py::none(),
             ("Sends a parameter record" + on +
              " Either a whole Params, or duration_sec and/or opaque, which\n"
              "change only themselves in the record read first. Returns the record read back; RefusedError\n"
              "when it differs from the one sent. The master takes duration + 1 s as its timeouts.")
                 .c_str());
}

}  // namespace

void DefineModule(py::module_& module) {
    using namespace pybind11::literals;
    // It holds its Master, which a trace naming the module may hold in turn.
    py::class_<ModuleObject> cls(module, "Module", py::module_local(),
                                 py::custom_type_setup(&CollectedThrough<ModuleObject, &ModuleObject::masterObject>),
                                 "A module behind a master, from Master.module(channel=0, id=255). id 255 stands\n"
                                 "for the one module attached to the channel. It keeps its master open.");
    cls.def_property_readonly("channel", [](const ModuleObject& self) { return self.channel; }, "its channel")
        .def_property_readonly("id", [](const ModuleObject& self) { return self.address; },
                               "the ID it is addressed at (255: the one attached)")
        .def_property_readonly(
            "master", [](const ModuleObject& self) {
                return !self.masterObject || self.masterObject.is_none() ? py::cast(self.master) : self.masterObject;
            },
            "its master")
        .def("reset", [](ModuleObject& self) { Traced([&] { Reset(Of(self)); }); },
             "RESET of the module; returns after the second it takes to come back.")
        .def("__repr__", [](const ModuleObject& self) {
            return std::string("<" KT47_PYTHON_MODULE ".Module channel=") + std::to_string(self.channel) +
                   " id=" + std::to_string(self.address) + ">";
        });
    DefineOperations(cls, "the module");

    auto master = py::reinterpret_borrow<py::class_<MasterObject, std::shared_ptr<MasterObject>>>(
        module.attr("Master"));
    master
        .def("module",
             [](const std::shared_ptr<MasterObject>& self, const py::object& channel, const py::object& id) {
                 return Traced([&] { return OpenModule(self, channel, id); });
             },
             "channel"_a = 0, "id"_a = 255,
             "The module at channel (0-255) and id (0-255; 255: the one attached), opened (OPEN sent).\n"
             "Raises when it does not answer: CommunicationError, or RefusedError.")
        .def("reset", [](const std::shared_ptr<MasterObject>& self) { Traced([&] { Reset(Of(self)); }); },
             "The USB port reset: timeouts to 5000 ms, the port reset, 300 ms, the timeouts back.");
    DefineOperations(master, "the master itself");
}

}  // namespace pybus
