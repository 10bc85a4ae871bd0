// kt47 assign: IDs for module after module on a production line, with a log.
#pragma once

#include <string>

#include "tool/kt47/Command.h"

namespace tool {

void DefineAssign(CLI::App& command, Options& options);
// Reads the range and the counts, then opens, locks and reads the log, all
// before the master is opened: a log in use or with a bad line is exit 2.
std::string CheckAssign(Options& options);
int RunAssign(Context& context);

}  // namespace tool
