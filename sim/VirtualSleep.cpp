// Sleeps on the simulated bus's virtual clock, so that tests of Reset do not wait.
#include "kt47/platform/Platform.h"
#include "sim/Bus.h"

namespace platform {

void SleepMilliseconds(std::uint32_t ms) { sim::TheBus().Sleep(ms); }

}  // namespace platform
