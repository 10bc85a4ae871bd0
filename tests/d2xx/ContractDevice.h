// What the D2XX contract needs of the device behind a backend before it runs:
// a backend over real or simulated hardware has it attached already (or
// described by KT47_SIM); a scripted backend is told here how to answer.
#pragma once

#include <cstdint>

namespace d2xx_contract {

// Makes the first listed device a master that answers GET_ID with masterId.
void PrepareDevice(std::uint8_t masterId);

}  // namespace d2xx_contract
