#include "kt47/judgement/IdQuestion.h"

#include "kt47/module/CommandTable.h"
#include "kt47/module/ErrorText.h"
#include "kt47/module/Protocol.h"

namespace judgement {

Answer IdQuestion::Once(std::uint8_t channel, std::uint8_t id) {
    asker_.Forget();
    asker_.parent = &master_;
    asker_.channel = channel;
    asker_.id = id;
    std::uint8_t reply = static_cast<std::uint8_t>(~id);
    LinkWatch watch;
    watch.forward = master_.Observer();
    master_.SetObserver(&watch);
    const int result = asker_.Command(CM_CMD_GET_ID, nullptr, 0, &reply, protocol::ReplyOf(CM_CMD_GET_ID), 1);
    master_.SetObserver(watch.forward);
    ++exchanges_;
    const Evidence evidence = EvidenceOf(result, asker_, master_, watch);
    Answer answer = Judge(evidence, habits_);
    // The echo is longer than the reply asked for: its rest may still come.
    if (answer.reason == Reason::EchoOfRequest) master_.DropInputBeforeNextExchange();
    message_ = answer.kind == AnswerKind::Module ? std::string() : Describe(answer, evidence);
    return answer;
}

Answer IdQuestion::Ask(std::uint8_t channel, std::uint8_t id) {
    exchanges_ = 0;
    askedMaster_ = masterSilent_ = false;
    // Asked again after a driver failure or silence, up to three times in
    // all, until twice silence or an answer: a driver failure is never one
    // of the two silences.
    Answer answer;
    int silences = 0;
    for (int asked = 0; asked < 3 && silences < 2; ++asked) {
        answer = Once(channel, id);
        const bool again = answer.kind == AnswerKind::LinkFailed &&
                           (answer.reason == Reason::DriverFailed || answer.reason == Reason::Silence);
        if (!again) break;
        if (answer.reason == Reason::Silence) ++silences;
    }
    if (silences == 2 && answer.reason == Reason::Silence && master_.handle != nullptr) {
        // Twice no byte. The master's own GET_ID tells a master that stopped
        // answering from one that leaves a request for a missing child
        // unanswered; from a master that gives empty pieces it is never nobody.
        const bool learnt = checkAtTheEnd_ && habits_.leavesMissingUnanswered && !habits_.givesEmptyPieces;
        if (!learnt) {
            askedMaster_ = true;
            masterSilent_ = master_.Answers() != 1;
        }
        if (masterSilent_) {
            message_ = "the master stopped answering (" +
                       (master_.errorText[0] != '\0' ? ErrorLine(master_.errorText) : std::string("no reply")) + ")";
        } else if (!habits_.givesEmptyPieces) {
            habits_.leavesMissingUnanswered = true;
            answer.kind = AnswerKind::Nobody;
            answer.reason = Reason::SilenceIsNobody;
            message_ = "nothing answers (the master leaves such a request unanswered)";
        }
    }
    return answer;
}

}  // namespace judgement
