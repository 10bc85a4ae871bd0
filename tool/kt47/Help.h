// The help of kt47, written from the command table and the parser's own
// options: kt47 --help (the three jobs as examples, the commands, the shared
// options, the exit codes) and each command's help (its arguments, the
// options that matter to it, one example, a pointer to the exit codes).
#pragma once

#include <string>
#include <vector>

#include "tool/kt47/Command.h"

namespace CLI {
class App;
}

namespace tool {

std::string MainHelp(const CLI::App& app, const std::vector<CommandRow>& rows);
// command: the row's parser, a subcommand of app.
std::string CommandHelp(const CLI::App& app, const CLI::App& command, const CommandRow& row);

// The command a mistyped word most likely meant ("list" for "lst"), or "" when none is near.
std::string NearestCommand(const std::string& word, const std::vector<CommandRow>& rows);

}  // namespace tool
