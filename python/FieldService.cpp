// Master.watch(), Module.health(), Master.health() and doctor(): the field
// service of kt47 watch, health and doctor (bus/Watch.h, bus/Health.h,
// bus/Doctor.h), with the names of their JSON keys.
#include <deque>
#include <memory>

#include "kt47/bus/Doctor.h"
#include "kt47/bus/Health.h"
#include "kt47/bus/UtcTime.h"
#include "kt47/bus/Watch.h"
#include "python/Bindings.h"
#include "python/Errors.h"

namespace pybus {

namespace {

// A copy of the change by value, so a Change kept in Python does not depend on the watch's queue,
// from which Next() removes it.
struct ChangeObject {
    bus::Change change;
};

// Filled by RunHealthOn() while the master's lock is held and read from Python later; the
// properties touch only this copy, not the bus.
struct HealthObject {
    bus::HealthSummary summary;
};

struct CheckObject {
    bus::Check check;
};

// Uses each number below kHealthKinds both as the enum's value and as the index into
// summary.errors. A kind that never occurred is entered too, with 0, so Python code can look it up
// without a test. The dict is new at each call: changing it leaves the summary as it was. Needs
// the GIL.
py::dict ErrorsOf(const bus::HealthSummary& summary) {
    py::dict errors;
    for (std::size_t kind = 0; kind < bus::kHealthKinds; ++kind) {
        errors[bus::NameOf(static_cast<bus::HealthKind>(kind))] = summary.errors[kind];
    }
    return errors;
}

py::dict LatencyOf(const bus::HealthSummary& summary) {
    const bus::LatencyFigures& l = summary.latency;
    py::dict latency;
    latency["min"] = l.min;
    latency["p50"] = l.p50;
    latency["p95"] = l.p95;
    latency["p99"] = l.p99;
    latency["max"] = l.max;
    return latency;
}

// A watch as an iterator of ChangeObject, holding its master.
class WatchIterator {
public:
    // Start() gets the options alone; the link is first handed over in Next(), under the master's
    // lock. So making the iterator takes no lock.
    WatchIterator(std::shared_ptr<MasterObject> master, const bus::WatchOptions& options)
        : master_(std::move(master)) {
        watch_.Start(options);
    }

    // Gives one change per call and scans only when none is waiting: if a scan finds three, the
    // first call does the bus work and the next two just take from queue_. The queue is emptied
    // before the watch's end is looked at, so the changes of the last scan still come out before
    // StopIteration or the error.
    ChangeObject Next() {
        // A round may bring no change at all, hence the loop. Once the watch has ended, the loop
        // is skipped and a further call gives the same ending again.
        while (queue_.empty() && watch_.Summary().end == bus::WatchEnd::Running) {
            // Made anew for each round, so signalled starts out null, while the changes go to
            // queue_, which outlives it.
            Queue queue(queue_);
            {
                // The call lasts for this block only: the lock is free between two rounds, and the
                // GIL is back before the Python errors below are raised. If the master was closed
                // since the last round, this raises ValueError.
                MasterCall call(*master_);
                watch_.Next(master_->link, queue);
            }
            // An interrupt raised in a trace callback waits in a variable of this thread; left
            // there, it would come out of some later, unrelated call. Changes found before an
            // interrupt stay in queue_ for a further call.
            RaisePendingInterrupt();
            if (queue.signalled) throw *queue.signalled;
        }
        if (!queue_.empty()) {
            // Copied before pop_front(), which destroys the element.
            const ChangeObject change{queue_.front()};
            queue_.pop_front();
            return change;
        }
        // The translator in Errors.cpp turns this into CommunicationError; the other ways to end
        // are a plain StopIteration.
        if (watch_.Summary().end == bus::WatchEnd::MasterSilent) {
            throw BusError(bus::Outcome::Communication, std::string("watch: ") + watch_.errorText);
        }
        throw py::stop_iteration();
    }

