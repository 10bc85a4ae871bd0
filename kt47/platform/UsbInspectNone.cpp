// For a backend that has nothing of the machine's USB to look at (FTDI's own
// driver keeps its devices to itself; macOS has no sysfs).
#include "kt47/platform/Platform.h"

namespace platform {

std::vector<UsbFinding> InspectUsb() { return {}; }

std::vector<UsbHolder> FtdiChipHolders() { return {}; }

}  // namespace platform
