// The console's API: each request read, checked and turned into the kt47
// command line it stands for, run on the bus, and its lines answered as
// JSON with their "type" and the command's "exit".
#pragma once

#include <string>

#include "tool/kt47/console/HttpRequest.h"
#include "tool/kt47/console/HttpResponse.h"
#include "tool/kt47/console/Kt47Runner.h"
#include "tool/kt47/console/BackgroundRun.h"

namespace console {

class ConsoleApi {
public:
    // station: kt47 assign's runs; watch: kt47 watch's.
    ConsoleApi(Kt47Runner& runner, BackgroundRun& station, BackgroundRun& watch, std::string logDir)
        : runner_(runner), station_(station), watch_(watch), logDir_(std::move(logDir)) {}

    // True when path is an API request that runs on the bus (answered by Answer).
    static bool IsBusRequest(const std::string& path);
    // Answers it (on the bus's worker thread).
    HttpResponse Answer(const HttpRequest& request);

private:
    Kt47Runner& runner_;
    BackgroundRun& station_;
    BackgroundRun& watch_;
    std::string logDir_;
};

}  // namespace console
