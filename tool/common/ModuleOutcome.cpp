#include "tool/common/ModuleOutcome.h"

#include <cstdio>
#include <cstring>

#include "kt47/module/CommandTable.h"
#include "kt47/module/ErrorText.h"
#include "kt47/module/Protocol.h"
#include "tool/common/ExitCode.h"

namespace tool {

namespace {
constexpr char kTransferError[] = "ParentModule transfer error!\r\n";
}

OperationResult JudgeChild(int result, const ObservedModule& module, const KT47& master, bool* echoesAddress) {
    // The exchange itself failed: the module's text says so, or, where the
    // operation replaced that text with its own (Attach), the master received
    // nothing and the module got no piece.
    if (std::strcmp(module.errorText, kTransferError) == 0 ||
        (module.pieceArrived && module.pieceMissing && master.receivedLength == 0)) {
        const std::string cause = ErrorLine(master.errorText);
        return {Outcome::LinkFailed,
                ErrorLine(module.errorText) + (cause.empty() ? " (the master is not open)" : " (" + cause + ")")};
    }
    if (module.pieceArrived && module.pieceMissing) {
        return {Outcome::Damaged, "the reply was cut short (" + ErrorLine(module.errorText) + ")"};
    }
    // Records whose stated lengths do not add up to what arrived: no piece
    // of that reply is what it claims, an empty one included.
    if (module.pieceArrived && !master.replyAccountedFor) {
        return {Outcome::Damaged, "the reply was damaged (its records do not add up to the bytes that arrived)"};
    }
    if (module.addressNamed && echoesAddress != nullptr) {
        if (module.RepeatsItsAddress()) *echoesAddress = true;
        if (*echoesAddress && !module.addressEchoed) {
            return {Outcome::Damaged, "the reply was damaged (answered for another address than the one asked)"};
        }
    }
    if (module.pieceArrived && module.pieceLength == 0) {
        return {Outcome::Nobody, "no module answered (" + ErrorLine(module.errorText) + ")"};
    }
    if (!module.pieceArrived && result) return {Outcome::Ok, ""};  // a module without parent
    // Status and checksum alone, the checksum good: a refusal without data.
    if (module.pieceArrived && module.pieceLength == protocol::kStatusLength + protocol::kChecksumLength &&
        module.pieceBytes[0] == module.pieceBytes[1] && module.pieceBytes[0] != CM_STATUS_OK &&
        module.pieceBytes[0] != CM_STATUS_BAD_CHECKSUM && module.expectedReplyLength != module.pieceLength) {
        char text[64];
        std::snprintf(text, sizeof text, "the module refused (status 0x%02X)", module.pieceBytes[0]);
        return {Outcome::Refused, text};
    }
    if (module.pieceArrived && module.pieceLength != module.expectedReplyLength) {
        return {Outcome::Damaged, "the reply was damaged (" + ErrorLine(module.errorText) + ")", true};
    }
    // The module's own answer that the frame it got was damaged, or a piece
    // that fails its checksum here.
    if (module.status == CM_STATUS_BAD_CHECKSUM && !result) {
        return {Outcome::Damaged, "the reply was damaged (bad checksum)", true};
    }
    if (result) return {Outcome::Ok, ""};
    if (module.status != CM_STATUS_OK) {
        char text[64];
        std::snprintf(text, sizeof text, "the module refused (status 0x%02X)", module.status);
        return {Outcome::Refused, text};
    }
    // A whole, good piece with status 0x64 whose reply byte the operation refused.
    const std::string text = ErrorLine(module.errorText);
    return {Outcome::Refused, text.empty() ? "the module refused" : text};
}

OperationResult JudgeMaster(int result, const KT47& master) {
    if (!result) {
        // Its text was forgotten before the operation: none means the reply
        // was whole and its byte refused (Check wanting 3, say).
        const std::string text = ErrorLine(master.errorText);
        if (text.empty()) return {Outcome::Refused, "the master refused"};
        return {Outcome::LinkFailed, text};
    }
    // The direct exchange accepts a whole reply whatever its status byte.
    if (master.status != CM_STATUS_OK) {
        char text[64];
        std::snprintf(text, sizeof text, "the master refused (status 0x%02X)", master.status);
        return {Outcome::Refused, text};
    }
    return {Outcome::Ok, ""};
}

int ExitCodeOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok: return kExitDone;
        case Outcome::Refused: return kExitRefused;
        default: return kExitCommunication;
    }
}

}  // namespace tool
