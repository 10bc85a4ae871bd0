// kt47 serve: the web console on the opened master (tool/kt47/console/).
#include <CLI/CLI.hpp>

#include "kt47/bus/IdList.h"
#include "tool/common/Usage.h"
#include "tool/kt47/Command.h"
#include "tool/kt47/console/HttpServer.h"
#include "tool/kt47/console/WebConsole.h"

namespace tool {

namespace {

class Serve : public Command {
public:
    void Define(CLI::App& command) override {
        command.add_option("--bind", settings_.bind, "the address to serve on (default 127.0.0.1, this machine only)")
            ->type_name("ADDR");
        command.add_option("--port", portTyped_, "the port, 0-65535 (default 0: a free one)")->type_name("N");
        command.add_option("--log-dir", settings_.logDir,
                           "the folder of the station's logs; the page names a file in it (default: here)")
            ->type_name("DIR");
        command.add_flag("--open", settings_.open, "open the page in the system's browser");
    }
    // Settles the settings before Run: the typed texts become numbers, and a non-empty return is
    // the usage error. The checks that need no resource come first, so Listen is tried with values
    // already found valid.
    std::string Check(const CommonOptions& options) override {
        if (options.onMaster || options.idGiven || options.channelGiven) {
            return "serve: the page addresses each module itself: it takes no --master, --id or --channel";
        }
        std::uint64_t port = 0;
        if (!bus::ParseNumber(portTyped_, 0, 65535, false, &port)) {
            return NotWhatItTakes("serve: --port", "a number from 0 to 65535", portTyped_);
        }
        // The cast loses nothing, since the bound of 65535 was checked just above. Port 0 passes
        // too, as the request for a free one.
        settings_.port = static_cast<std::uint16_t>(port);
        bool loopback = false;
        if (!console::HttpServer::IsIpAddress(settings_.bind, &loopback)) {
            return NotWhatItTakes("serve: --bind", "an IP address like 127.0.0.1 or ::1", settings_.bind);
        }
        if (settings_.logDir.empty()) return "serve: --log-dir takes a folder";
        loopback_ = loopback;
        // Listened on now, before the master is opened: a port that cannot
        // be had is then refused with nothing opened.
        const std::string problem = console_.Listen(settings_);
        return problem.empty() ? "" : "serve: " + problem;
    }
    int Run(Context& context) override {
        if (!loopback_) {
            std::fprintf(stderr,
                         "kt47: serve: warning: %s is reachable from other machines; anyone there who has the "
                         "address with its token can change the modules\n",
                         settings_.bind.c_str());
        }
        return console_.Serve(context, settings_);
    }

private:
    // Kept as text so that Check decides what counts as a port: 70000 gets the usage error there
    // and does not reach the 16-bit settings_.port, where it would wrap to 4464.
    std::string portTyped_ = "0";
    console::ServeSettings settings_;
    bool loopback_ = true;
    // A member because Check makes it listen and Run serves on it later: it must live across both
    // calls.
    console::WebConsole console_;
};

}  // namespace

std::unique_ptr<Command> MakeServe() { return std::make_unique<Serve>(); }

}  // namespace tool
