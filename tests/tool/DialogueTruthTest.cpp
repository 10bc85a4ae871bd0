// The dialogue against buses whose replies lie in their lengths: what it
// prints must match the simulated child's real state, and a reply that did
// not arrive whole must never read as a success.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/Bus.h"
#include "tests/support/InProcessDialogue.h"

namespace {

const std::string kOpened = "Open KT47 OK\nOpen Child Module OK\n";
const std::string kPrompt = "Input New ID 0-254(Exit: 255):";

TEST(DialogueTruth, WhatItPrintsIsWhatTheChildHolds) {
    struct Case {
        const char* name;
        const char* bus;
        std::string out;
        int exitCode;
        std::uint8_t childAfter;
        std::vector<std::pair<int, int>> setIds;  // {addressed to, new ID}
    };
    const Case cases[] = {
        {"clean", "child=100", kOpened + "Current ID:100\r\n" + kPrompt + "Set new ID OK\r\nClose KT47 OK\n", 1, 34,
         {{100, 34}}},
        // The read-back's piece is 64 64: a size mismatch, never the ID.
        {"read-back piece of two bytes", "child=100,keepid;fault=length:2@4",
         kOpened + "Current ID:100\r\n" + kPrompt + "Set new ID Rx data size mismatch 3 2\r\n", 0, 34, {{100, 34}}},
        {"read-back piece of two bytes, child keeps reporting", "child=100;fault=length:2@4",
         kOpened + "Current ID:100\r\n" + kPrompt + "Set new ID Rx data size mismatch 3 2\r\n", 0, 34, {{100, 34}}},
        // The first GetId's piece is 64 64: no ID is shown, none is set.
        {"first read of two bytes", "child=100,keepid;fault=length:2@2",
         kOpened + "Error:Rx data size mismatch 3 2\r\n\n", 0, 100, {}},
        {"read-back one byte long", "child=100;fault=length:4@4",
         kOpened + "Current ID:100\r\n" + kPrompt + "Set new ID Rx data size mismatch 3 0\r\n", 0, 34, {{100, 34}}},
        {"child reports its old ID", "child=100,keepid",
         kOpened + "Current ID:100\r\n" + kPrompt + "Set new ID Failed\r\nClose KT47 OK\n", 1, 34, {{100, 34}}},
    };
    sim::Bus& bus = sim::TheBus();
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus.Describe(c.bus, &error)) << error;
        const DialogueOutcome outcome = RunDialogueInProcess("34\n");
        EXPECT_EQ(outcome.out, c.out) << c.name;
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(bus.Master(0).children.at(0).id, c.childAfter) << c.name;
        EXPECT_EQ(SetIdsSent(bus), c.setIds) << c.name;
    }
}

}  // namespace
