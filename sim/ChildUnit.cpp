/*
 * Answers one frame in the place of a child module. The trailing sum is checked first, then the
 * command runs on a copy of the child's state, the result is written back, and the piece is closed
 * with a sum of its own.
 */
#include "sim/ChildUnit.h"

#include <cstring>

#include "kt47/module/Protocol.h"
#include "sim/ModuleCommand.h"

namespace sim {

std::uint8_t PlainSum(const std::uint8_t* bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

std::vector<std::uint8_t> ChildUnit::Answer(const std::uint8_t* frame, std::size_t length) {
    std::vector<std::uint8_t> piece;
    // The shortest frame is a code and its checksum. This test comes before refuses, so a broken
    // frame gets the checksum status even from a refusing child.
    if (length < 2 || PlainSum(frame, length - 1) != frame[length - 1]) {
        piece.push_back(CM_STATUS_BAD_CHECKSUM);
    } else if (refuses) {
        piece.push_back(kStatusRefused);
    } else {
        const std::uint8_t reported = reportedId >= 0 ? static_cast<std::uint8_t>(reportedId) : id;
        ModuleState state{reported, byteValue, params};
        piece = ExecuteModuleCommand(state, frame[0], frame + 1, length - 2);
        if (state.id != reported) {  // a SET_ID took place
            // Only the first change is remembered: with keepsId, ID 12 and a SET_ID of 20,
            // reportedId becomes 12 and id 20; a SET_ID of 30 after that moves id alone.
            if (keepsId && reportedId < 0) reportedId = reported;
            id = state.id;
        }
        byteValue = state.byteValue;
        params = state.params;
    }
    piece.push_back(PlainSum(piece.data(), piece.size()));
    return piece;
}

}  // namespace sim
