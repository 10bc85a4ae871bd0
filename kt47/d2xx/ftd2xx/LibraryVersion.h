// FT_GetLibraryVersion's answer as FTDI writes it: 0x00030215 is "3.02.15".
#pragma once

#include <string>

#include "kt47/d2xx/d2xx.h"

namespace ftd2xx {
std::string LibraryVersionText(DWORD version);
}
