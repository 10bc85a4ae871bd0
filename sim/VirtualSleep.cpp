// Sleeps on the simulated bus's virtual clock, so that tests of Reset and of
// a watch over minutes do not wait; the clock is the bus's too.
#include "kt47/platform/Platform.h"
#include "sim/Bus.h"

namespace platform {

void SleepMilliseconds(std::uint32_t ms) { sim::TheBus().Sleep(ms); }

std::uint64_t NowMilliseconds() { return sim::TheBus().NowMs(); }

// The simulated bus has no machine's USB to look at.
std::vector<UsbFinding> InspectUsb() { return {}; }

}  // namespace platform
