// Master.scan(): what answers at every (channel, ID) asked, with the verdicts
// of kt47 scan, in a handful of exchanges (bus/BusScan.h).
#include <algorithm>
#include <cstdio>
#include <pybind11/eval.h>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "kt47/module/Protocol.h"
#include "python/Bindings.h"
#include "python/Errors.h"

namespace pybus {

namespace {

// A plain copy of one probe result, with the numbers widened to int. The verdict stays text here
// and becomes a Verdict only when Python reads the property.
struct ScanEntry {
    int channel;
    int id;
    std::string verdict;
    int status;
    int moduleId;
};

// Keeps a copy of each result in the order reported, so whatever arrived before a scan stopped is
// still at hand for the error.
class Collector : public bus::ScanObserver {
public:
    void OnResult(const bus::ProbeResult& result) override { results.push_back(result); }
    std::vector<bus::ProbeResult> results;
};

// Keeps the order of first appearance and drops repeats: 3, 1, 3 gives 3, 1. high must not exceed
// 255, because the value is cast to 8 bits and indexes a table of 256. An empty input raises
// ValueError.
std::vector<std::uint8_t> Numbers(const py::iterable& values, long long high, const char* name) {
    bool named[256] = {};
    std::vector<std::uint8_t> numbers;
    for (const py::handle value : values) {
        const auto n = static_cast<std::uint8_t>(IntIn(value, 0, high, name));
        if (!named[n]) numbers.push_back(n);  // each once
        named[n] = true;
    }
    if (numbers.empty()) throw py::value_error(std::string(name) + " names no number");
    return numbers;
}

py::list Scan(MasterObject& master, const py::iterable& channels, const py::object& ids, const py::object& batch,
              const py::object& timeoutMs, bool includeAbsent) {
    std::vector<bus::Target> targets;
    const std::vector<std::uint8_t> channelList = Numbers(channels, 255, "channels");
    // The default range ends at 254, leaving out 255, which stands for the attached module and
    // would find it a second time. A caller can still name 255 in ids.
    const std::vector<std::uint8_t> idList =
        ids.is_none() ? Numbers(py::module_::import("builtins").attr("range")(0, 255), 255, "ids")
                      : Numbers(ids.cast<py::iterable>(), 255, "ids");
    for (std::uint8_t channel : channelList) {
        // Every channel is paired with every ID, so two channels with the default IDs make 510
        // targets.
        for (std::uint8_t id : idList) targets.push_back({channel, id});
    }
    const int records = static_cast<int>(IntIn(batch, 1, bus::BusScan::kMaxBatch, "batch"));
    // 0 stands for no timeout given, in which case it follows from each exchange's size. A caller
    // cannot pass 0, as the accepted range starts at 1.
    const std::uint32_t readTimeoutMs = timeoutMs.is_none() ? 0 : IntIn(timeoutMs, 1, 600000, "timeout_ms");

    Collector collector;
    bool complete = false;
    std::string why;
    {
        MasterCall call(master);
        auto scan = std::make_unique<bus::BusScan>();
        complete = scan->Run(master.link, targets.data(), targets.size(), records, readTimeoutMs, collector, nullptr);
        // Copied out because scan is destroyed at the end of this block, while the text is needed
        // after the MasterCall has ended.
        why = scan->errorText;
    }
    if (!complete) {
        // What was found before the stop travels inside the exception, so the caller does not lose
        // it. The results are moved, which is fine because collector is not used again on this
        // path.
        BusError error(bus::Outcome::Communication, "scan stopped: " + why);
        error.scanFailed = true;
        error.scanResults = std::move(collector.results);
        throw error;
    }
    return ScanEntriesOf(collector.results, includeAbsent);
}

}  // namespace

// Filters first, then sorts, then makes the Python objects, so absent targets cost no entry unless
// they are asked for.
py::list ScanEntriesOf(const std::vector<bus::ProbeResult>& results, bool includeAbsent) {
    std::vector<ScanEntry> entries;
    for (const bus::ProbeResult& result : results) {
        if (result.verdict == bus::Verdict::Absent && !includeAbsent) continue;
        entries.push_back({result.target.channel, result.target.id, bus::NameOf(result.verdict), result.status,
                           result.moduleId});
    }
    // Channel decides first and ID second, so channel 0, ID 9 comes before channel 1, ID 2,
    // whatever order the caller listed them in.
    std::sort(entries.begin(), entries.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return a.channel != b.channel ? a.channel < b.channel : a.id < b.id;
    });
    py::list list;
    for (const ScanEntry& entry : entries) list.append(py::cast(entry));
    return list;
}

