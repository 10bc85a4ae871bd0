#include "kt47/bus/BusScan.h"

#include <cstdio>
#include <cstring>

#include "kt47/master/LinkObserver.h"
#include "kt47/module/Checksum.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/ErrorText.h"
#include "kt47/module/Protocol.h"

namespace bus {

const char* NameOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::Present: return "present";
        case Verdict::Garbled: return "garbled";
        case Verdict::Refused: return "refused";
        default: return "absent";
    }
}

bool VerdictNamed(const std::string& name, Verdict* verdict) {
    for (Verdict each : {Verdict::Absent, Verdict::Present, Verdict::Garbled, Verdict::Refused}) {
        if (name != NameOf(each)) continue;
        *verdict = each;
        return true;
    }
    return false;
}

std::uint32_t BusScan::ReadTimeoutFor(int records, std::uint8_t latencyMs) {
    const std::uint32_t latency = latencyMs < 1 ? 1 : latencyMs;
    return 10 + 2 * latency + static_cast<std::uint32_t>(records < 1 ? 1 : records);
}

namespace {

// The scan's verdict of one record's answer, asked at target.
ProbeResult VerdictOf(const Target& target, const judgement::Answer& answer) {
    using judgement::AnswerKind;
    ProbeResult result{target, Verdict::Garbled, answer.status, 0, answer.reason};
    switch (answer.kind) {
        case AnswerKind::Module:
            result.moduleId = answer.id;
            // Another ID than the one asked: two modules on one ID, an echo, a damaged line.
            result.verdict = target.id == CM_MASTER_ID || answer.id == target.id ? Verdict::Present : Verdict::Garbled;
            break;
        case AnswerKind::Nobody: result.verdict = Verdict::Absent; break;
        case AnswerKind::Refused:
            result.verdict = Verdict::Refused;
            result.moduleId = answer.id;
            break;
        default: result.status = 0; break;  // damaged, or something came back of a failed exchange
    }
    return result;
}

// A record's answer that says the exchange, not the record, went wrong: the
// batch is asked again in halves.
bool ExchangeWentWrong(const judgement::Answer& answer) {
    using judgement::Reason;
    switch (answer.reason) {
        case Reason::CutShort:
        case Reason::NotAddingUp:
        case Reason::OtherAddress:
        case Reason::RequestDamaged:
        // A piece of another length in a reply that adds up may be the walk
        // gone astray on a damaged length: its neighbours are suspect too.
        case Reason::WrongLength:
        // The line's fault, not any record's.
        case Reason::EchoOfRequest:
        case Reason::DriverFailed:
        case Reason::Silence:
        case Reason::ShortReply:
        case Reason::NotOpen: return true;
        default: return false;
    }
}

}  // namespace

void BusScan::Report(const ProbeResult& result, ScanObserver& observer) {
    switch (result.verdict) {
        // ID 255 is the one attached child, not a module of its own.
        case Verdict::Present: totals_->present += result.target.id != CM_MASTER_ID ? 1 : 0; break;
        case Verdict::Garbled:
            ++totals_->garbled;
            totals_->echoed += result.reason == judgement::Reason::EchoOfRequest ? 1 : 0;
            break;
        case Verdict::Refused: ++totals_->refused; break;
        default: break;
    }
    observer.OnResult(result);
}

bool BusScan::SetTimeoutFor(KT47& master, int records) {
    const std::uint32_t timeout = fixedTimeoutMs_ != 0 ? fixedTimeoutMs_ : ReadTimeoutFor(records, master.latencyMs);
    if (master.timeoutMs != timeout && !master.SetTimeouts(timeout)) {
        std::snprintf(errorText, sizeof errorText, "the driver refused a read timeout of %u ms",
                      static_cast<unsigned>(timeout));
        return false;
    }
    return true;
}

BusScan::BatchOutcome BusScan::Exchange(KT47& master, const Target* targets, std::size_t count) {
    if (!SetTimeoutFor(master, static_cast<int>(count))) return BatchOutcome::Stopped;
    counter_.Clear();
    for (std::size_t i = 0; i < count; ++i) {
        ObservedModule& probe = probes_[i];
        probe.Forget();
        probe.parent = &master;
        probe.channel = targets[i].channel;
        probe.id = targets[i].id;
        probe.status = CM_STATUS_NONE;  // until its piece says otherwise
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t unused = 0;
        // Queued one by one; the last record sends them all in one request.
        probes_[i].Command(CM_CMD_GET_ID, nullptr, 0, &unused, protocol::ReplyOf(CM_CMD_GET_ID), i + 1 == count ? 1 : 0);
    }
    ++totals_->exchanges;
    bool wrong = false, echo = false;
    judgement::Evidence evidence[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
        // A queued record's command returned before its exchange: what it
        // came to is the status its piece left, as a sent one's result is.
        evidence[i] = judgement::EvidenceOf(probes_[i].status == CM_STATUS_OK ? 1 : 0, probes_[i], master, counter_);
        // An address repeated anywhere in the reply shows the habit for every record of it.
        judgement::Learn(evidence[i], habits_);
    }
    for (std::size_t i = 0; i < count; ++i) {
        answers_[i] = judgement::Judge(evidence[i], habits_);
        wrong = wrong || ExchangeWentWrong(answers_[i]);
        echo = echo || answers_[i].reason == judgement::Reason::EchoOfRequest;
    }
    // The echo is longer than the reply asked for: its rest may still come.
    if (echo) master.DropInputBeforeNextExchange();
    return wrong ? BatchOutcome::Failed : BatchOutcome::Judged;
}

