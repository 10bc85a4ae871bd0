// What became of one module operation, told from what the library left: the
// piece that came back (if any), the module's status and errorText, and the
// master's errorText for an exchange that failed. The tool's exit codes and
// messages follow from it.
#pragma once

#include <cstdint>
#include <string>

#include "master/KT47.h"
#include "module/ControlModule.h"

namespace tool {

// A child module object that also notes each piece handed to it, so that
// "nobody answered" is told from a damaged piece. The master hands an empty
// piece in two cases: the relay reply's record for this module states a
// length of 0 (nobody answered), or the record is missing or runs past what
// arrived (a cut reply). Only the first points into the reply; the second
// comes without bytes, as a null piece.
class ObservedModule : public ControlModule {
public:
    int Receive(const std::uint8_t* piece, std::uint16_t length) override;
    // Forgets the last piece and the last failure text, before an operation.
    void Forget() {
        pieceArrived = false;
        pieceMissing = false;
        pieceLength = 0;
        errorText[0] = '\0';
    }

    bool pieceArrived = false;
    bool pieceMissing = false;  // handed no bytes: its record did not arrive whole
    std::uint16_t pieceLength = 0;
    std::uint8_t pieceBytes[2] = {};  // its first bytes
    // The reply record's header names this module's channel and ID (a master
    // may repeat the address there; the protocol does not say it must).
    bool addressEchoed = false;
    bool addressNamed = false;  // the header was read at all
};

enum class Outcome {
    Ok,          // the command succeeded (status 0x64, whole piece)
    Refused,     // a whole piece with a good checksum whose status is not 0x64, or a reply byte refused
    Nobody,      // no module answered: the master stated an empty piece
    Damaged,     // a piece cut short, of the wrong length or with a bad checksum
    LinkFailed,  // the exchange with the master failed (write, read, timeout, short reply)
};

struct OperationResult {
    Outcome outcome;
    std::string message;  // why it failed, with the library's own text, one line
    // Damaged, but bytes of its own came back from the address asked (a bad
    // checksum, a wrong length): something answers there.
    bool answered = false;
};

// Judges a relayed operation on module, after it returned result.
// echoesAddress, when given, is what is known of this master: once one of its
// replies repeated a module's address (other than 0/0), a reply record that
// names another address shows a request that reached it damaged.
OperationResult JudgeChild(int result, const ObservedModule& module, const KT47& master,
                           bool* echoesAddress = nullptr);
// Judges a direct operation on the master itself.
OperationResult JudgeMaster(int result, const KT47& master);

// The library's text without its line end.
std::string TextOf(const char* errorText);

// The exit code an outcome gives.
int ExitCodeOf(Outcome outcome);

}  // namespace tool