namespace {

// kt47.Verdict: a str-valued enum, so that a verdict compares equal to its
// name ('present') and prints as it, and a type checker knows the four.
py::handle gVerdict;

void DefineVerdict(py::module_& module) {
    py::dict scope;
    // The dict serves as the globals of the executed code, so the class lands in it and is fetched
    // from there by name.
    py::exec(R"(
import enum
class Verdict(str, enum.Enum):
    """A scan's verdict for one (channel, id): its value is the name kt47 scan prints."""
    PRESENT = "present"
    GARBLED = "garbled"
    REFUSED = "refused"
    ABSENT = "absent"
    __str__ = str.__str__
    __format__ = str.__format__
)",
             scope);
    py::object verdict = scope["Verdict"];
    // Set by hand because the class is created in a bare dict. Pickle, for one, looks an enum's
    // class up through this name.
    verdict.attr("__module__") = KT47_PYTHON_MODULE;
    module.attr("Verdict") = verdict;
    // release() gives up ownership without dropping the reference. A static py::object would
    // instead drop it at process exit, when the interpreter may already be gone.
    gVerdict = verdict.release();  // kept for the life of the process
}

}  // namespace

void DefineScan(py::module_& module) {
    using namespace pybind11::literals;
    // Needed before any entry's verdict is read: the property calls gVerdict with the stored text,
    // an enum lookup by value. It is a null handle until this has run, and a text outside the four
    // values raises ValueError.
    DefineVerdict(module);
    py::class_<ScanEntry>(module, "ScanEntry", py::module_local(),
                          "What answered at one (channel, id) of a scan. verdict, a Verdict: 'present' (a whole, good\n"
                          "reply with the ID asked), 'garbled' (a bad checksum, a wrong length or another ID:\n"
                          "two modules on one ID, a damaged line), 'refused' (a good reply refusing), or\n"
                          "'absent' (nothing). module_id: the ID it reported (for id 255, the attached\n"
                          "module's own); status: its status byte.")
        .def_readonly("channel", &ScanEntry::channel)
        .def_readonly("id", &ScanEntry::id)
        .def_property_readonly(
            "verdict", [](const ScanEntry& entry) { return gVerdict(entry.verdict); }, "a Verdict")
        .def_readonly("status", &ScanEntry::status)
        .def_readonly("module_id", &ScanEntry::moduleId)
        .def("__repr__", [](const ScanEntry& entry) {
            char text[128];
            // snprintf cuts the text at the buffer's size instead of writing past it. The status
            // is shown as at least two hex digits, so 5 reads 0x05.
            std::snprintf(text, sizeof text, "ScanEntry(channel=%d, id=%d, verdict='%s', status=0x%02X, module_id=%d)",
                          entry.channel, entry.id, entry.verdict.c_str(), entry.status, entry.moduleId);
            return std::string(text);
        });
    // Master has to be defined in the module before this runs, since scan is added to that
    // existing class.
    auto master = py::reinterpret_borrow<py::class_<MasterObject, std::shared_ptr<MasterObject>>>(
        module.attr("Master"));
    master.def("scan",
               [](MasterObject& self, const py::iterable& channels, const py::object& ids, const py::object& batch,
                  const py::object& timeoutMs, bool includeAbsent) {
                   return Traced([&] { return Scan(self, channels, ids, batch, timeoutMs, includeAbsent); });
               },
               py::kw_only(), "channels"_a = py::make_tuple(0), "ids"_a = py::none(), "batch"_a = 31,
               "timeout_ms"_a = py::none(), "include_absent"_a = false,
               "Asks every (channel, id) of channels (default (0,)) and ids (default range(255)), up to\n"
               "batch (1-31) records in one exchange, and returns a list of ScanEntry sorted by channel and\n"
               "id: what answered (every target with include_absent=True). timeout_ms: one read timeout for\n"
               "every exchange (default: from each exchange's size). When the master stops answering it\n"
               "raises CommunicationError, whose .entries are what was found until then.");
}

}  // namespace pybus
