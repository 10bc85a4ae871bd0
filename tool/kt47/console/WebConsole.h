// kt47 serve: the web console. A page served by the program itself on the
// master it opened, whose API runs the very kt47 commands (Kt47Runner) and
// whose events stream the station's progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/kt47/Command.h"

namespace console {

struct ServeSettings {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    std::string logDir = ".";  // where the station's logs are: a request names only a file in it
    bool open = false;         // start the system's browser on the page
};

// The console: it listens first, before the master is opened, so that an
// address or port that cannot be had ends serve with nothing opened; then
// it serves on the master opened.
class WebConsole {
public:
    WebConsole();
    ~WebConsole();
    // "" when it listens on the settings' address and port, else why not.
    std::string Listen(const ServeSettings& settings);
    // Serves, once it listens, until a stop signal (Ctrl-C, SIGTERM); the exit code.
    int Serve(tool::Context& context, const ServeSettings& settings);

private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
};

}  // namespace console