    // Does not ask whether the watch has ended: read earlier, it gives the figures so far, with
    // the end named as it stands then.
    py::dict Summary() const {
        const bus::WatchSummary& s = watch_.Summary();
        py::dict summary;
        summary["type"] = "summary";
        summary["scans"] = s.scans;
        summary["changes"] = s.changes;
        summary["exchanges"] = s.exchanges;
        summary["elapsed_ms"] = s.elapsedMs;
        summary["present"] = s.present;
        summary["garbled"] = s.garbled;
        summary["refused"] = s.refused;
        summary["end"] = bus::NameOf(s.end);
        return summary;
    }

private:
    // Keeps the changes of one scan; Ctrl-C (a signal Python has seen) stops the watch.
    class Queue final : public bus::WatchObserver {
    public:
        explicit Queue(std::deque<bus::Change>& changes) : changes_(changes) {}
        // Called during the scan, without the GIL, so the change is kept as a C++ value and
        // becomes a Python object only after Next() returns it.
        void OnChange(const bus::Change& change) override { changes_.push_back(change); }
        bool StopRequested() override {
            // The first interrupt is kept: asking Python again could replace it with a later one.
            if (signalled) return true;
            py::gil_scoped_acquire gil;
            // PyErr_CheckSignals() runs Python's signal handlers, and only on the main thread;
            // elsewhere it returns 0. Constructing error_already_set takes the error out of the
            // interpreter, so none stays set while the scan winds up; Next() throws it once the
            // call is over.
            if (PyErr_CheckSignals() != 0) signalled = std::make_shared<py::error_already_set>();
            return signalled != nullptr;
        }
        std::shared_ptr<py::error_already_set> signalled;

    private:
        std::deque<bus::Change>& changes_;
    };

