// What became of one module operation, told from what the library left: the
// piece that came back (if any), the module's status and errorText, and the
// master's errorText for an exchange that failed. The tool's exit codes and
// messages follow from it.
#pragma once

#include <cstdint>
#include <string>

#include "kt47/master/KT47.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/module/ErrorText.h"
#include "kt47/module/ControlModule.h"

namespace tool {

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


// Runs one operation on module (attached to master), or, with module null,
// on master itself over the direct exchange, and judges it.
template <typename Operation>
OperationResult PerformOn(KT47& master, ObservedModule* module, bool* echoesAddress, Operation operation) {
    if (module == nullptr) {
        master.errorText[0] = '\0';
        return JudgeMaster(operation(static_cast<ControlModule&>(master)), master);
    }
    module->Forget();
    const int result = operation(static_cast<ControlModule&>(*module));
    return JudgeChild(result, *module, master, echoesAddress);
}

// A change (SET_ID, WRITE_BYTE, ...) that failed this way may still have been
// made: its reply went missing or came back damaged.
inline bool ChangeLeftUnknown(Outcome outcome) { return outcome == Outcome::LinkFailed || outcome == Outcome::Damaged; }

// The exit code an outcome gives.
int ExitCodeOf(Outcome outcome);

}  // namespace tool
