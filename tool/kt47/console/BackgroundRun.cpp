/*
 * Runs one kt47 command at a time on its own thread, sharing the bus with other users through the
 * runner's lock. Start parses on the caller's thread, so a bad command line is answered directly;
 * after that, output and events go through publish_. Stop and SetLabel reach the running command
 * through an atomic flag and a locked text, which its hooks read.
 */
#include "tool/kt47/console/BackgroundRun.h"

#include <chrono>

#include "tool/common/ExitCode.h"
#include "tool/kt47/Invocation.h"

namespace console {

namespace {

// How long a waiting run leaves the bus to others between two polls.
constexpr std::chrono::milliseconds kTurn{5};

}  // namespace

BackgroundRun::~BackgroundRun() {
    // The thread uses this object, so it must have ended before the members go.
    Stop();
    if (thread_.joinable()) thread_.join();
}

Kt47Run BackgroundRun::Start(const std::vector<std::string>& args) {
    Kt47Run refused;
    if (running_.load()) {
        refused.exitCode = tool::kExitUsage;
        refused.lines.push_back(nlohmann::json{{"error", "the " + name_ + " runs already: stop it first"}, {"exit", 2}});
        return refused;
    }
    // A run that ended by itself leaves its thread joinable, and assigning over a joinable
    // std::thread ends the process.
    if (thread_.joinable()) thread_.join();
    const std::vector<std::string> line = runner_.CommandLine(args);
    std::vector<const char*> argv;
    for (const std::string& arg : line) argv.push_back(arg.c_str());
    // Shared with the thread, which goes on using it after Start has returned.
    auto invocation = std::make_shared<tool::Invocation>();
    tool::Output collect(true, [&refused](const nlohmann::json& object) { refused.lines.push_back(object); });
    // Its arguments (assign: the log too, opened and locked) are checked
    // here: a log in use is refused before the run starts.
    refused.exitCode = invocation->Parse(static_cast<int>(argv.size()), argv.data(), collect);
    if (refused.exitCode != tool::Invocation::kReady) return refused;
    // Cleared before running_ is set: a Stop that finds the run going is then not wiped out.
    stop_ = false;
    running_ = true;
    SetLabel("");
    // Published before the thread exists, so it precedes the run's own output.
    publish_({{"type", "event"}, {"event", name_ + "_started"}});
    thread_ = std::thread([this, invocation] {
        const Publish publish = publish_;
        tool::Output output(true, [&publish](const nlohmann::json& object) {
            publish(object);  // as kt47 printed it, with its type
        });
        std::unique_lock<std::mutex> turn(runner_.Bus());
        tool::RunHooks hooks;
        hooks.masterHeldBy = kHolder;
        // Runs while turn is held, and takes it again before returning, so the command never polls
        // without the bus.
        hooks.betweenPolls = [&turn] {
            turn.unlock();
            std::this_thread::sleep_for(kTurn);
            turn.lock();
        };
        hooks.stopAsked = [this] { return stop_.load(); };
        hooks.label = [this] { return TakeLabel(); };
        hooks.waitingForModule = [&publish] { publish({{"type", "event"}, {"event", "waiting"}}); };
        const int exitCode = invocation->RunOn(runner_.Context().master, runner_.Context().opened, output, hooks);
        turn.unlock();
        // Set before the ended event, so that a listener may start the next run on hearing it.
        running_ = false;
        publish({{"type", "event"}, {"event", name_ + "_ended"}, {"exit", exitCode}});
    });
    // Means started; the run's real exit code comes with the ended event.
    refused.exitCode = -1;
    return refused;
}

void BackgroundRun::SetLabel(std::string label) {
    const std::lock_guard<std::mutex> lock(labelLock_);
    label_ = std::move(label);
}

std::string BackgroundRun::TakeLabel() {
    const std::lock_guard<std::mutex> lock(labelLock_);
    std::string label;
    // Leaves label_ empty, so a label is handed out once.
    label.swap(label_);
    return label;
}

// Asks and does not wait: true means a run was going, not that it has ended.
bool BackgroundRun::Stop() {
    if (!running_.load()) return false;
    stop_ = true;
    return true;
}

}  // namespace console
