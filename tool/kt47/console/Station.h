// The production line's station: kt47 assign run on the console's master in
// a thread of its own, its lines published as events as they come. The run
// holds the bus while a cycle runs and lets other operations take their
// turn between two polls of its waits.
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

class Station {
public:
    using Publish = std::function<void(const nlohmann::json& event)>;
    Station(Kt47Runner& runner, Publish publish) : runner_(runner), publish_(std::move(publish)) {}
    ~Station();

    // Starts "assign" with args (its --ids, --log, --channel). The run's
    // first lines when it could not start (kt47's usage error: a bad range,
    // a log in use) with their exit code; exitCode -1 when it runs.
    Kt47Run Start(const std::vector<std::string>& args);
    // Ends the run as Ctrl-C ends kt47 assign: a wait stops, a cycle finishes
    // its record. False when none runs.
    bool Stop();
    bool Running() const { return running_.load(); }

    // The label (a barcode) that the next module's records carry.
    void SetLabel(std::string label);
    // The label for a cycle that starts now, taken: the one after it has none.
    std::string TakeLabel();

private:
    Kt47Runner& runner_;
    Publish publish_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::mutex labelLock_;
    std::string label_;
};

}  // namespace console
