// A scan of the bus over the scripted master, each exchange answered with
// bytes the input chooses once the request is on the wire. Input: the scan's
// setup, then one answer per exchange until the input ends (after which every
// read fails, so that the scan ends).
//
//   setup:  channel, a second channel (used when it differs), first ID, the
//           number of IDs less one (the range stops at 255), the batch (any
//           byte: the scan takes 1 to 31), a fixed read timeout (0: per
//           exchange)
//   relay answer: a mode byte
//     mode & 3 == 0: raw bytes: a read (flag byte, most bytes that arrive
//                    LE16, that many bytes; FuzzInput::NextRead)
//     otherwise one kind byte per record, then the master's status byte
//     (0x64 when mode bit 2 is set), a cut (mode bit 3: a byte, the most
//     bytes that arrive) and a failed read (mode bits 4-6 all set):
//       kind & 7: 0 a good GET_ID piece with the ID asked (255: the next
//                 byte), 1 a good piece with the next byte as ID, 2 an empty
//                 piece, 3 a false sum, 4 status and sum alone (the next
//                 byte), 5 a piece of (next byte % 8) bytes from the input,
//                 6 a good sum over the next byte as status, 7 no more records
//       kind bit 3: the record header is 00 00, not the address; bit 4: the
//                 next byte stands for the ID in it
//   the master's own GET_ID: a byte: 0 its ID and 0x64, 1 nothing, 2 one
//           byte, 3 a read as in raw mode
//
// What callers judge: the verdict Present for a target only when a record
// for it, in a reply the master's exchange takes, carried a whole, good
// GET_ID piece (ID, 0x64, their sum) with the ID asked (for ID 255 any ID,
// which the result then reports); Refused only for a piece with a true sum
// and a status byte other than 0x64. Every target is reported once when the
// scan completes, at most once when it stopped; no other address is ever
// reported. Every request is GET_ID records for targets, at most the batch
// and 31 of them, each target once. The pieces are walked here from the bytes
// that arrived, without the library's walk.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

