// The simulated master's answer to any frame, with children behind it.
// Input: the number of children (% 4) and for each a channel (low bit), an ID
// and a flag byte (low bit: keeps its ID); a fault byte (bit 0: bad child
// checksums, bit 1: the status byte in the next byte, bit 2: silent on the
// exchange the next byte names (% 4 + 1), bit 3: answers cut after the next
// byte's count); then frames, each a length byte and that many bytes.
//
// Demanded: no frame is answered outside its bytes; an answer ends with a
// status byte; a relay answer carries one record per whole request record,
// each echoing its channel and ID and stating the length of the piece that
// follows it, every piece closed by its sum; a request cut short ends with
// the refusal.
#include <cstdlib>
#include <vector>

#include "kt47/module/Protocol.h"
#include "sim/MasterUnit.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

namespace {

using oracle::Bytes;
using oracle::Require;

constexpr std::uint8_t kRefused = 0x3F;

struct RequestRecord {
    std::uint8_t channel;
    std::uint8_t id;
};

// Whether two children may share an ID while a request runs: children that
// share an ID all answer, and their pieces collide (the sum broken on
// purpose). Two on one channel may come to share one through a SET_ID.
bool MayCollide(const std::vector<sim::ChildUnit>& children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
        for (std::size_t j = i + 1; j < children.size(); ++j) {
            if (children[i].channel == children[j].channel) return true;
        }
    }
    return false;
}

void CheckRelayAnswer(const Bytes& frame, const Bytes& answer, bool badChecksum, int forcedStatus, bool mayCollide) {
    // The whole records of the request, read here on their own.
    std::vector<RequestRecord> records;
    bool whole = frame.size() >= 2;
    if (whole) {
        std::size_t at = 2;
        for (int r = 0; r < frame[1]; ++r) {
            if (frame.size() - at < 6 || frame.size() - at - 6 < std::size_t(frame[at + 2] + 256u * frame[at + 3])) {
                whole = false;
                break;
            }
            records.push_back({frame[at], frame[at + 1]});
            at += 6 + frame[at + 2] + 256u * frame[at + 3];
        }
    }
    Require(!answer.empty(), "a relay request got no answer");
    const std::size_t end = answer.size() - 1;  // the master's status byte
    std::size_t at = 0;
    for (const RequestRecord& record : records) {
        Require(end - at >= 4, "a relay answer lacks a record");
        Require(answer[at] == record.channel && answer[at + 1] == record.id,
                "a relay answer record does not echo its channel and ID");
        const std::size_t p = answer[at + 2] + 256u * answer[at + 3];
        Require(end - at - 4 >= p, "a relay answer record states more bytes than follow it");
        if (p > 0) {
            Require(p >= 2, "a child piece lacks its status or sum");
            const std::uint8_t sum = oracle::Sum8(answer.data() + at + 4, p - 1);
            if (!badChecksum && !mayCollide) Require(answer[at + 4 + p - 1] == sum, "a child piece does not end in its sum");
        }
        at += 4 + p;
    }
    Require(at == end, "a relay answer holds more than its records and the status byte");
    const int status = forcedStatus >= 0 ? forcedStatus : (whole ? oracle::kOk : kRefused);
    Require(answer[end] == status, "a relay answer does not end with the status it owes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    sim::MasterUnit master;
    const int children = input.Byte() % 4;
    for (int i = 0; i < children; ++i) {
        sim::ChildUnit child;
        child.channel = input.Byte() & 1;
        child.id = input.Byte();
        child.keepsId = (input.Byte() & 1) != 0;
        master.children.push_back(child);
    }
    const std::uint8_t faults = input.Byte();
    const bool badChecksum = (faults & 1) != 0;
    int forcedStatus = -1;
    std::uint32_t silentOn = 0;
    std::size_t cutAfter = SIZE_MAX;
    if (badChecksum) master.faults.push_back({sim::FaultKind::BadChecksum});
    if (faults & 2) {
        forcedStatus = input.Byte();
        master.faults.push_back({sim::FaultKind::WrongStatus, static_cast<std::uint32_t>(forcedStatus)});
    }
    if (faults & 4) {
        silentOn = input.Byte() % 4 + 1;
        master.faults.push_back({sim::FaultKind::Silent, 0, silentOn});
    }
    if (faults & 8) {
        cutAfter = input.Byte();
        master.faults.push_back({sim::FaultKind::CutReply, static_cast<std::uint32_t>(cutAfter)});
    }

    for (std::uint32_t exchange = 1; exchange <= 32 && !input.AtEnd(); ++exchange) {
        const Bytes frame = input.Bytes(input.Byte());  // exactly its size: a read past it is caught
        const Bytes answer = master.Exchange(frame.empty() ? nullptr : frame.data(), frame.size(), exchange);
        if (exchange == silentOn) {
            Require(answer.empty(), "a silent master answered");
            continue;
        }
        if (answer.size() > cutAfter) oracle::Fail("an answer runs past its cut");
        if (cutAfter != SIZE_MAX) continue;  // a cut answer may end anywhere
        if (frame.empty()) {
            Require(answer.empty(), "an empty frame got an answer");
        } else if (frame[0] == CM_CMD_RELAY) {
            CheckRelayAnswer(frame, answer, badChecksum, forcedStatus, MayCollide(master.children));
        } else {
            Require(!answer.empty(), "a direct frame got no answer");
            const int status = answer.back();
            Require(forcedStatus >= 0 ? status == forcedStatus : (status == oracle::kOk || status == kRefused),
                    "a direct answer does not end with a status byte");
        }
    }
    return 0;
}
