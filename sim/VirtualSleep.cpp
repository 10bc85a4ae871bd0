// Sleeps on the simulated bus's virtual clock, so that tests of Reset and of
// a watch over minutes do not wait; the clock is the bus's too.
#include <cstdio>

#include "kt47/platform/Platform.h"
#include "sim/Bus.h"

namespace platform {

void SleepMilliseconds(std::uint32_t ms) { sim::TheBus().Sleep(ms); }

std::uint64_t NowMilliseconds() { return sim::TheBus().NowMs(); }

// The simulated bus has no machine's USB to look at.
std::vector<UsbFinding> InspectUsb() { return {}; }

// The holders that the bus's masters name (heldby:TEXT), each chip by its location.
std::vector<UsbHolder> FtdiChipHolders() {
    std::vector<UsbHolder> holders;
    sim::Bus& bus = sim::TheBus();
    for (std::size_t i = 0; i < bus.MasterCount(); ++i) {
        const sim::MasterUnit& unit = bus.Master(i);
        if (unit.heldBy.empty() || unit.appearsAtMs > bus.NowMs()) continue;
        char chip[16];
        std::snprintf(chip, sizeof chip, "0x%08X", static_cast<unsigned>(bus.LocationOf(i)));
        holders.push_back({chip, unit.serial, unit.heldBy});
    }
    return holders;
}

}  // namespace platform
