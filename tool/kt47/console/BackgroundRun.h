// A kt47 command that runs until it is stopped (assign as the production
// line's station, watch for the bus view), on the console's master in a
// thread of its own, its lines published as events as they come. The run
// holds the bus while it works and lets other operations take their turn
// between two polls of its waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tool/kt47/console/Kt47Runner.h"

namespace tool {
class Invocation;
}

namespace console {

class BackgroundRun {
public:
    using Publish = std::function<void(const nlohmann::json& event)>;
    // name: what its events are called ("station": "station_started", "station_ended").
    BackgroundRun(Kt47Runner& runner, Publish publish, std::string name)
        : runner_(runner), publish_(std::move(publish)), name_(std::move(name)) {}
    ~BackgroundRun();

    // Starts the command line args (after "kt47"). Its lines when it could
    // not start (kt47's usage error: a bad range, a log in use) with their
    // exit code; exitCode -1 when it runs.
    Kt47Run Start(const std::vector<std::string>& args);
    // Ends the run as Ctrl-C ends the command (assign: a wait stops, a cycle
    // finishes its record). False when none runs.
    bool Stop();
    bool Running() const { return running_.load(); }

    // assign: the label (a barcode) that the next module's records carry.
    void SetLabel(std::string label);
    // The label for a cycle that starts now, taken: the one after it has none.
    std::string TakeLabel();

private:
    Kt47Runner& runner_;
    Publish publish_;
    std::string name_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::mutex labelLock_;
    std::string label_;
};

}  // namespace console
