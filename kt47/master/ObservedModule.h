// A child module object that also notes the piece the master hands it, for
// callers that must tell apart what a failed command alone does not say:
// "nobody answered" (the reply's record states an empty piece, which points
// into the reply) from a record that did not arrive whole (a null piece),
// and a record answered for the address asked from one answered for another
// (a master may repeat each record's channel and ID in its reply header; the
// protocol does not say it must).
#pragma once

#include <cstdint>

#include "kt47/module/ControlModule.h"

class ObservedModule : public ControlModule {
public:
    int Receive(const std::uint8_t* piece, std::uint16_t length) override;

    // Forgets the last piece and the last failure text, before an operation.
    void Forget();
    // A piece of its own arrived (possibly empty).
    bool GotPiece() const { return pieceArrived && !pieceMissing; }
    // The header repeated this module's address, and it is one that a master
    // writing zeros there would not match by chance.
    bool RepeatsItsAddress() const { return addressEchoed && (channel != 0 || id != 0); }

    bool pieceArrived = false;
    bool pieceMissing = false;  // handed no bytes: its record did not arrive whole
    std::uint16_t pieceLength = 0;
    std::uint8_t pieceBytes[3] = {};  // its first bytes (0 past its length)
    bool addressNamed = false;        // the reply record's header was read
    bool addressEchoed = false;       // ... and names this module's channel and ID
};
