#include "tool/kt47/console/Kt47Runner.h"

#include "tool/kt47/Invocation.h"

namespace console {

std::vector<std::string> Kt47Runner::CommandLine(const std::vector<std::string>& args) const {
    std::vector<std::string> line = {"kt47", "--json"};
    // A timeout the server was started with counts for every command, as it
    // would on each command line.
    if (context_.options.timeoutGiven) {
        line.push_back("--timeout");
        line.push_back(std::to_string(context_.options.choice.timeoutMs));
    }
    // The latency timer it asked for, which doctor checks the master against.
    line.push_back("--latency");
    line.push_back(std::to_string(context_.options.choice.latencyMs));
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

Kt47Run Kt47Runner::Run(const std::vector<std::string>& args) {
    Kt47Run run;
    const std::vector<std::string> line = CommandLine(args);
    std::vector<const char*> argv;
    for (const std::string& arg : line) argv.push_back(arg.c_str());
    tool::Output output(true, [&run](const nlohmann::json& object) { run.lines.push_back(object); });
    tool::Invocation invocation;
    const std::lock_guard<std::mutex> turn(bus_);
    run.exitCode = invocation.Parse(static_cast<int>(argv.size()), argv.data(), output);
    if (run.exitCode != tool::Invocation::kReady) return run;
    tool::RunHooks hooks;
    hooks.masterHeldBy = kHolder;
    run.exitCode = invocation.RunOn(context_.master, context_.opened, output, hooks);
    return run;
}

}  // namespace console
