// The scripted D2XX's device answers every read, after a write, with the
// master's GET_ID reply.
#include "kt47/d2xx/scripted/ScriptedD2xx.h"
#include "tests/d2xx/ContractDevice.h"

namespace d2xx_contract {

void PrepareDevice(std::uint8_t masterId) {
    const std::uint8_t reply[] = {masterId, 0x64};
    scripted_d2xx::Reset();
    scripted_d2xx::SetStandingReply(reply, sizeof reply);
}

}  // namespace d2xx_contract