    // Shared with Python's Master, whose link closes when the last owner goes: a loop over the
    // watch goes on even if the caller keeps no other reference to the master. It does not prevent
    // close().
    std::shared_ptr<MasterObject> master_;
    bus::Watch watch_;
    std::deque<bus::Change> queue_;
};

// Reads the iterable once, so a generator will do, and keeps the order of first appearance without
// repeats: (3, 1, 3) gives 3, 1. A value that cannot be iterated fails with Python's own TypeError
// when the loop starts.
std::vector<std::uint8_t> NumbersOf(const py::handle& values, const char* name) {
    bool named[256] = {};
    std::vector<std::uint8_t> numbers;
    for (const py::handle value : py::reinterpret_borrow<py::iterable>(values)) {
        // The range is checked before the cast, so 256 is refused instead of wrapping to 0, and n
        // is always a valid index into named.
        const auto n = static_cast<std::uint8_t>(IntIn(value, 0, 255, name));
        if (!named[n]) numbers.push_back(n);
        named[n] = true;
    }
    if (numbers.empty()) throw py::value_error(std::string(name) + " names no number");
    return numbers;
}

// Checks the arguments before the iterator exists, so a wrong one raises from watch() itself and
// not from the first step of the loop.
std::unique_ptr<WatchIterator> StartWatch(const std::shared_ptr<MasterObject>& master, const py::object& channels,
                                          const py::object& ids, const py::object& intervalMs, const py::object& until,
                                          const py::object& forSeconds) {
    RefuseInTrace();
    bus::WatchOptions options;
    const std::vector<std::uint8_t> channelList = NumbersOf(channels, "channels");
    // range(0, 255) ends at 254: ID 255 is watched only when the caller names it.
    const std::vector<std::uint8_t> idList =
        ids.is_none() ? NumbersOf(py::module_::import("builtins").attr("range")(0, 255), "ids") : NumbersOf(ids, "ids");
    // Pairs each channel with each ID, channel by channel: channels (0, 1) and ids (5, 6) give
    // (0,5), (0,6), (1,5), (1,6). As neither list has repeats, no target comes twice.
    for (std::uint8_t channel : channelList) {
        for (std::uint8_t id : idList) options.targets.push_back({channel, id});
    }
    options.intervalMs = IntIn(intervalMs, 1, 3600000, "interval_ms");
    if (!until.is_none()) {
        // The borrow checks nothing. The test below therefore asks for the type first, and its
        // short circuit keeps size() and t[2] from being used on something else or on a shorter
        // tuple.
        const py::tuple t = py::reinterpret_borrow<py::tuple>(until);
        if (!py::isinstance<py::tuple>(until) || t.size() != 3 || !py::isinstance<py::str>(t[2])) {
            throw py::type_error("until takes (channel, id, verdict), verdict one of 'present', 'absent', 'garbled', 'refused'");
        }
        options.untilGiven = true;
        options.until = {static_cast<std::uint8_t>(IntIn(t[0], 0, 255, "until's channel")),
                         static_cast<std::uint8_t>(IntIn(t[1], 0, 255, "until's id"))};
        if (!bus::VerdictNamed(t[2].cast<std::string>(), &options.untilVerdict)) {
            throw py::value_error("until's verdict is one of 'present', 'absent', 'garbled', 'refused'");
        }
    }
    if (!forSeconds.is_none()) {
        const double seconds = SecondsOf(forSeconds, "for_seconds");
        // Written as a negation so that NaN, for which both comparisons are false, is refused as
        // well. The upper limit is seven days.
        if (!(seconds > 0 && seconds <= 604800)) throw py::value_error("for_seconds takes seconds above 0, up to 604800");
        // Rounds to the nearest millisecond; the largest value, 604800000, fits in 32 bits. A time
        // such as 0.0001 s rounds to 0 and is raised to 1 below, so a positive limit never turns
        // into zero.
        options.forMs = static_cast<std::uint32_t>(seconds * 1000 + 0.5);
        if (options.forMs == 0) options.forMs = 1;
    }
    // Makes a closed master fail here at once. MasterCall tests it again in each round, since
    // close() may come between two of them.
    if (!master->open) throw py::value_error("the master is closed");
    return std::make_unique<WatchIterator>(master, options);
}

// The whole run is one MasterCall: other threads' calls on this master, close() included, wait
// until the last exchange is over. An interrupt from a trace callback is raised after the run, and
// the result is then dropped.
HealthObject RunHealthOn(MasterObject& master, const bus::HealthTarget& target, const py::object& count) {
    const std::size_t n = IntIn(count, 1, 1000000, "count");
    HealthObject result;
    {
        MasterCall call(master);
        result.summary = bus::RunHealth(master.link, target, n, master.habits, nullptr);
    }
    RaisePendingInterrupt();
    return result;
}

}  // namespace

// Must run after Master and Module are in the module, because it fetches both by name to add
// methods to them.
void DefineFieldService(py::module_& module) {
    using namespace pybind11::literals;
    // This class and the ones below have no constructor for Python; their objects come only from
    // the calls here. module_local keeps the registration to this extension, so another one may
    // bind the same C++ type.
    py::class_<ChangeObject>(module, "Change", py::module_local(),
                             "A change that Master.watch() saw: what answers at (channel, id) went from one verdict\n"
                             "to another ('absent', 'present', 'garbled', 'refused'); time: ISO 8601 UTC with ms.\n"
                             "The JSON keys of kt47 watch: 'from' is a keyword, so it is read as change.from_ (or\n"
                             "getattr(change, 'from')).")
        .def_property_readonly("type", [](const ChangeObject&) { return "change"; })
        .def_property_readonly("time", [](const ChangeObject& c) { return bus::IsoTimeOf(c.change.unixMs); })
        .def_property_readonly("channel", [](const ChangeObject& c) { return c.change.channel; })
        .def_property_readonly("id", [](const ChangeObject& c) { return c.change.id; })
        .def_property_readonly("from", [](const ChangeObject& c) { return bus::NameOf(c.change.from); })
        .def_property_readonly("from_", [](const ChangeObject& c) { return bus::NameOf(c.change.from); })
        .def_property_readonly("to", [](const ChangeObject& c) { return bus::NameOf(c.change.to); })
        .def("__repr__", [](const ChangeObject& c) {
            // Shows from_ instead of from, the name that can be written as an attribute.
            return "Change(time='" + bus::IsoTimeOf(c.change.unixMs) + "', channel=" + std::to_string(c.change.channel) +
                   ", id=" + std::to_string(c.change.id) + ", from_='" + bus::NameOf(c.change.from) + "', to='" +
                   bus::NameOf(c.change.to) + "')";
        });

    // __iter__ returns the object itself, so a caller who keeps it in a variable before the loop
    // can read summary from it afterwards.
    py::class_<WatchIterator>(module, "Watch", py::module_local(),
                              "The iterator Master.watch() returns; summary: how it went, once it ended.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](WatchIterator& self) { return Traced([&] { return self.Next(); }); })
        .def_property_readonly("summary", &WatchIterator::Summary);

    py::class_<HealthObject>(module, "HealthSummary", py::module_local(),
                             "What Module.health() and Master.health() found: sent, answered, errors by kind\n"
                             "(timeout, garbled, refused, driver, other_id; every kind, 0 when none) and\n"
                             "latency_ms (min, p50, p95, p99, max) of the answered exchanges.")
        .def_property_readonly("sent", [](const HealthObject& h) { return h.summary.sent; })
        .def_property_readonly("answered", [](const HealthObject& h) { return h.summary.answered; })
        .def_property_readonly("errors", [](const HealthObject& h) { return ErrorsOf(h.summary); })
        .def_property_readonly("latency_ms", [](const HealthObject& h) { return LatencyOf(h.summary); })
        .def("__repr__", [](const HealthObject& h) {
            return "HealthSummary(sent=" + std::to_string(h.summary.sent) +
                   ", answered=" + std::to_string(h.summary.answered) + ")";
        });

    // detail goes through MessageText, as the message of a BusError does; name and hint take
    // pybind11's plain conversion, which expects UTF-8.
    py::class_<CheckObject>(module, "Check", py::module_local(),
                            "One check of doctor(): name, ok, detail (what was found) and hint (what to do; '' when ok).")
        .def_property_readonly("type", [](const CheckObject&) { return "check"; })
        .def_property_readonly("name", [](const CheckObject& c) { return c.check.name; })
        .def_property_readonly("ok", [](const CheckObject& c) { return c.check.ok; })
        .def_property_readonly("detail", [](const CheckObject& c) { return MessageText(c.check.detail); })
        .def_property_readonly("hint", [](const CheckObject& c) { return c.check.hint; })
        .def("__repr__", [](const CheckObject& c) {
            return "Check(name='" + c.check.name + "', ok=" + (c.check.ok ? "True" : "False") + ")";
        });

    module.def(
        "doctor",
        [](const py::object& serial, const py::object& location, const py::object& index, const py::object& masterId,
           const py::object& timeoutMs, const py::object& latencyMs, const py::object& channel) {
            RefuseInTrace();
            bus::DoctorOptions options;
            // The same parsing as for Master(): two ways of choosing at once raise ValueError
            // before anything is opened.
            options.choice = ChoiceOf(serial, location, index, masterId, timeoutMs, latencyMs);
            options.channel = static_cast<std::uint8_t>(IntIn(channel, 0, 255, "channel"));
            std::vector<bus::Check> checks;
            {
                // The GIL goes before the mutex is asked for: a thread that holds the mutex may
                // need the GIL to go on, and each would wait for the other. At the end of the
                // block the mutex is let go first, then the GIL comes back.
                WithoutGil release;
                // The mutex that OpenMaster() holds while it opens, as doctor opens a master of
                // its own.
                std::lock_guard<std::recursive_mutex> lock(BusMutex());
                checks = bus::RunDoctor(options, nullptr);
            }
            py::list list;
            // Python objects are made only here, with the GIL held again; that is why checks is
            // declared outside the block.
            for (const bus::Check& check : checks) list.append(py::cast(CheckObject{check}));
            return list;
        },
        py::kw_only(), "serial"_a = py::none(), "location"_a = py::none(), "index"_a = py::none(),
        "master_id"_a = py::none(), "timeout_ms"_a = py::none(), "latency_ms"_a = 2, "channel"_a = 0,
        "The checks of kt47 doctor, in order, as a list of Check: the driver, the devices (on Linux\n"
        "also who holds the FTDI chips, their permission and the udev rule), opening the master chosen\n"
        "as Master() chooses it, its latency timer, its own GET_ID, one module at 255 on channel, and a\n"
        "short health run. It opens and closes a master of its own; it raises nothing for a failed check.");

    // Reopens the class that DefineMaster() made. The borrow is unchecked, so the template
    // arguments, the shared_ptr holder included, must stay the same as there; that holder is what
    // lets watch() share ownership of the master.
    auto master = py::reinterpret_borrow<py::class_<MasterObject, std::shared_ptr<MasterObject>>>(module.attr("Master"));
    master
        .def("watch",
             [](const std::shared_ptr<MasterObject>& self, const py::object& channels, const py::object& ids,
                const py::object& intervalMs, const py::object& until, const py::object& forSeconds) {
                 return StartWatch(self, channels, ids, intervalMs, until, forSeconds);
             },
             py::kw_only(), "channels"_a = py::make_tuple(0), "ids"_a = py::none(), "interval_ms"_a = 1000,
             "until"_a = py::none(), "for_seconds"_a = py::none(),
             "Scans channels (default (0,)) and ids (default range(255)) every interval_ms, and yields a\n"
             "Change for every change of a verdict: first every ID that is not absent, then only changes\n"
             "(one that a single scan shows is asked again before it is told). Ends once\n"
             "until=(channel, id, verdict) holds, or after for_seconds; CommunicationError when the master\n"
             "stops answering. Intervals follow the bus's clock (the simulated bus's virtual one).")
        .def("health",
             [](const std::shared_ptr<MasterObject>& self, const py::object& count) {
                 // Only onMaster is set; channel and id keep their defaults, as the exchange is
                 // with the master itself.
                 bus::HealthTarget target;
                 target.onMaster = true;
                 return Traced([&] { return RunHealthOn(*self, target, count); });
             },
             "count"_a = 100,
             "count (1-1000000) exchanges of GET_ID with the master itself, judged: a HealthSummary.");
    auto moduleClass = py::reinterpret_borrow<py::class_<ModuleObject>>(module.attr("Module"));
    moduleClass.def("health",
                    [](ModuleObject& self, const py::object& count) {
                        // Addresses the module by its own channel and ID, over the Master it
                        // holds. If that master is closed, MasterCall raises ValueError.
                        bus::HealthTarget target;
                        target.channel = self.channel;
                        target.id = self.address;
                        return Traced([&] { return RunHealthOn(*self.master, target, count); });
                    },
                    "count"_a = 100,
                    "count (1-1000000) exchanges of GET_ID with the module, judged: a HealthSummary.");
}

}  // namespace pybus
