// kt47.Module, and the operations that a module and the master itself share:
// each one exchange (set_id and set_params more, to verify), judged from what
// the library left, raising on any failure.
#include <cstring>
#include <optional>

#include "kt47/bus/IdChange.h"
#include "kt47/bus/Operation.h"
#include "kt47/bus/ParamsChange.h"
#include "kt47/module/Protocol.h"
#include "python/Bindings.h"
#include "python/Errors.h"
#include "python/Params.h"

namespace pybus {

namespace {

// What an operation addresses: a module, or (module null) the master itself.
struct Target {
    // Both members are borrowed. A Target is made for one operation and dropped after it, while
    // the caller's shared_ptr or module object keeps the master alive.
    MasterObject& master;
    ModuleObject* module;

    // The casts give both branches one type, so the getters can read id or byteValue from
    // whichever object the exchange just filled, without asking again which kind of target it was.
    ControlModule& Object() const {
        return module != nullptr ? static_cast<ControlModule&>(module->module) : static_cast<ControlModule&>(master.link);
    }
    // The name is built from the address the module was opened at, not from module.id, which a
    // reply may have changed, so an error names what the caller asked for.
    std::string Name() const {
        return module != nullptr ? bus::TargetNameOf(false, module->channel, module->address)
                                 : bus::TargetNameOf(true, 0, 0);
    }
};

// The argument's type picks the overload: a shared_ptr to the master gives a null module, a
// ModuleObject gives both parts. DefineOperations relies on this to serve both classes with one
// set of lambdas.
Target Of(const std::shared_ptr<MasterObject>& master) { return {*master, nullptr}; }
Target Of(ModuleObject& module) { return {*module.master, &module}; }

// The module object to operate on, null for the master itself. A module is
// addressed as it was opened, whatever an earlier reply made of its ID.
ObservedModule* Addressed(const Target& target) {
    if (target.module == nullptr) return nullptr;
    ObservedModule* module = &target.module->module;
    // Both fields are written before every operation that comes through here. For example, a
    // module opened at 255 may have 7 in id after get_id; without this the next operation would go
    // to 7 instead of the attached module.
    module->channel = target.module->channel;
    module->id = target.module->address;
    return module;
}

// Runs one operation on the target, within a MasterCall, and judges it; the
// master's habits learn from the reply.
template <typename Operation>
bus::OperationResult Perform(const Target& target, Operation operation) {
    // The link and the habits both come from the master, so what is learned through one module
    // also counts for the master's other modules.
    return bus::PerformOn(target.master.link, Addressed(target), target.master.habits, operation);
}

// An operation that changes the module: a failure whose reply went missing
// or came back damaged does not say that the change was not made.
enum class Changes { No, Yes };

// The kind of answer decides the outcome carried by the BusError, and changes decides only the
// wording. A read that gets no reply just failed; a write in the same state adds that whether it
// took is unknown.
[[noreturn]] void Fail(const Target& target, const char* what, const bus::OperationResult& result,
                       Changes changes = Changes::No) {
    const bool unknown = changes == Changes::Yes && bus::ChangeLeftUnknown(result.answer.kind);
    throw BusError(bus::OutcomeOf(result.answer.kind), std::string(what) + " on " + target.Name() + " failed" +
                                                           (unknown ? ", so whether it took is unknown: " : ": ") +
                                                           result.message);
}

// The caller must already hold a MasterCall, since this uses the master's link. Values come back
// through the object or a captured variable, never through the return, so a caller may read them
// only because a failure has thrown by then.
template <typename Operation>
void Run(const Target& target, const char* what, Operation operation, Changes changes = Changes::No) {
    const bus::OperationResult result = Perform(target, operation);
    if (!result.Ok()) Fail(target, what, result, changes);
}

// The return value is computed before call is destroyed, so the ID is read within the same
// MasterCall as the exchange that brought it.
int GetId(const Target& target) {
    MasterCall call(target.master);
    Run(target, "get_id", [](ControlModule& m) { return m.GetId(); });
    return target.Object().id;
}

// ChangeId does all the exchanges; this function only turns the Python arguments into an IdChange
// and the result into an address update or an exception. result.kind decides the first and
// result.outcome the second.
void SetId(const Target& target, const py::object& newId, bool force) {
    bus::IdChange change;
    // The upper bound is one below CM_MASTER_ID, so that ID cannot be handed out as a new one, and
    // the accepted range fits the cast to 8 bits. The conversion stands before the MasterCall, so
    // a bad argument costs no exchange.
    change.newId = static_cast<std::uint8_t>(IntIn(newId, 0, CM_MASTER_ID - 1, "new_id"));
    change.force = force;
    change.forceOption = "force=True";
    change.onMaster = target.module == nullptr;
    bus::IdChangeResult result;
    {
        // The braces end the MasterCall before the error at the bottom is thrown; result is
        // declared outside them so that it outlives the call. The address is read and updated
        // within the same call.
        MasterCall call(target.master);
        change.timeoutGiven = target.master.timeoutGiven;
        if (target.module != nullptr) {
            change.channel = target.module->channel;
            change.idAsked = target.module->address;
        }
        result = bus::ChangeId(target.master.link, Addressed(target), change, target.master.habits);
        // The object follows a module it addressed by its ID to the new one.
        if (result.kind == bus::IdChangeResult::Kind::Changed && target.module != nullptr &&
            target.module->address != CM_MASTER_ID) {
            // A module opened at 5 and given 9 is addressed at 9 from now on, because Addressed
            // copies this field into id. One opened at CM_MASTER_ID keeps that address, which
            // still reaches the attached module under its new ID.
            target.module->address = change.newId;
        }
    }
    // Changed or unchanged: done; else the outcome says which error.
    if (result.outcome != bus::Outcome::Done) throw BusError(result.outcome, "set_id: " + result.message);
}

// Nothing is read out afterwards: returning without an exception is the whole answer.
void Check(const Target& target) {
    MasterCall call(target.master);
    Run(target, "check", [](ControlModule& m) { return m.Check(); });
}

void Reset(const Target& target) {
    MasterCall call(target.master);
    // Saved before the exchange, because the reset itself may change the link's value.
    const std::uint32_t timeoutMs = target.master.link.timeoutMs;
    // Perform is used instead of Run because Run would throw at once, and the timeouts below have
    // to be set back before any exception leaves.
    const bus::OperationResult result = Perform(target, [](ControlModule& m) { return m.Reset(); });
    // The port reset raises the timeouts while it works; a failed one may
    // leave them raised: the caller's are set back.
    if (target.module == nullptr && target.master.link.timeoutMs != timeoutMs) target.master.link.SetTimeouts(timeoutMs);
    // (The master's port reset is no exchange: its failure is its own.)
    if (!result.Ok()) Fail(target, "reset", result, target.module ? Changes::Yes : Changes::No);
}

int ReadByte(const Target& target) {
    MasterCall call(target.master);
    Run(target, "read_byte", [](ControlModule& m) { return m.ReadByte(); });
    // Run discards what the operation returned; the byte itself is taken from the target object,
    // where the exchange left it.
    return target.Object().byteValue;
}

void WriteByte(const Target& target, const py::object& value) {
    // Converted before the MasterCall, so a bad value raises with nothing sent. The lambda then
    // captures a plain integer and needs no Python object during the exchange.
    const std::uint8_t byte = static_cast<std::uint8_t>(IntIn(value, 0, 255, "value"));
    MasterCall call(target.master);
    Run(target, "write_byte", [byte](ControlModule& m) { return m.WriteByte(byte); }, Changes::Yes);
}

ParamsObject GetParams(const Target& target) {
    ParamsObject params;
    MasterCall call(target.master);
    // The record is filled through the pointer into the local params. If the exchange fails, Run
    // throws, so a partly filled record is never returned.
    Run(target, "params", [&params](ControlModule& m) { return m.GetParams(&params.record); });
    return params;
}

// Reads the record, changes what is given, sends it and reads it back: only a
// read-back equal to what was sent returns (the record read back).
ParamsObject SetParams(const Target& target, const std::optional<ParamsObject>& given, const py::object& durationSec,
                       const py::object& opaque) {
    // The two forms exclude each other because a whole record would overwrite the single fields.
    // None counts as not given, while a duration of 0 is a real value and does count.
    if (given && (!durationSec.is_none() || !opaque.is_none())) {
        throw py::value_error("set_params takes a Params, or duration_sec and opaque, not both");
    }
    if (!given && durationSec.is_none() && opaque.is_none()) {
        throw py::value_error("set_params: give a Params, duration_sec, opaque or both");
    }
    // Checked before anything is sent.
    bus::ParamsChange change;
    // This points into the caller's record instead of copying it, which holds because given
    // outlives the ChangeParams call below.
    if (given) change.whole = &given->record;
    if (!durationSec.is_none()) {
        // The scratch record applies the same check as the Params setter, and reading the value
        // back gives what 32 bits can hold: 0.1 becomes about 0.1000000015. The later comparison
        // with the read-back then works on the stored value.
        ParamsObject checked;
        SetDuration(checked, SecondsOf(durationSec, "duration_sec"));
        change.setDuration = true;
        change.durationSec = checked.record.GetDurationSec();
    }
    if (!opaque.is_none()) {
        // reinterpret_borrow checks nothing, so the type has to be tested first. A bytearray or a
        // str ends here with TypeError.
        if (!py::isinstance<py::bytes>(opaque)) throw py::type_error("opaque takes bytes");
        ParamsObject checked;
        SetOpaque(checked, py::reinterpret_borrow<py::bytes>(opaque));
        change.setOpaque = true;
        std::memcpy(change.opaque, checked.record.bytes, sizeof change.opaque);
    }

    bus::ParamsChangeResult result;
    std::string name;
    {
        MasterCall call(target.master);
        result = bus::ChangeParams(target.master.link, Addressed(target), change, target.master.habits);
        // Taken while the call is held, for the messages built after it has ended.
        name = target.Name();
    }
    // The step that failed tells the caller what state the module is in. After Read nothing had
    // been sent, after Write the result's unknown flag decides the wording, and after ReadBack the
    // record had gone out but was not confirmed.
    switch (result.failedAt) {
        case bus::ParamsChangeResult::Step::Read:
            throw BusError(result.outcome, "set_params: reading the record on " + name + " failed: " + result.step.message);
        case bus::ParamsChangeResult::Step::Write:
            throw BusError(result.outcome, "set_params on " + name + " failed" +
                                               (result.unknown ? ", so whether it took is unknown: " : ": ") +
                                               result.step.message);
        case bus::ParamsChangeResult::Step::ReadBack:
            throw BusError(result.outcome, "set_params: the record was sent, but reading it back from " + name +
                                               " failed, so whether it took is unknown: " + result.step.message);
        case bus::ParamsChangeResult::Step::None: break;
    }
    // Reached only when all three steps went through, so a difference here means that the module
    // answered but holds something other than what was sent.
    if (!result.verified) {
        throw BusError(result.outcome, "set_params: the record read back from " + name + " differs from the one sent");
    }
    ParamsObject after;
    after.record = result.after;
    return after;
}

// The new object is owned by the unique_ptr until it is returned, so a failed opening destroys it
// and lets go of its hold on the master.
std::unique_ptr<ModuleObject> OpenModule(const std::shared_ptr<MasterObject>& master, const py::object& channel,
                                         const py::object& id) {
    auto module = std::make_unique<ModuleObject>();
    module->master = master;
    module->masterObject = py::cast(master);  // the Master's own Python object
    // Channel and address must be set before the exchange: the lambda passes them to Attach, and
    // Fail uses them to name the module.
    module->channel = static_cast<std::uint8_t>(IntIn(channel, 0, 255, "channel"));
    module->address = static_cast<std::uint8_t>(IntIn(id, 0, 255, "id"));
    MasterCall call(*master);
    // PerformOn is called directly, without Addressed, because Attach is itself given the channel
    // and address to put the module at.
    const bus::OperationResult result =
        bus::PerformOn(master->link, &module->module, master->habits, [&](ControlModule& m) {
            return m.Attach(&master->link, module->channel, module->address);
        });
    if (!result.Ok()) Fail(Of(*module), "opening", result);
    return module;
}

// The operations, on kt47.Master (the master itself) and on kt47.Module.
template <typename Class>
void DefineOperations(Class& cls, const char* what) {
    using namespace pybind11::literals;
    using Self = typename Class::type;
    using Holder = std::conditional_t<std::is_same<Self, MasterObject>::value, std::shared_ptr<MasterObject>, Self&>;
    // The tail of each docstring: "The ID" becomes "The ID of the module." pybind11 copies
    // docstrings when a function is defined, so the temporary strings need to last only for the
    // def call.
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
                 // None arrives as an empty optional, so leaving params out and passing None mean
                 // the same to SetParams.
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

// Master must already be defined in the module, since it is fetched below to gain module(),
// reset() and the shared operations.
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
                // If the stored Python object is empty or None, the shared_ptr is cast instead, so
                // the property still yields a Master.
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

    // This wraps the existing class object so that more methods can be added to it. The holder
    // type is spelled out as shared_ptr, the form in which the lambdas below receive self.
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
