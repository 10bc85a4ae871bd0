#include "kt47/bus/BusScan.h"

#include <cstdio>
#include <cstring>

#include "kt47/master/LinkObserver.h"
#include "kt47/module/Checksum.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/ErrorText.h"
#include "kt47/module/Protocol.h"

namespace bus {

namespace {

constexpr std::uint16_t kPieceLength =
    protocol::ReplyOf(CM_CMD_GET_ID) + protocol::kStatusLength + protocol::kChecksumLength;

}  // namespace

const char* NameOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::Present: return "present";
        case Verdict::Garbled: return "garbled";
        case Verdict::Refused: return "refused";
        default: return "absent";
    }
}

std::uint32_t BusScan::ReadTimeoutFor(int records, std::uint8_t latencyMs) {
    const std::uint32_t latency = latencyMs < 1 ? 1 : latencyMs;
    return 10 + 2 * latency + static_cast<std::uint32_t>(records < 1 ? 1 : records);
}

void BusScan::Probe::Prepare(KT47* link, const Target& asked) {
    Forget();
    parent = link;
    channel = asked.channel;
    id = asked.id;
    target = asked;
}

Verdict BusScan::Probe::Judge(std::uint8_t* status, std::uint8_t* moduleId) const {
    *status = 0;
    *moduleId = 0;
    if (!GotPiece() || pieceLength == 0) return Verdict::Absent;
    if (pieceLength == kPieceLength) {
        if (!checksum::Verify(pieceBytes, kPieceLength - 1)) return Verdict::Garbled;
        *status = pieceBytes[1];
        *moduleId = pieceBytes[0];
        if (pieceBytes[1] != CM_STATUS_OK) return Verdict::Refused;
        return target.id == CM_MASTER_ID || pieceBytes[0] == target.id ? Verdict::Present : Verdict::Garbled;
    }
    if (pieceLength == protocol::kStatusLength + protocol::kChecksumLength) {
        // Status and checksum alone: a refusal, when the checksum holds.
        *status = pieceBytes[0];
        if (checksum::Verify(pieceBytes, 1) && pieceBytes[0] != CM_STATUS_OK) return Verdict::Refused;
    }
    return Verdict::Garbled;
}

void BusScan::Report(const ProbeResult& result, ScanObserver& observer) {
    switch (result.verdict) {
        // ID 255 is the one attached child, not a module of its own.
        case Verdict::Present: totals_->present += result.target.id != CM_MASTER_ID ? 1 : 0; break;
        case Verdict::Garbled: ++totals_->garbled; break;
        case Verdict::Refused: ++totals_->refused; break;
        default: break;
    }
    observer.OnResult(result);
}

BusScan::BatchOutcome BusScan::Exchange(KT47& master, const Target* targets, std::size_t count, bool* echo) {
    *echo = false;
    const std::uint32_t timeout =
        fixedTimeoutMs_ != 0 ? fixedTimeoutMs_ : ReadTimeoutFor(static_cast<int>(count), master.latencyMs);
    if (master.timeoutMs != timeout && !master.SetTimeouts(timeout)) {
        std::snprintf(errorText, sizeof errorText, "the driver refused a read timeout of %u ms",
                      static_cast<unsigned>(timeout));
        return BatchOutcome::Stopped;
    }
    counter_.Clear();
    for (std::size_t i = 0; i < count; ++i) {
        Probe& probe = probes_[i];
        probe.Prepare(&master, targets[i]);
        std::uint8_t unused = 0;
        // Queued one by one; the last record sends them all in one request.
        probe.Command(CM_CMD_GET_ID, nullptr, 0, &unused, protocol::ReplyOf(CM_CMD_GET_ID), i + 1 == count ? 1 : 0);
    }
    ++totals_->exchanges;

    bool whole = true;
    std::size_t echoed = 0, answered = 0, echoedNonZero = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Probe& probe = probes_[i];
        whole = whole && probe.GotPiece();
        answered += probe.GotPiece() ? 1 : 0;
        echoed += probe.addressEchoed ? 1 : 0;
        // A master that writes zeros there matches 0/0 by chance: only another
        // address shows that it repeats addresses.
        echoedNonZero += probe.RepeatsItsAddress() ? 1 : 0;
    }
    // The line gave the request back in place of the reply.
    if (master.receivedLength > 0 && std::memcmp(master.rxBuffer, master.txBuffer, master.receivedLength) == 0) {
        *echo = true;
        master.DropInputBeforeNextExchange();  // the echo is longer than the reply asked for
        return BatchOutcome::Judged;
    }
    // Records whose stated lengths do not add up to what arrived: no piece of
    // the reply is what it claims.
    if (!whole || !master.replyAccountedFor) return BatchOutcome::Failed;
    // A master that echoes each record's address in its reply shows a
    // request that reached it damaged: a record answered for another address.
    if (echoedNonZero > 0) seenAddressEcho_ = true;
    if (seenAddressEcho_ && echoed != answered) return BatchOutcome::Failed;
    for (std::size_t i = 0; i < count; ++i) {
        const Probe& probe = probes_[i];
        // A module saying that the frame it got failed its checksum: the
        // request was damaged on its way.
        if (probe.pieceLength == 2 && probe.pieceBytes[0] == CM_STATUS_BAD_CHECKSUM &&
            probe.pieceBytes[1] == CM_STATUS_BAD_CHECKSUM) {
            return BatchOutcome::Failed;
        }
        // A master that gives a missing child an empty piece: silence from it
        // is never "nobody there".
        if (probe.GotPiece() && probe.pieceLength == 0) seenEmptyPiece_ = true;
    }
    return BatchOutcome::Judged;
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
}

