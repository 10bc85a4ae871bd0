/*
 * Runs one module command against a state the caller holds, for master and child alike. An unknown
 * code or a payload of the wrong length is refused with the state untouched; otherwise the reply
 * is any data followed by the OK status. Checksums are left to the caller.
 */
#include "sim/ModuleCommand.h"

#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "sim/ChildUnit.h"

namespace sim {

int PayloadLengthOf(std::uint8_t code) {
    const protocol::CommandInfo* command = protocol::FindCommand(code);
    return command != nullptr ? command->payloadLength : -1;
}

std::vector<std::uint8_t> ExecuteModuleCommand(ModuleState& state, std::uint8_t code, const std::uint8_t* payload,
                                               std::size_t payloadLength) {
    const int expected = PayloadLengthOf(code);
    // The negative test comes first because -1 cast to size_t would be a huge length. The cases
    // below read payload unchecked and rely on this comparison, SET_PARAMS for all 12 bytes.
    if (expected < 0 || payloadLength != static_cast<std::size_t>(expected)) return {kStatusRefused};
    std::vector<std::uint8_t> reply;
    switch (code) {
        case CM_CMD_OPEN: reply = {0x00}; break;
        case CM_CMD_CLOSE: reply = {0x01}; break;
        case CM_CMD_CHECK: reply = {0x03}; break;
        case CM_CMD_SET_ID: state.id = payload[0]; break;
        case CM_CMD_GET_ID: reply = {state.id}; break;
        case CM_CMD_READ_BYTE: reply = {state.byteValue}; break;
        case CM_CMD_WRITE_BYTE: state.byteValue = payload[0]; break;
        case CM_CMD_SET_PARAMS:
            for (std::size_t i = 0; i < state.params.size(); ++i) state.params[i] = payload[i];
            break;
        case CM_CMD_GET_PARAMS: reply.assign(state.params.begin(), state.params.end()); break;
        default: break;  // CM_CMD_RESET: nothing to answer but the status
    }
    reply.push_back(CM_STATUS_OK);
    return reply;
}

}  // namespace sim
