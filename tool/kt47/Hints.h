// What to do next, for the failures a technician meets most: one line that
// follows the failure's own (kt47: hint: ...), or its "hint" key in JSON.
// Each is chosen by the kind of the failure (the judgement's answer and
// reason, the master's ErrorKind), never by the words of its message.
#pragma once

#include <string>

#include "kt47/bus/MasterChoice.h"
#include "kt47/judgement/Judgement.h"

namespace tool {

// After opening the master failed; "" when there is nothing to add.
std::string HintForOpen(const bus::OpenedMaster& opened);

// After an operation on the module at (channel, id), or on the master
// itself, ended with answer; "" when there is nothing to add.
std::string HintForModule(const judgement::Answer& answer, int channel, int id, bool onMaster);

}  // namespace tool
