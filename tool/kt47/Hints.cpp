/*
 * Turns a judged failure into one line of advice, or into an empty string. The first matching case
 * wins, so the order of the checks matters: in HintForModule a silent master is ruled out before
 * any module is suspected, and ID 255 gets its own advice before the cases for other IDs.
 */
#include "tool/kt47/Hints.h"

#include "kt47/module/Protocol.h"

namespace tool {

std::string HintForOpen(const bus::OpenedMaster& opened) {
    // This comes before the look at outcome, so a choice that matches several masters gets this
    // hint whatever the outcome is.
    if (opened.matching > 1) {
        return "choose one of them with --location LOC or --index N (kt47 list shows both)";
    }
    if (opened.outcome != bus::Outcome::NoMaster) return "";  // its message says what to do
    switch (opened.kind) {
        case ErrorKind::NoDevice:
            return "plug the master in and check its USB cable; kt47 list shows the devices the driver sees";
        case ErrorKind::DeviceNotFound:
            return "kt47 list shows the devices attached, with their serial number, location and index";
        default: return "";
    }
}

std::string HintForModule(const judgement::Answer& answer, int channel, int id, bool onMaster) {
    using judgement::AnswerKind;
    using judgement::Reason;
    // Just these two reasons count as a silent master. A link that failed for another reason
    // passes every check below and ends without a hint.
    const bool masterSilent = answer.kind == AnswerKind::LinkFailed &&
                              (answer.reason == Reason::Silence || answer.reason == Reason::ShortReply);
    if (masterSilent && onMaster) {
        return "the master does not answer its own GET_ID: check its power and its USB cable, then unplug it "
               "and plug it in again";
    }
    if (masterSilent) {
        return "the master does not answer: check its power and its USB cable; kt47 --master get-id asks the "
               "master's own ID";
    }
    // All that follows speaks of channels and module IDs, which mean nothing for an operation on
    // the master itself.
    if (onMaster) return "";
    const std::string where = " on channel " + std::to_string(channel);
    // Several modules can answer at 255 at once, so silence there does not prove that none is
    // attached.
    if (id == CM_MASTER_ID && answer.kind == AnswerKind::Nobody) {
        return "no module answered at ID 255" + where +
               ": none is attached, or several are (they answer over each other); attach one module, or address it "
               "by its ID with --id N (kt47 scan shows the IDs that answer)";
    }
    // Two modules answering at once garble each other's bytes.
    const bool collided = answer.kind == AnswerKind::Damaged &&
                          (answer.reason == Reason::BadChecksum || answer.reason == Reason::WrongLength);
    if (id == CM_MASTER_ID && collided) {
        return "the answer at ID 255 came back damaged: more than one module may be attached; attach one at a "
               "time, or address one by its ID with --id N (kt47 scan shows the IDs that answer)";
    }
    if (collided) {
        const std::string at = std::to_string(id);
        return "the answer at ID " + at + where + " came back damaged: two modules may share this ID (their answers "
               "collide), or the line is noisy; kt47 scan marks such IDs garbled, and kt47 --id " + at +
               " health counts the damaged replies";
    }
    if (answer.kind == AnswerKind::Nobody) {
        return "nothing answers at ID " + std::to_string(id) + where +
               "; kt47 scan shows the IDs that answer";
    }
    // An echo is Damaged too, but its reason is not among those of collided, so it gets here for
    // ID 255 as well as for any other.
    if (answer.kind == AnswerKind::Damaged && answer.reason == Reason::EchoOfRequest) {
        return "the line gave the request back in place of a reply: check the wiring of the module bus";
    }
    return "";
}

}  // namespace tool
