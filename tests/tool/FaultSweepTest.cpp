// The whole dialogue on the simulated bus, with each D2XX call in turn made to
// fail in each way the simulator offers. Whatever happens, the tool must end,
// must print "OK" for the new ID only when the child really has it, and must
// never send a SET_ID for an ID other than the one typed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module/Protocol.h"
#include "sim/Bus.h"
#include "tool/SetIdDialogue.h"

namespace {

constexpr std::uint8_t kTyped = 34;

struct Outcome {
    std::string out;
    int exitCode;
};

Outcome RunDialogue(const std::string& input) {
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    ::testing::internal::CaptureStdout();
    const int exitCode = tool::RunSetIdDialogue(in);
    std::fflush(stdout);
    Outcome outcome{::testing::internal::GetCapturedStdout(), exitCode};
    std::fclose(in);
    return outcome;
}

// The IDs of every SET_ID inside the relay requests the host wrote.
std::vector<int> SetIdsSent(const sim::Bus& bus) {
    std::vector<int> ids;
    for (const sim::Call& call : bus.Log()) {
        const std::vector<std::uint8_t>& b = call.bytes;
        if (call.function != "FT_Write" || b.size() < 2 || b[0] != CM_CMD_RELAY) continue;
        std::size_t at = 2;
        for (int record = 0; record < b[1] && at + 6 <= b.size(); ++record) {
            const std::size_t length = b[at + 2] | (b[at + 3] << 8);
            if (at + 6 + length > b.size()) break;
            if (length >= 2 && b[at + 6] == CM_CMD_SET_ID) ids.push_back(b[at + 7]);
            at += 6 + length;
        }
    }
    return ids;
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
    const Outcome clean = RunDialogue("34\n");
    ASSERT_EQ(clean.exitCode, 1);
    const std::size_t calls = DriverCalls(bus);
    ASSERT_EQ(calls, 13u) << "list, open, timeouts, latency, four exchanges, close";

    struct Way {
        sim::FaultKind kind;
        std::uint32_t byte;
    };
    std::vector<Way> ways = {{sim::FaultKind::CallError, 0}, {sim::FaultKind::CallShort, 0},
                             {sim::FaultKind::CallZero, 0}};
    for (std::uint32_t byte = 0; byte < 12; ++byte) ways.push_back({sim::FaultKind::CallCorrupt, byte});

    int runs = 0, succeeded = 0;
    for (std::uint32_t call = 1; call <= calls; ++call) {
        for (const Way& way : ways) {
            ASSERT_TRUE(bus.Describe("", &error));
            sim::Fault fault{way.kind};
            fault.value = way.byte;
            fault.nth = call;
            bus.AddCallFault(fault);
            const Outcome outcome = RunDialogue("34\n");
            const std::string where = "call " + std::to_string(call) + " (" +
                                      (call <= bus.Log().size() ? bus.Log()[call - 1].function : "?") + "), way " +
                                      std::to_string(static_cast<int>(way.kind)) + "/" + std::to_string(way.byte);
            ++runs;
            const std::uint8_t childId = bus.Master(0).children.at(0).id;
            if (outcome.out.find("Set new ID OK\r\n") != std::string::npos) {
                ++succeeded;
                EXPECT_EQ(childId, kTyped) << where << ": printed OK but the child's ID is " << int(childId);
            }
            for (int id : SetIdsSent(bus)) EXPECT_EQ(id, kTyped) << where;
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
}

}  // namespace