bool BusScan::MasterAnswers(KT47& master) {
    ++totals_->masterChecks;
    const std::uint32_t timeout = fixedTimeoutMs_ != 0 ? fixedTimeoutMs_ : ReadTimeoutFor(1, master.latencyMs);
    if (master.timeoutMs != timeout) master.SetTimeouts(timeout);
    return master.Answers() == 1;
}

void BusScan::StopAsSilent(const KT47& master) {
    const std::string cause = master.errorText[0] != '\0' ? ErrorLine(master.errorText) : "no reply";
    std::snprintf(errorText, sizeof errorText, "the master stopped answering (%.200s)", cause.c_str());
    masterSilent = true;
}

bool BusScan::AskSingle(KT47& master, const Target& target, ScanObserver& observer) {
    using judgement::AnswerKind;
    using judgement::Reason;
    if (!SetTimeoutFor(master, 1)) return false;
    judgement::IdQuestion& question = *question_;
    const judgement::Answer answer = question.Ask(target.channel, target.id);
    totals_->exchanges += question.Exchanges();
    totals_->masterChecks += question.AskedTheMaster() ? 1 : 0;
    if (question.MasterSilent()) {
        StopAsSilent(master);
        return false;
    }
    if (answer.kind == AnswerKind::Nobody && answer.reason == Reason::SilenceIsNobody) {
        // Absent only for as long as the master does not show that it gives
        // missing children empty pieces: told at the end.
        silenceMeansAbsent_ = true;
        anyAbsentFromSilence_ = true;
        absentFromSilence_.set(IndexOf(target));
        return true;
    }
    if (answer.kind == AnswerKind::LinkFailed && answer.reason != Reason::ShortReply &&
        answer.reason != Reason::Silence) {
        // The driver failed twice: nothing is known of this ID, and a verdict
        // would be a guess.
        std::snprintf(errorText, sizeof errorText, "the link failed asking %u/%u (%.200s)",
                      static_cast<unsigned>(target.channel), static_cast<unsigned>(target.id),
                      question.Message().c_str());
        return false;
    }
    // Twice silence from a master that gives empty pieces and still answers,
    // or bytes of a failed exchange: something is there, damaged.
    Report(VerdictOf(target, answer), observer);
    return true;
}

bool BusScan::Ask(KT47& master, const Target* targets, std::size_t count, ScanObserver& observer) {
    if (count == 1) return AskSingle(master, targets[0], observer);
    const BatchOutcome outcome = Exchange(master, targets, count);
    if (outcome == BatchOutcome::Stopped) return false;
    if (outcome == BatchOutcome::Judged) {
        for (std::size_t i = 0; i < count; ++i) Report(VerdictOf(targets[i], answers_[i]), observer);
        return true;
    }
    // A master known to leave a request with any missing child unanswered
    // fails every batch with a gap: its records go one by one. Otherwise the
    // halves are asked, so that one failed exchange costs two more.
    if (silenceMeansAbsent_ && !habits_.givesEmptyPieces) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!AskSingle(master, targets[i], observer)) return false;
        }
        return true;
    }
    const std::size_t half = count / 2;
    return Ask(master, targets, half, observer) && Ask(master, targets + half, count - half, observer);
}

bool BusScan::Run(KT47& master, const Target* targets, std::size_t count, int batch, std::uint32_t readTimeoutMs,
                  ScanObserver& observer, ScanTotals* totals) {
    errorText[0] = '\0';
    masterSilent = false;
    ScanTotals uncounted;
    totals_ = totals != nullptr ? totals : &uncounted;
    *totals_ = ScanTotals{};
    totals_->asked = count;
    fixedTimeoutMs_ = readTimeoutMs;
    habits_ = judgement::MasterHabits{};
    silenceMeansAbsent_ = anyAbsentFromSilence_ = false;
    absentFromSilence_.reset();
    if (batch < 1) batch = 1;
    if (batch > kMaxBatch) batch = kMaxBatch;
    if (master.handle == nullptr) {
        std::snprintf(errorText, sizeof errorText, "the master is not open");
        return false;
    }

    LinkObserver* const before = master.Observer();
    counter_.forward = before;
    counter_.Clear();
    master.SetObserver(&counter_);
    judgement::IdQuestion question(master, habits_);
    question.CheckTheMasterAtTheEnd(true);
    question_ = &question;
    const std::uint32_t originalTimeout = master.timeoutMs;
    bool ok = true;
    for (std::size_t at = 0; ok && at < count; at += static_cast<std::size_t>(batch)) {
        const std::size_t n = count - at < static_cast<std::size_t>(batch) ? count - at : static_cast<std::size_t>(batch);
        ok = Ask(master, targets + at, n, observer);
    }
    if (ok && anyAbsentFromSilence_) {
        // Silence was read as absence. A master that has since given a
        // missing child an empty piece never means "nobody" by silence: those
        // IDs are asked again, now by that rule. Otherwise the master must
        // still answer at the end for the silence to have meant absence.
        const bool askAgain = habits_.givesEmptyPieces;
        for (std::size_t i = 0; ok && i < count; ++i) {
            if (!absentFromSilence_.test(IndexOf(targets[i]))) continue;
            absentFromSilence_.reset(IndexOf(targets[i]));
            if (askAgain) {
                ok = AskSingle(master, targets[i], observer);
            } else {
                Report(ProbeResult{targets[i], Verdict::Absent, 0, 0, judgement::Reason::EmptyPiece}, observer);
            }
        }
        if (ok && !askAgain && !MasterAnswers(master)) {
            std::snprintf(errorText, sizeof errorText, "the master stopped answering during the scan");
            masterSilent = true;
            ok = false;
        }
    }
    question_ = nullptr;
    if (master.timeoutMs != originalTimeout) master.SetTimeouts(originalTimeout);
    master.SetObserver(before);
    return ok;
}

}  // namespace bus
