// The blocking millisecond sleep that Reset waits with. Its implementation is
// chosen at link time: the system's clock for real hardware, the simulated
// bus's virtual clock for the simulator.
#pragma once

#include <cstdint>

namespace platform {

void SleepMilliseconds(std::uint32_t ms);

}  // namespace platform
