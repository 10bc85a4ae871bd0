// kt47.Params: a module's 12-byte parameter record, as 8 opaque bytes and a
// duration in seconds.
#pragma once

#include <pybind11/pybind11.h>

#include "kt47/module/ModuleParams.h"

namespace pybus {

struct ParamsObject {
    ModuleParams record{};
};

// Set one part of the record, or raise ValueError (the record unchanged).
void SetDuration(ParamsObject& params, double seconds);
void SetOpaque(ParamsObject& params, const pybind11::bytes& opaque);

}  // namespace pybus
