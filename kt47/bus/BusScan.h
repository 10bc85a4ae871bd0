// A scan of the bus: for every (channel, ID) asked, what answers there, in as
// few USB exchanges as the relay allows. Up to 31 GET_ID records travel in
// one relay request; a batch whose exchange fails or comes back short is
// split and its halves asked again, down to single records, so that the
// verdicts are the same whether the master gives a missing child an empty
// piece or leaves the whole request unanswered. Each record is judged by the
// one judgement (kt47/judgement); a single record by its one rule for
// silence. Allocates nothing per probe.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kt47/judgement/IdQuestion.h"
#include "kt47/judgement/Judgement.h"
#include "kt47/master/KT47.h"
#include "kt47/master/LinkWatch.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/module/ControlModule.h"

namespace bus {

enum class Verdict {
    Absent,   // no piece, or an empty one
    Present,  // a whole piece with a good checksum, status 0x64 and the ID asked
    Garbled,  // a bad checksum, a wrong length or another ID: two modules on one ID, an echo, a damaged line
    Refused,  // a good checksum and a status other than 0x64, in a whole piece or in status and checksum alone
};

// "absent", "present", "garbled", "refused".
const char* NameOf(Verdict verdict);
// The verdict of that name; false for a name that is none of them.
bool VerdictNamed(const std::string& name, Verdict* verdict);

struct Target {
    std::uint8_t channel;
    std::uint8_t id;
};

struct ProbeResult {
    Target target;
    Verdict verdict;
    std::uint8_t status;    // the piece's status byte (0 for none)
    std::uint8_t moduleId;  // the ID it reported (for ID 255: the attached child's own)
    // Why, in more detail: for a garbled verdict, what was wrong with it.
    judgement::Reason reason = judgement::Reason::Answered;
};

class ScanObserver {
public:
    // Every target's verdict, absent ones included, in no fixed order.
    virtual void OnResult(const ProbeResult& result) = 0;

protected:
    ~ScanObserver() = default;
};

struct ScanTotals {
    std::size_t asked = 0;
    std::size_t present = 0;
    std::size_t garbled = 0;
    std::size_t refused = 0;
    std::size_t echoed = 0;         // of the garbled: the request given back in place of a reply
    std::size_t exchanges = 0;      // relay exchanges
    std::size_t masterChecks = 0;   // direct GET_IDs to the master
};

class BusScan {
public:
    static constexpr int kMaxBatch = 31;

    BusScan() = default;
    BusScan(const BusScan&) = delete;
    BusScan& operator=(const BusScan&) = delete;

    // Asks every target, at most batch records per exchange, on an open
    // master. readTimeoutMs 0: each exchange's timeout follows from its
    // number of records (ReadTimeoutFor); else that one for all. The master's
    // timeouts are set back afterwards. Returns false when the master stopped
    // answering altogether (or its timeouts could not be set): errorText then
    // says why and the verdicts told so far stand for what was seen. totals,
    // when not null, counts what the scan found and cost.
    bool Run(KT47& master, const Target* targets, std::size_t count, int batch, std::uint32_t readTimeoutMs,
             ScanObserver& observer, ScanTotals* totals);

    // The read timeout for an exchange of this many records: 10 ms, the USB
    // latency twice, and 1 ms per record. A reply is read by the bytes that
    // must come, so a reply with an empty piece does not wait for it: this
    // timeout is what an exchange costs that the master leaves unanswered.
    static std::uint32_t ReadTimeoutFor(int records, std::uint8_t latencyMs);

    char errorText[256] = {};
    // Run returned false because the master itself stopped answering (its own
    // GET_ID went unanswered), not for a driver's refusal.
    bool masterSilent = false;

private:
    enum class BatchOutcome { Judged, Failed, Stopped };

    // One exchange of count records; Judged: each record's answer stands in answers_.
    BatchOutcome Exchange(KT47& master, const Target* targets, std::size_t count);
    bool Ask(KT47& master, const Target* targets, std::size_t count, ScanObserver& observer);
    // One record, asked by the one rule for silence (judgement::IdQuestion).
    bool AskSingle(KT47& master, const Target& target, ScanObserver& observer);
    bool SetTimeoutFor(KT47& master, int records);
    bool MasterAnswers(KT47& master);
    // errorText: the master stopped answering, and why (its own GET_ID's failure).
    void StopAsSilent(const KT47& master);
    void Report(const ProbeResult& result, ScanObserver& observer);
    static std::size_t IndexOf(const Target& target) { return static_cast<std::size_t>(target.channel) << 8 | target.id; }

    ObservedModule probes_[kMaxBatch];
    judgement::Answer answers_[kMaxBatch];
    judgement::MasterHabits habits_;
    judgement::IdQuestion* question_ = nullptr;  // the scan's own, for the length of Run
    LinkWatch counter_;  // passes events on to the observer set before the scan (a trace, say)
    ScanTotals* totals_ = nullptr;
    std::uint32_t fixedTimeoutMs_ = 0;
    // Twice silence where the master still answered: this master leaves a
    // request with a missing child unanswered (so far as it has shown).
    bool silenceMeansAbsent_ = false;
    // Targets judged absent from silence alone: told only at the end, once
    // the master has not shown that it gives missing children empty pieces;
    // if it has, they are asked again.
    std::bitset<256 * 256> absentFromSilence_;
    bool anyAbsentFromSilence_ = false;
};

}  // namespace bus