bool BusScan::Ask(KT47& master, const Target* targets, std::size_t count, ScanObserver& observer, bool retried) {
    bool echo = false;
    const BatchOutcome outcome = Exchange(master, targets, count, &echo);
    if (outcome == BatchOutcome::Stopped) return false;
    if (outcome == BatchOutcome::Judged) {
        for (std::size_t i = 0; i < count; ++i) {
            ProbeResult result{targets[i], Verdict::Garbled, 0, 0};
            if (!echo) result.verdict = probes_[i].Judge(&result.status, &result.moduleId);
            Report(result, observer);
        }
        return true;
    }
    if (count > 1) {
        // A master known to leave a request with any missing child unanswered
        // fails every batch with a gap: its records go one by one. Otherwise
        // the halves are asked, so that one failed exchange costs two more.
        if (silenceMeansAbsent_) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!Ask(master, targets + i, 1, observer)) return false;
            }
            return true;
        }
        const std::size_t half = count / 2;
        return Ask(master, targets, half, observer) && Ask(master, targets + half, count - half, observer);
    }
    // One record, and still no whole answer. A driver that refused a call or
    // a write cut short says nothing of the module, nor does silence from a
    // master that answers missing children with empty pieces: ask once more.
    const bool silent = !probes_[0].GotPiece() && counter_.lastRead == 0;
    if (!retried && (counter_.driverFailed || (silent && seenEmptyPiece_))) {
        return Ask(master, targets, 1, observer, true);
    }
    if (silent && seenEmptyPiece_) {
        // Twice nothing where an empty piece was due: garbled, unless the
        // master itself has stopped answering, which ends the scan.
        if (!MasterAnswers(master)) {
            StopAsSilent(master);
            return false;
        }
        Report(ProbeResult{targets[0], Verdict::Garbled, 0, 0}, observer);
        return true;
    }
    ProbeResult result{targets[0], Verdict::Garbled, 0, 0};
    if (probes_[0].GotPiece() || counter_.lastRead > 0) {
        Report(result, observer);  // something answered, damaged
        return true;
    }
    // Nothing came back at all: a master that leaves a request with a missing
    // child unanswered, or one that no longer answers. Its own GET_ID tells.
    if (!silenceMeansAbsent_) {
        if (!MasterAnswers(master)) {
            StopAsSilent(master);
            return false;
        }
        silenceMeansAbsent_ = true;
    }
    silenceConcluded_ = true;
    result.verdict = Verdict::Absent;
    Report(result, observer);
    return true;
}

bool BusScan::Run(KT47& master, const Target* targets, std::size_t count, int batch, std::uint32_t readTimeoutMs,
                  ScanObserver& observer, ScanTotals* totals) {
    errorText[0] = '\0';
    ScanTotals uncounted;
    totals_ = totals != nullptr ? totals : &uncounted;
    *totals_ = ScanTotals{};
    totals_->asked = count;
    fixedTimeoutMs_ = readTimeoutMs;
    seenAddressEcho_ = silenceMeansAbsent_ = silenceConcluded_ = seenEmptyPiece_ = false;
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
    const std::uint32_t originalTimeout = master.timeoutMs;
    bool ok = true;
    for (std::size_t at = 0; ok && at < count; at += static_cast<std::size_t>(batch)) {
        const std::size_t n = count - at < static_cast<std::size_t>(batch) ? count - at : static_cast<std::size_t>(batch);
        ok = Ask(master, targets + at, n, observer);
    }
    // Silence was read as absence: the master must still answer at the end.
    if (ok && silenceConcluded_ && !MasterAnswers(master)) {
        std::snprintf(errorText, sizeof errorText, "the master stopped answering during the scan");
        ok = false;
    }
    if (master.timeoutMs != originalTimeout) master.SetTimeouts(originalTimeout);
    master.SetObserver(before);
    return ok;
}

}  // namespace bus
