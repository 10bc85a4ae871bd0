// Runs the ID dialogue inside the test process, on the process-wide simulated
// bus, so that a test can compare what it printed with the bus's real state.
#pragma once

#include <string>
#include <vector>

#include "sim/Bus.h"

struct DialogueOutcome {
    std::string out;
    int exitCode;
};

DialogueOutcome RunDialogueInProcess(const std::string& input);

// The IDs of every SET_ID inside the relay requests the host wrote, with the
// ID each was addressed to: {addressed, new} pairs.
std::vector<std::pair<int, int>> SetIdsSent(const sim::Bus& bus);
