/*
 * Feeds the dialogue its input through a temporary file and captures what it prints, then reads
 * the SET_ID commands back from the bus's call log. Both work on the same process-wide bus, so the
 * log also holds frames of earlier runs unless it was cleared.
 */
#include "tests/support/InProcessDialogue.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "kt47/module/Protocol.h"
#include "tool/SetIdDialogue.h"

DialogueOutcome RunDialogueInProcess(const std::string& input) {
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    ::testing::internal::CaptureStdout();
    const int exitCode = tool::RunSetIdDialogue(in);
    std::fflush(stdout);
    DialogueOutcome outcome{::testing::internal::GetCapturedStdout(), exitCode};
    std::fclose(in);
    return outcome;
}

std::vector<std::pair<int, int>> SetIdsSent(const sim::Bus& bus) {
    std::vector<std::pair<int, int>> ids;
    for (const sim::Call& call : bus.Log()) {
        const std::vector<std::uint8_t>& b = call.bytes;
        if (call.function != "FT_Write" || b.size() < 2 || b[0] != CM_CMD_RELAY) continue;
        std::size_t at = 2;
        // Records start at byte 2: ID at +1, little-endian length at +2 and +3, payload at +6.
        // With length 2 the next record starts at 10.
        for (int record = 0; record < b[1] && at + 6 <= b.size(); ++record) {
            const std::size_t length = b[at + 2] | (b[at + 3] << 8);
            if (at + 6 + length > b.size()) break;
            if (length >= 2 && b[at + 6] == CM_CMD_SET_ID) ids.emplace_back(b[at + 1], b[at + 7]);
            at += 6 + length;
        }
    }
    return ids;
}
