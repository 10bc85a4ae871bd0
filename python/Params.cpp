/*
 * Wraps the raw parameter record for Python and checks each value before it goes in. SetOpaque and
 * SetDuration are the two ways in: the constructor and the property setters go through them, so
 * they all apply the same limits. Both check first and write last, so a ValueError leaves the
 * record as it was. Reading, comparing and printing work straight from the record's bytes.
 */
#include "python/Params.h"

#include <cstring>
#include <string>

#include "python/Bindings.h"

namespace pybus {

namespace {

// The opaque part is everything in front of the duration, so its length is the duration's offset.
constexpr int kOpaqueBytes = ModuleParams::kDurationOffset;

py::bytes Opaque(const ParamsObject& params) {
    return py::bytes(reinterpret_cast<const char*>(params.record.bytes), kOpaqueBytes);
}

}  // namespace

void SetOpaque(ParamsObject& params, const py::bytes& opaque) {
    // The conversion keeps embedded zero bytes, so size() is the true length.
    const std::string bytes = opaque;
    if (bytes.size() != kOpaqueBytes) {
        throw py::value_error("opaque takes exactly " + std::to_string(kOpaqueBytes) + " bytes, not " +
                              std::to_string(bytes.size()));
    }
    std::memcpy(params.record.bytes, bytes.data(), kOpaqueBytes);
}

void SetDuration(ParamsObject& params, double seconds) {
    // The master takes (duration + 1) s in milliseconds, in 32 bits, as its
    // timeouts: it must neither wrap nor come out 0 (no limit).
    if (!ModuleParams::MasterTimeoutOf(seconds).fits) {
        throw py::value_error("duration_sec takes seconds from 0 up, below 4294967.296 s less 1 s, not " +
                              py::repr(py::float_(seconds)).cast<std::string>());
    }
    params.record.SetDurationSec(static_cast<float>(seconds));
}

void DefineParams(py::module_& module) {
    using namespace pybind11::literals;
    py::class_<ParamsObject>(module, "Params", py::module_local(),
                             "A module's parameter record: opaque (8 bytes) and duration_sec (a float; the\n"
                             "record holds it in 32 bits). Params(duration_sec=2.5, opaque=bytes(8)).")
        .def(py::init([](const py::object& durationSec, const py::bytes& opaque) {
                 ParamsObject params;
                 SetDuration(params, SecondsOf(durationSec, "duration_sec"));
                 SetOpaque(params, opaque);
                 return params;
             }),
             py::kw_only(), "duration_sec"_a = 0.0, "opaque"_a = py::bytes(std::string(kOpaqueBytes, '\0')))
        .def_property(
            "duration_sec", [](const ParamsObject& params) { return static_cast<double>(params.record.GetDurationSec()); },
            [](ParamsObject& params, const py::object& seconds) { SetDuration(params, SecondsOf(seconds, "duration_sec")); },
            "the duration in seconds")
        .def_property("opaque", &Opaque, &SetOpaque, "the 8 opaque bytes")
        .def("__bytes__",
             [](const ParamsObject& params) {
                 return py::bytes(reinterpret_cast<const char*>(params.record.bytes), sizeof params.record.bytes);
             },
             "the 12 bytes as they go on the wire")
        .def("__eq__",
             [](const ParamsObject& a, const ParamsObject& b) {
                 // Comparing bytes covers the opaque part and the stored 32-bit duration at once.
                 // As no __hash__ is defined beside __eq__, pybind11 makes Params unhashable, so
                 // it cannot be a dict key.
                 return std::memcmp(a.record.bytes, b.record.bytes, sizeof a.record.bytes) == 0;
             },
             py::is_operator())
        .def("__repr__", [](const ParamsObject& params) {
            return "Params(duration_sec=" + py::repr(py::float_(params.record.GetDurationSec())).cast<std::string>() +
                   ", opaque=" + py::repr(Opaque(params)).cast<std::string>() + ")";
        });
}

}  // namespace pybus