namespace {

using oracle::Bytes;
using oracle::Require;
using Address = std::pair<std::uint8_t, std::uint8_t>;  // channel, ID

constexpr std::uint8_t kGetId = CM_CMD_GET_ID;
constexpr std::uint16_t kPieceLength = 3;  // ID, status, sum

Bytes GoodPiece(std::uint8_t id, std::uint8_t status) {
    return {id, status, static_cast<std::uint8_t>(id + status)};
}

void AppendReplyRecord(Bytes& reply, std::uint8_t channel, std::uint8_t id, const Bytes& piece) {
    reply.push_back(channel);
    reply.push_back(id);
    reply.push_back(static_cast<std::uint8_t>(piece.size() & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(piece.size() >> 8));
    reply.insert(reply.end(), piece.begin(), piece.end());
}

// Answers each exchange as the input says, and notes what every reply that
// arrived gave each record, for the oracle.
class ScriptedBus : public LinkObserver {
public:
    ScriptedBus(FuzzInput& input, const std::set<Address>& targets, int batch)
        : input_(input), targets_(targets), batch_(batch) {}

    void OnLinkEvent(const LinkEvent& event) override {
        if (event.kind == LinkEvent::Kind::Write && event.status == FT_OK) OnWrite(event.bytes, event.count);
        if (event.kind == LinkEvent::Kind::Read) OnRead(event);
    }

    // The IDs that good GET_ID pieces for an address reported, and whether
    // a piece for it refused.
    std::map<Address, std::set<std::uint8_t>> goodPieces;
    std::set<Address> refusals;

private:
    void OnWrite(const std::uint8_t* bytes, std::uint32_t count) {
        pending_.clear();
        relayPending_ = false;
        Require(count >= 1, "an empty write");
        if (bytes[0] != oracle::kRelay) {
            Require(count == 1 && bytes[0] == kGetId, "the scan wrote a direct frame other than the master's GET_ID");
            AnswerMaster();
            return;
        }
        Require(count >= 2, "a relay request without its record count");
        const std::size_t records = bytes[1];
        Require(records >= 1 && records <= static_cast<std::size_t>(batch_) && records <= bus::BusScan::kMaxBatch,
                "a relay request with more records than the batch");
        Require(count == 2 + 8 * records, "a relay request that is not GET_ID records alone");
        std::set<Address> seen;
        for (std::size_t r = 0; r < records; ++r) {
            const std::uint8_t* record = bytes + 2 + 8 * r;
            const Address address{record[0], record[1]};
            Require(targets_.count(address) == 1, "a record for an address that was not asked");
            Require(seen.insert(address).second, "one request asks an address twice");
            Require(record[2] == 2 && record[3] == 0 && record[4] == kPieceLength && record[5] == 0 &&
                        record[6] == kGetId && record[7] == kGetId,
                    "a record that is not a GET_ID with its checksum and reply length");
            pending_.push_back(address);
        }
        relayPending_ = true;
        AnswerRelay();
    }

    void AnswerMaster() {
        scripted_d2xx::ReadScript read;
        read.count = 2;
        switch (input_.Byte() % 4) {
            case 0: read.bytes = {1, CM_STATUS_OK}; break;
            case 1: break;
            case 2: read.bytes = {input_.Byte()}; break;
            default: read = input_.NextRead(false); break;
        }
        scripted_d2xx::Reads() = {read};
    }

    void AnswerRelay() {
        const std::uint8_t mode = input_.Byte();
        if ((mode & 3) == 0) {
            scripted_d2xx::Reads() = {input_.NextRead(false)};
            return;
        }
        Bytes reply;
        for (const Address& address : pending_) {
            const std::uint8_t kind = input_.Byte();
            if ((kind & 7) == 7) break;
            std::uint8_t headerId = (kind & 0x08) != 0 ? 0 : address.second;
            const std::uint8_t headerChannel = (kind & 0x08) != 0 ? 0 : address.first;
            if ((kind & 0x10) != 0) headerId = input_.Byte();
            Bytes piece;
            switch (kind & 7) {
                case 0:
                    piece = GoodPiece(address.second == CM_MASTER_ID ? input_.Byte() : address.second, CM_STATUS_OK);
                    break;
                case 1: piece = GoodPiece(input_.Byte(), CM_STATUS_OK); break;
                case 2: break;
                case 3:
                    piece = GoodPiece(address.second, CM_STATUS_OK);
                    piece[2] = static_cast<std::uint8_t>(piece[2] + 1 + input_.Byte() % 255);
                    break;
                case 4: {
                    const std::uint8_t status = input_.Byte();
                    piece = {status, status};
                    break;
                }
                case 5: piece = input_.Bytes(input_.Byte() % 8); break;
                default: piece = GoodPiece(address.second, input_.Byte()); break;
            }
            AppendReplyRecord(reply, headerChannel, headerId, piece);
        }
        reply.push_back((mode & 0x04) != 0 ? CM_STATUS_OK : input_.Byte());
        scripted_d2xx::ReadScript read;
        read.bytes = reply;
        read.count = (mode & 0x08) != 0 ? input_.Byte() : static_cast<std::uint32_t>(reply.size());
        read.status = ((mode >> 4) & 7) == 7 ? 4u : 0u;
        scripted_d2xx::Reads() = {read};
    }

    // What the master's exchange takes of the bytes that arrived (a whole
    // reply whatever its last byte; a short one only when it ends in 0x64),
    // walked record by record.
    void OnRead(const LinkEvent& event) {
        if (!relayPending_) return;
        relayPending_ = false;
        const std::size_t required = 1 + (4 + kPieceLength) * pending_.size();
        Require(event.asked == required, "a relay read that asks for another length than its records' replies");
        const std::size_t arrived = event.status == FT_OK ? event.count : 0;
        const bool accepted = arrived == required || (arrived > 0 && event.bytes[arrived - 1] == CM_STATUS_OK);
        if (!accepted) return;
        const std::vector<std::optional<Bytes>> pieces =
            oracle::WalkRelayReply(event.bytes, arrived - 1, pending_.size());
        for (std::size_t r = 0; r < pending_.size(); ++r) {
            if (!pieces[r]) continue;
            const Bytes& piece = *pieces[r];
            const bool sumHolds = piece.size() >= 2 && oracle::Sum8(piece.data(), piece.size() - 1) == piece.back();
            if (piece.size() == kPieceLength && sumHolds && piece[1] == CM_STATUS_OK) {
                goodPieces[pending_[r]].insert(piece[0]);
            }
            if ((piece.size() == 2 || piece.size() == kPieceLength) && sumHolds && piece[piece.size() - 2] != CM_STATUS_OK) {
                refusals.insert(pending_[r]);
            }
        }
    }

    FuzzInput& input_;
    const std::set<Address>& targets_;
    int batch_;
    std::vector<Address> pending_;  // the records of the request on the wire
    bool relayPending_ = false;
};

class Verdicts : public bus::ScanObserver {
public:
    explicit Verdicts(const ScriptedBus& bus) : bus_(bus) {}

    void OnResult(const bus::ProbeResult& result) override {
        const Address address{result.target.channel, result.target.id};
        ++told[address];
        if (result.verdict == bus::Verdict::Present) {
            const auto good = bus_.goodPieces.find(address);
            Require(good != bus_.goodPieces.end(), "present without a good GET_ID piece for it");
            Require(good->second.count(result.moduleId) == 1, "present with an ID that no good piece for it reported");
            Require(address.second == CM_MASTER_ID || result.moduleId == address.second,
                    "present with another ID than the one asked");
            Require(result.status == CM_STATUS_OK, "present with a status other than 0x64");
        }
        if (result.verdict == bus::Verdict::Refused) {
            Require(bus_.refusals.count(address) == 1, "refused without a piece for it whose true sum covers a refusal");
        }
    }

    std::map<Address, int> told;

private:
    const ScriptedBus& bus_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scripted_d2xx::Reset();
    FuzzInput input(data, size);
    const std::uint8_t channel = input.Byte();
    const std::uint8_t secondChannel = input.Byte();
    const unsigned firstId = input.Byte();
    const unsigned ids = input.Byte() + 1u;
    const int batch = input.Byte();
    const std::uint32_t fixedTimeout = input.Byte();

    std::vector<std::uint8_t> channels{channel};
    if (secondChannel != channel) channels.push_back(secondChannel);
    std::vector<bus::Target> targets;
    for (const std::uint8_t c : channels) {
        for (unsigned id = firstId; id < firstId + ids && id <= 255; ++id) {
            targets.push_back({c, static_cast<std::uint8_t>(id)});
        }
    }
    std::set<Address> asked;
    for (const bus::Target& t : targets) asked.insert({t.channel, t.id});
    const int effectiveBatch = std::min(std::max(batch, 1), bus::BusScan::kMaxBatch);

    KT47 master;
    Require(master.Open(CM_MASTER_ID) == 1, "the scripted master does not open");
    const std::uint32_t timeout = master.timeoutMs;
    ScriptedBus scriptedBus(input, asked, effectiveBatch);
    master.SetObserver(&scriptedBus);
    Verdicts verdicts(scriptedBus);
    bus::ScanTotals totals;
    bus::BusScan scan;
    const bool completed = scan.Run(master, targets.data(), targets.size(), batch, fixedTimeout, verdicts, &totals);

    for (const auto& [address, times] : verdicts.told) {
        Require(asked.count(address) == 1, "a verdict for an address that was not asked");
        Require(times == 1, "a target reported more than once");
    }
    if (completed) Require(verdicts.told.size() == asked.size(), "a completed scan left a target unreported");
    Require(totals.asked == targets.size(), "the totals ask another number of targets");
    Require(master.Observer() == &scriptedBus, "the scan did not give the observer back");
    Require(master.timeoutMs == timeout, "the scan did not set the master's timeouts back");
    master.SetObserver(nullptr);  // the master's Close outlives it
    scripted_d2xx::Reads().clear();
    return 0;
}
