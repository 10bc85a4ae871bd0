/*
 * Formats a packed driver version as dotted hex text.
 */
#include "kt47/d2xx/ftd2xx/LibraryVersion.h"

#include <cstdio>

namespace ftd2xx {

std::string LibraryVersionText(DWORD version) {
    char text[16];
    // Bits 24-31 are dropped; the masks cap the text at FF.FF.FF, 9 bytes with its zero.
    std::snprintf(text, sizeof text, "%X.%02X.%02X", static_cast<unsigned>((version >> 16) & 0xFF),
                  static_cast<unsigned>((version >> 8) & 0xFF), static_cast<unsigned>(version & 0xFF));
    return text;
}

}  // namespace ftd2xx
