// kt47: every module operation from the command line, for technicians and
// for scripts. See `kt47 --help` and the README.
#include <cstdio>
#include <string>

#include "kt47/master/TraceWriter.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Hints.h"
#include "tool/kt47/Invocation.h"
#include "tool/kt47/StopSignal.h"

namespace {

using tool::CommonOptions;

// A failure to open the master after a wait that a stop signal ended: the
// wait did not run out, it was stopped.
std::string StoppedWait(std::string message, const CommonOptions& options) {
    const std::string ranOut = ", and none appeared within " + std::to_string(options.choice.waitSeconds) + " s";
    if (message.size() >= ranOut.size() && message.compare(message.size() - ranOut.size(), ranOut.size(), ranOut) == 0) {
        message.erase(message.size() - ranOut.size());
    }
    return message + " (the wait was stopped by " + tool::StopName() + ")";
}

}  // namespace

int main(int argc, char** argv) {
    tool::SurviveClosedOutput();
    tool::CatchStopSignals();
    tool::Invocation invocation;
    tool::Output output(false);
    const int parsed = invocation.Parse(argc, argv, output);
    if (parsed != tool::Invocation::kReady) return parsed;
    const CommonOptions& options = invocation.Options();

    KT47 master;
    TraceWriter trace(stderr);
    bus::OpenedMaster opened;
    if (invocation.Row().setup != tool::Setup::None) {
        {
            // Ctrl-C or SIGTERM stops a wait for the master; what the last
            // look found stands.
            const tool::HeedStop heed(options.choice.waitSeconds > 0);
            tool::StopPause pause;
            opened = bus::OpenChosenMaster(master, options.choice, options.trace ? &trace : nullptr, &pause);
        }
        if (opened.outcome != bus::Outcome::Done) {
            if (tool::StopNoted()) opened.message = StoppedWait(opened.message, options);
            return output.Fail(tool::ExitCodeOf(opened.outcome), opened.message, tool::HintForOpen(opened));
        }
        if (!opened.latencyTaken) {
            output.Note("the driver did not take a latency timer of " + std::to_string(options.choice.latencyMs) +
                        " ms; it holds " + std::to_string(master.latencyMs) + " ms");
        }
    }
    const int exitCode = invocation.RunOn(master, opened, output);
    if (master.handle != nullptr) master.Close();
    master.SetObserver(nullptr);
    return exitCode;
}
