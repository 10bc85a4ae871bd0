// The strict decimal digit reader, for the dialogue's prompt: the library's
// own (kt47/bus/IdList.h), which reads every number of the command line too.
#pragma once

#include "kt47/bus/IdList.h"

namespace tool {

using bus::DecimalAccumulator;

}  // namespace tool
