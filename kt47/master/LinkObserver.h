// The trace hook of the master link: one observer, when set, is told of every
// D2XX call through which KT47 opens, closes, writes, reads or purges, with
// the bytes, the status, the count and the time the call took. Unset, it
// costs one pointer test per call; it never allocates.
#pragma once

#include <cstdint>

#include "kt47/d2xx/d2xx.h"

struct LinkEvent {
    enum class Kind {
        Open,   // FT_Open (by index) or FT_OpenEx: `how` and `index` or `text` say which device
        Close,  // FT_Close
        Write,  // FT_Write: bytes and count are what was handed to the driver
        Read,   // FT_Read: bytes and count are what arrived
        Purge,  // FT_Purge of the receive buffer, after an exchange that left bytes behind
    };
    // How an Open chose its device.
    enum class How { Index, Serial, Location };

    Kind kind;
    FT_STATUS status;
    const std::uint8_t* bytes;  // null for Open, Close and Purge
    std::uint32_t count;        // bytes written or read (0 for the others)
    std::uint32_t asked;        // bytes the call was asked to move
    std::uint32_t microseconds;  // how long the call took
    How how;                    // Open only
    std::uint32_t index;        // Open by index: the index; by location: the location
    const char* text;           // Open by serial: the serial number; else null
};

class LinkObserver {
public:
    virtual void OnLinkEvent(const LinkEvent& event) = 0;

protected:
    ~LinkObserver() = default;
};
