// FTDI's libftd2xx on Linux or macOS, linked in: the driver is there when the
// program runs at all.
#include <string>

#include "kt47/d2xx/Driver.h"
#include "kt47/d2xx/d2xx.h"
#include "kt47/d2xx/ftd2xx/LibraryVersion.h"

namespace d2xx {

std::string DriverDescription() {
    DWORD version = 0;
    if (FT_GetLibraryVersion(&version) != FT_OK) return "ftd2xx (FTDI's libftd2xx; it does not tell its version)";
    return std::string("ftd2xx (FTDI's libftd2xx ") + ftd2xx::LibraryVersionText(version) + ")";
}

std::string DriverProblem() { return ""; }

}  // namespace d2xx
