#include "kt47/judgement/Judgement.h"

#include <cstdio>
#include <cstring>

#include "kt47/module/ErrorText.h"
#include "kt47/module/Checksum.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"

namespace judgement {

namespace {

constexpr std::uint16_t kStatusAndChecksum = protocol::kStatusLength + protocol::kChecksumLength;

Answer Make(AnswerKind kind, Reason reason, std::uint8_t status = 0, bool answered = false) {
    Answer answer;
    answer.kind = kind;
    answer.reason = reason;
    answer.status = status;
    answer.answered = answered;
    return answer;
}

// The exchange failed: why, from the link's account.
Reason LinkFailure(const Evidence& e) {
    if (!e.linkOpen) return Reason::NotOpen;
    // A relayed exchange's driver calls are the watch's to tell; a direct
    // one's text was forgotten before it.
    if (e.driverFailed || (!e.relayed && e.masterError == ErrorKind::Driver)) return Reason::DriverFailed;
    if (e.bytesRead == 0) return Reason::Silence;
    return Reason::ShortReply;
}

Answer JudgeDirect(const Evidence& e) {
    if (!e.linkOpen) return Make(AnswerKind::LinkFailed, Reason::NotOpen);
    if (!e.result) {
        // Its text was forgotten before the operation: none means the reply
        // was whole and its byte refused (Check wanting 3, say).
        if (e.masterError == ErrorKind::None) return Make(AnswerKind::Refused, Reason::ReplyByte, e.masterStatus);
        return Make(AnswerKind::LinkFailed, LinkFailure(e));
    }
    // The direct exchange accepts a whole reply whatever its status byte.
    if (e.masterStatus != CM_STATUS_OK) return Make(AnswerKind::Refused, Reason::Status, e.masterStatus);
    Answer answer = Make(AnswerKind::Module, Reason::Answered, e.masterStatus);
    answer.id = e.bytes[0];
    return answer;
}

}  // namespace

const char* NameOf(AnswerKind kind) {
    switch (kind) {
        case AnswerKind::Module: return "module";
        case AnswerKind::Nobody: return "nobody";
        case AnswerKind::Damaged: return "damaged";
        case AnswerKind::Refused: return "refused";
        case AnswerKind::LinkFailed: return "link-failed";
    }
    return "unknown";
}

Evidence EvidenceOf(int result, const ObservedModule& module, const KT47& master, const LinkWatch& watch,
                    int askedId) {
    Evidence e;
    e.result = result;
    e.relayed = true;
    e.handed = module.pieceArrived;
    e.whole = module.GotPiece();
    e.length = module.pieceLength;
    e.expected = module.expectedReplyLength;
    std::memcpy(e.bytes, module.pieceBytes, sizeof e.bytes);
    e.status = module.status;
    e.addressNamed = module.addressNamed;
    e.addressEchoed = module.addressEchoed;
    e.addressDistinct = module.channel != 0 || module.id != 0;
    e.moduleError = module.errorKind;
    e.moduleText = module.errorText;
    e.askedId = askedId;
    e.linkOpen = master.handle != nullptr;
    e.driverFailed = watch.driverFailed;
    // What the read brought: the master keeps a count only for an exchange
    // that succeeded, the watch also for one that came short.
    e.bytesRead = master.receivedLength > watch.lastRead ? master.receivedLength : watch.lastRead;
    e.accountedFor = master.replyAccountedFor;
    // The line gave the request back in place of the reply.
    e.echoOfRequest = master.receivedLength > 0 && master.receivedLength <= KT47::kBufferSize &&
                      std::memcmp(master.rxBuffer, master.txBuffer, master.receivedLength) == 0;
    e.masterError = master.errorKind;
    e.masterText = master.errorText;
    e.masterStatus = master.status;
    return e;
}

Evidence EvidenceOfMaster(int result, const KT47& master) {
    Evidence e;
    e.result = result;
    e.relayed = false;
    e.linkOpen = master.handle != nullptr;
    e.bytesRead = master.receivedLength;
    e.masterError = master.errorKind;
    e.masterText = master.errorText;
    e.masterStatus = master.status;
    e.bytes[0] = master.id;
    return e;
}

void Learn(const Evidence& e, MasterHabits& habits) {
    if (e.relayed && e.handed && e.whole && e.addressNamed && e.addressEchoed && e.addressDistinct) {
        habits.echoesAddress = true;
    }
}

Answer Judge(const Evidence& e, MasterHabits& habits) {
    if (!e.relayed) return JudgeDirect(e);
    // The line gave the request back in place of the reply: whatever the
    // walk made of those bytes, none of them is an answer.
    if (e.handed && e.echoOfRequest) return Make(AnswerKind::Damaged, Reason::EchoOfRequest);
    // The exchange itself failed: the module's transfer failed, or, where the
    // operation replaced that text with its own (Attach), the master received
    // nothing and the module got no piece.
    if (e.moduleError == ErrorKind::Transfer || (e.handed && !e.whole && e.bytesRead == 0)) {
        return Make(AnswerKind::LinkFailed, LinkFailure(e));
    }
    if (e.handed && !e.whole) return Make(AnswerKind::Damaged, Reason::CutShort);
    // Records whose stated lengths do not add up to what arrived: no piece of
    // that reply is what it claims, an empty one included.
    if (e.handed && !e.accountedFor) return Make(AnswerKind::Damaged, Reason::NotAddingUp);
    Learn(e, habits);
    if (e.addressNamed && habits.echoesAddress && !e.addressEchoed) {
        return Make(AnswerKind::Damaged, Reason::OtherAddress);
    }
    if (e.handed && e.length == 0) {
        habits.givesEmptyPieces = true;
        return Make(AnswerKind::Nobody, Reason::EmptyPiece);
    }
    if (!e.handed) {
        // A module without parent: nothing was sent; only its own result and status speak.
        if (e.result) return Make(AnswerKind::Module, Reason::Answered, e.status);
        if (e.status == CM_STATUS_BAD_CHECKSUM) return Make(AnswerKind::Damaged, Reason::BadChecksum, 0, true);
        if (e.status != CM_STATUS_OK) return Make(AnswerKind::Refused, Reason::Status, e.status);
        return Make(AnswerKind::Refused, Reason::ReplyByte, e.status);
    }
    // Status and checksum alone, the checksum good (the sum of one byte is
    // that byte): a refusal without data.
    if (e.length == kStatusAndChecksum && e.expected != kStatusAndChecksum && e.bytes[0] == e.bytes[1] &&
        e.bytes[0] != CM_STATUS_OK && e.bytes[0] != CM_STATUS_BAD_CHECKSUM) {
        return Make(AnswerKind::Refused, Reason::Status, e.bytes[0]);
    }
    // The module's own word that the frame it got failed its checksum: the
    // request was damaged on its way.
    const bool moduleSawBadChecksum = e.length == kStatusAndChecksum && e.bytes[0] == CM_STATUS_BAD_CHECKSUM &&
                                      e.bytes[1] == CM_STATUS_BAD_CHECKSUM;
    if (e.length != e.expected) {
        return Make(AnswerKind::Damaged, moduleSawBadChecksum ? Reason::RequestDamaged : Reason::WrongLength, 0, true);
    }
    if (e.status == CM_STATUS_BAD_CHECKSUM && !e.result) {
        return Make(AnswerKind::Damaged, moduleSawBadChecksum ? Reason::RequestDamaged : Reason::BadChecksum, 0, true);
    }
    if (e.result) {
        // The command's result stands for a whole piece with a good checksum
        // and status 0x64; where the piece is short enough for all its bytes
        // to be here, they must say so too.
        const bool bytesHere = e.length >= kStatusAndChecksum && e.length <= sizeof e.bytes;
        if (e.status != CM_STATUS_OK || (bytesHere && !checksum::Verify(e.bytes, e.length - 1))) {
            return Make(AnswerKind::Damaged, Reason::BadChecksum, 0, true);
        }
        if (bytesHere && e.bytes[e.length - 2] != CM_STATUS_OK) {
            Answer refused = Make(AnswerKind::Refused, Reason::Status, e.bytes[e.length - 2]);
            refused.id = e.bytes[0];
            return refused;
        }
        Answer answer = Make(AnswerKind::Module, Reason::Answered, e.status);
        answer.id = e.bytes[0];
        // Asked at one ID, answered with another: the request went elsewhere,
        // or the reply is not the module's own.
        if (e.askedId >= 0 && e.askedId != CM_MASTER_ID && answer.id != e.askedId) {
            answer.kind = AnswerKind::Damaged;
            answer.reason = Reason::OtherId;
            answer.answered = true;
        }
        return answer;
    }
    // A whole piece with a good checksum (its data stand: for GET_ID the ID).
    Answer refused = Make(AnswerKind::Refused, e.status != CM_STATUS_OK ? Reason::Status : Reason::ReplyByte, e.status);
    refused.id = e.bytes[0];
    return refused;
}

std::string Describe(const Answer& answer, const Evidence& e) {
    const std::string moduleText = ErrorLine(e.moduleText);
    const std::string masterText = ErrorLine(e.masterText);
    char status[64];
    std::snprintf(status, sizeof status, "(status 0x%02X)", answer.status);
    const std::string who = e.relayed ? "the module" : "the master";
    switch (answer.reason) {
        case Reason::Answered: return "";
        case Reason::EmptyPiece: return "no module answered (" + moduleText + ")";
        case Reason::SilenceIsNobody: return "nothing answers (the master leaves such a request unanswered)";
        case Reason::CutShort: return "the reply was cut short (" + moduleText + ")";
        case Reason::NotAddingUp:
            return "the reply was damaged (its records do not add up to the bytes that arrived)";
        case Reason::OtherAddress: return "the reply was damaged (answered for another address than the one asked)";
        case Reason::EchoOfRequest: return "the reply was damaged (the line gave the request back)";
        case Reason::WrongLength:
        case Reason::RequestDamaged: return "the reply was damaged (" + moduleText + ")";
        case Reason::BadChecksum: return "the reply was damaged (bad checksum)";
        case Reason::OtherId:
            return "the reply was damaged (a module reports ID " + std::to_string(answer.id) + ", not the " +
                   std::to_string(e.askedId) + " asked)";
        case Reason::Status: return who + " refused " + status;
        case Reason::ReplyByte:
            if (!e.relayed) return "the master refused";
            return moduleText.empty() ? "the module refused" : moduleText;
        case Reason::DriverFailed:
        case Reason::Silence:
        case Reason::ShortReply:
        case Reason::NotOpen:
            if (!e.relayed) return masterText.empty() ? "the master is not open" : masterText;
            return (moduleText.empty() ? std::string("the exchange with the master failed") : moduleText) +
                   (masterText.empty() ? " (the master is not open)" : " (" + masterText + ")");
    }
    return "";
}

}  // namespace judgement
