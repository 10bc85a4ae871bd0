// kt47 serve: the web console. A page served by the program itself on the
// master it opened, whose API runs the very kt47 commands (Kt47Runner) and
// whose events stream the station's progress.
#pragma once

#include <cstdint>
#include <string>

#include "tool/kt47/Command.h"

namespace console {

struct ServeSettings {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    std::string logDir = ".";  // where the station's logs are: a request names only a file in it
    bool open = false;         // start the system's browser on the page
};

// Serves until a stop signal (Ctrl-C, SIGTERM); the exit code.
int Serve(tool::Context& context, const ServeSettings& settings);

}  // namespace console
