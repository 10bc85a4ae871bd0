// kt47 commands run in process on a master that is already open, as the web
// console runs them: what a stop asked before the first exchange makes of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kt47/bus/MasterChoice.h"
#include "sim/Bus.h"
#include "tool/common/Output.h"
#include "tool/kt47/Invocation.h"

namespace {

struct InProcessRun {
    int exit = -1;
    std::vector<nlohmann::json> lines;
    std::size_t writes = 0;  // FT_Write calls after the master was opened
};

InProcessRun RunStopped(const std::string& bus, std::vector<const char*> args) {
    std::string error;
    EXPECT_TRUE(sim::TheBus().Describe(bus, &error)) << error;
    InProcessRun run;
    tool::Output output(true, [&](const nlohmann::json& line) { run.lines.push_back(line); });
    tool::Invocation invocation;
    args.insert(args.begin(), "kt47");
    args.insert(args.begin() + 1, "--json");
    EXPECT_EQ(invocation.Parse(static_cast<int>(args.size()), args.data(), output), tool::Invocation::kReady);
    KT47 master;
    bus::MasterChoice choice;
    bus::OpenedMaster opened = bus::OpenChosenMaster(master, choice, nullptr);
    EXPECT_EQ(opened.outcome, bus::Outcome::Done) << opened.message;
    sim::TheBus().ClearLog();
    tool::RunHooks hooks;
    hooks.stopAsked = [] { return true; };
    run.exit = invocation.RunOn(master, opened, output, hooks);
    for (const sim::Call& call : sim::TheBus().Log()) run.writes += call.function == "FT_Write" ? 1 : 0;
    master.Close();
    return run;
}

// Asked to stop before it has sent anything, health has found nothing wrong:
// it ends as a stopped run does, with its (empty) figures, not as a bus that
// did not answer.
TEST(Kt47Invocation, HealthStoppedBeforeItsFirstExchangeIsNoCommunicationFailure) {
    const InProcessRun one = RunStopped("master=1;child=12", {"--id", "12", "health", "--count", "5"});
    EXPECT_EQ(one.exit, 0);
    EXPECT_EQ(one.writes, 0u);
    ASSERT_EQ(one.lines.size(), 1u);
    EXPECT_EQ(one.lines[0]["type"], "summary");
    EXPECT_EQ(one.lines[0]["sent"], 0);

    const InProcessRun rows = RunStopped("master=1;child=12", {"health", "--ids", "10-14", "--count", "5"});
    EXPECT_EQ(rows.exit, 0);
    EXPECT_EQ(rows.writes, 0u);
    EXPECT_TRUE(rows.lines.empty());
}

}  // namespace
