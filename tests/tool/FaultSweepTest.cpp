// The whole dialogue on the simulated bus, with each D2XX call in turn made to
// fail in each way the simulator offers. Whatever happens, the tool must end,
// must show as the current ID only the child's real one, must print "OK" for
// the new ID only when the child really has it, and must never send a SET_ID
// for an ID other than the one typed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kt47/module/Protocol.h"
#include "sim/Bus.h"
#include "tests/support/CallFaultWays.h"
#include "tests/support/InProcessDialogue.h"

namespace {

constexpr std::uint8_t kTyped = 34;
// The child's ID on the default bus. No SET_ID goes out before the dialogue
// reads the current ID, so this is the child's real ID when it is read.
constexpr int kChildId = 12;

// The number after "Current ID:" up to its line end, -1 when the line is not
// there, -2 when what stands there is not a decimal number.
int ShownCurrentId(const std::string& out) {
    const std::string label = "Current ID:";
    const std::size_t at = out.find(label);
    if (at == std::string::npos) return -1;
    const std::size_t begin = at + label.size();
    const std::size_t end = out.find("\r\n", begin);
    if (end == std::string::npos || end == begin || end - begin > 3) return -2;
    int value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (out[i] < '0' || out[i] > '9') return -2;
        value = value * 10 + (out[i] - '0');
    }
    return value;
}

std::size_t DriverCalls(const sim::Bus& bus) {
    std::size_t calls = 0;
    for (const sim::Call& call : bus.Log()) calls += call.function != "Sleep";
    return calls;
}

TEST(FaultSweep, NoSingleFailingCallMakesTheToolLieOrSendAWrongId) {
    sim::Bus& bus = sim::TheBus();
    std::string error;
    ASSERT_TRUE(bus.Describe("", &error));
    const DialogueOutcome clean = RunDialogueInProcess("34\n");
    ASSERT_EQ(clean.exitCode, 1);
    ASSERT_EQ(ShownCurrentId(clean.out), kChildId) << clean.out;
    const std::size_t calls = DriverCalls(bus);
    ASSERT_EQ(calls, 17u) << "list, open, timeouts, latency, four exchanges of a write and two reads, close";

    const std::vector<CallFaultWay> ways = CallFaultWays({{0, 11}});

    int runs = 0, succeeded = 0, shown = 0;
    for (std::uint32_t call = 1; call <= calls; ++call) {
        for (const CallFaultWay& way : ways) {
            ASSERT_TRUE(bus.Describe("", &error));
            bus.AddCallFault(way.At(call));
            const DialogueOutcome outcome = RunDialogueInProcess("34\n");
            const std::string where = "call " + std::to_string(call) + " (" +
                                      (call <= bus.Log().size() ? bus.Log()[call - 1].function : "?") + "), way " + way.Name();
            ++runs;
            const std::uint8_t childId = bus.Master(0).children.at(0).id;
            const int shownId = ShownCurrentId(outcome.out);
            if (shownId != -1) {
                ++shown;
                EXPECT_EQ(shownId, kChildId) << where << ": the current ID shown is not the child's\n" << outcome.out;
            }
            if (outcome.out.find("Set new ID OK\r\n") != std::string::npos) {
                ++succeeded;
                EXPECT_EQ(childId, kTyped) << where << ": printed OK but the child's ID is " << int(childId);
            }
            for (const auto& [addressed, id] : SetIdsSent(bus)) {
                EXPECT_EQ(id, kTyped) << where;
                EXPECT_EQ(addressed, kChildId) << where << ": the SET_ID goes to the ID that was read";
            }
            EXPECT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 1) << where;
            if (outcome.exitCode == 1) {
                EXPECT_NE(outcome.out.find("Close KT47 OK\n"), std::string::npos) << where;
            }
        }
    }
    // The sweep saw failures and successes (a fault on a byte that nobody reads).
    EXPECT_GT(runs, 100);
    EXPECT_LT(succeeded, runs);
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(shown, succeeded);  // runs that failed after the ID was shown were judged too
}

}  // namespace
