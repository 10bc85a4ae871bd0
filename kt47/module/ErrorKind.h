// What kind of failure a module object's errorText tells of, set with the
// text wherever the library writes one: callers decide on the kind, people
// read the text (as libusb's error codes stand beside libusb_strerror).
#pragma once

#include <cstdint>

enum class ErrorKind : std::uint8_t {
    None,            // no text written since the object was made (or a caller forgot it)
    Other,           // a text written through the plain SetError, by code outside the library
    Argument,        // a refused argument, nothing sent: ID 255, a payload or reply too large, a duration out of range
    Transfer,        // the parent failed the exchange: "ParentModule transfer error!\r\n"
    ReplySize,       // a piece of another length than expected: "Rx data size mismatch %d %d\r\n"
    ReplyByte,       // a whole piece whose reply byte is not the one wanted: "Unexpected return value\r\n"
    OpenFailed,      // Attach's OPEN failed: "Unable to open ID=%d module\r\n"
    RelaySize,       // a record that does not fit the relay request or reply: "TX/RX size ... exceeded by ID %d module"
    NoDevice,        // nothing attached: "No FT device found\r\n"
    DeviceNotFound,  // devices attached, none the one asked for (index, serial, location, master ID)
    OpenRefused,     // the device asked for is there but would not open: "FT device ... could not be opened"
    OpenBusy,        // ... and the listing says another program has it open ("... (it is open elsewhere)")
    Driver,          // a D2XX call failed: FT_Write, FT_Read, FT_Purge, FT_SetTimeouts, FT_ResetPort, the latency timer
    ShortReply,      // the direct exchange's reply did not arrive whole: "Read size missmatch: ..."
    NotOpen,         // an operation that needs an open master: "Latency timer not set: no master is open\r\n"
};

// "none", "other", "argument", "transfer", ... for logs and tests.
const char* NameOf(ErrorKind kind);
