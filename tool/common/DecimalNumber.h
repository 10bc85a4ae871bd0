// The strict number readers of the command line and the dialogue's prompt:
// the library's own (kt47/bus/IdList.h).
#pragma once

#include "kt47/bus/IdList.h"

namespace tool {

using bus::DecimalAccumulator;
using bus::ParseNumber;

}  // namespace tool
