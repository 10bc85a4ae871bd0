// Sequences of exchanges on one master: child commands that queue or send,
// direct commands, modules made and destroyed between them, Close and Open,
// each exchange answered with any bytes. Input: operations until the input
// ends, each an operation byte and its fields:
//
//   op & 7      0-2 child command, 3 direct command, 4 make a module,
//               5 destroy a module, 6 Close, 7 Open (ID 255)
//   op >> 3 & 3 the module slot (0 to 3)
//   op >> 5 & 1 child command: send now; make: no checksum
//   child command: code, payload length (% 72), reply length (% 64), and when
//     it sends, a read (flag byte, most bytes that arrive LE16, that many
//     bytes); a flag with bit 4 set makes the write fail
//   direct command: code, reply length (% 32), a read as above
//   make: channel, ID
//
// The queue is followed independently from the documented size limits, and
// after every operation the master must agree with it: a request on the wire
// carries exactly the queued records, each of a command issued since the
// previous write; after every exchange (failed or not), Close and Open the
// queue is empty; every child that had a record in it is judged by its status
// against the piece that the arrived bytes give it (none when the exchange
// failed or the queue was dropped). As callers do, the sequence keeps one
// command outstanding per module, and destroys a module only when no record
// of it is queued; the sanitizers catch the master touching it afterwards.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

namespace {

using oracle::Bytes;
using oracle::Require;

constexpr int kSlots = 4;
constexpr int kMaxOperations = 64;
constexpr std::size_t kRequestLimit = 256;  // relay request on the wire, code byte included
constexpr std::size_t kReplyLimit = 256;    // reply records and the master's status byte
constexpr std::size_t kModuleFrameLimit = 64;

struct Record {
    int slot;
    std::uint16_t expected;  // piece length R
    bool useChecksum;
    Bytes* target;  // exactly the reply data asked for
    Bytes bytes;    // the request record
};

// A module in a heap block of its own, so that the sanitizers see a use after
// its destruction.
struct HeldModule {
    ControlModule module;
};

struct Sequence {
    KT47 master;
    std::unique_ptr<HeldModule> slots[kSlots];
    std::deque<Bytes> targets;  // every reply target of the run, alive to its end
    std::vector<Record> queue;  // what the master must hold
    std::vector<Bytes> issuedSinceWrite;
    std::size_t writesSeen = 0;
    bool open = false;

    std::size_t RequestLength() const {  // relayLength: the count byte and the records
        std::size_t length = 1;
        for (const Record& r : queue) length += r.bytes.size();
        return length;
    }
    std::size_t ReplyLength() const {
        std::size_t length = 0;
        for (const Record& r : queue) length += 4 + r.expected;
        return length;
    }
    bool Queued(int slot) const {
        return std::any_of(queue.begin(), queue.end(), [slot](const Record& r) { return r.slot == slot; });
    }

    Bytes& NewTarget(std::size_t length) {
        targets.emplace_back(length, oracle::kTargetPoison);
        return targets.back();
    }

    // The write this operation made, if any: at most one, and none unless expected.
    const Bytes* NewWrite() {
        const std::vector<Bytes>& writes = scripted_d2xx::Writes();
        Require(writes.size() <= writesSeen + 1, "one operation wrote twice");
        if (writes.size() == writesSeen) return nullptr;
        ++writesSeen;
        return &writes.back();
    }

    void CheckRequestOnWire(const Bytes& written) {
        // Every record of it belongs to a command issued since the previous write.
        Require(written.size() >= 2 && written[0] == oracle::kRelay, "a relay exchange wrote no relay request");
        std::vector<Bytes> issued = issuedSinceWrite;
        std::size_t at = 2;
        for (int r = 0; r < written[1]; ++r) {
            Require(written.size() - at >= 6, "a relay request record is cut short");
            const std::size_t length = 6 + written[at + 2] + 256u * written[at + 3];
            Require(written.size() - at >= length, "a relay request record is cut short");
            const Bytes record(written.begin() + at, written.begin() + at + length);
            const auto found = std::find(issued.begin(), issued.end(), record);
            Require(found != issued.end(), "a request record went out that no command since the last write asked for");
            issued.erase(found);
            at += length;
        }
        issuedSinceWrite.clear();
        Bytes request{oracle::kRelay, static_cast<std::uint8_t>(queue.size())};
        for (const Record& r : queue) request.insert(request.end(), r.bytes.begin(), r.bytes.end());
        Require(written == request, "the relay request on the wire is not the queued records");
    }

    // The queue is over: every queued child is judged by the piece it gets.
    void EndQueue(const std::vector<std::optional<Bytes>>& pieces) {
        Require(master.pendingCount == 0 && master.relayLength == 0 && master.relayReplyLength == 0,
                "the master's queue is not empty after an exchange, Close or Open");
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const Record& r = queue[i];
            oracle::JudgeChild(slots[r.slot]->module.status, pieces[i], r.expected, r.useChecksum, r.target->data(),
                               r.target->size());
        }
        queue.clear();
    }
    void DropQueue() { EndQueue(std::vector<std::optional<Bytes>>(queue.size())); }

    void CheckQueueKept() {
        Require(master.pendingCount == queue.size(), "the master's queue is not the records queued");
        if (!queue.empty()) {
            Require(master.relayLength == static_cast<std::int32_t>(RequestLength()) &&
                        master.relayReplyLength == static_cast<std::int32_t>(ReplyLength()),
                    "the master's queue lengths are not those of the records queued");
        }
    }

    void ChildCommand(FuzzInput& input, int slot, bool sendNow) {
        if (!slots[slot]) Make(slot, 0, static_cast<std::uint8_t>(20 + slot), true);
        ControlModule& module = slots[slot]->module;
        const std::uint8_t code = input.Byte();
        Bytes payload(input.Byte() % 72);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(code + 37 * i);
        const std::uint16_t replyLength = input.Byte() % 64;
        std::optional<scripted_d2xx::ReadScript> read;
        bool writeFails = false;
        if (sendNow) {
            read = input.NextRead(false);
            writeFails = (input.Flag() & 1) != 0;
        }
        // A module has one command outstanding at a time (a new one takes
        // over the target and length that its queued record's piece is judged
        // by), so none is issued for a module whose record waits.
        if (Queued(slot)) return;
        const bool useChecksum = module.useChecksum != 0;
        const Bytes frame = oracle::ModuleFrame(code, payload, useChecksum);
        const std::uint16_t expected = static_cast<std::uint16_t>(replyLength + (useChecksum ? 2 : 1));
        Bytes record;
        oracle::AppendRecord(record, module.channel, module.id, frame, expected);
        Bytes& target = NewTarget(replyLength);

        if (read) scripted_d2xx::Reads() = {*read};
        if (writeFails) scripted_d2xx::WriteStatuses() = {4};
        const int result = module.Command(code, payload.empty() ? nullptr : payload.data(),
                                          static_cast<std::uint16_t>(payload.size()),
                                          target.empty() ? nullptr : target.data(), replyLength, sendNow ? 1 : 0);
        const bool writeTried = writeFails && scripted_d2xx::WriteStatuses().empty();  // the failing write was made
        scripted_d2xx::Reads().clear();
        scripted_d2xx::WriteStatuses().clear();
        const Bytes* written = NewWrite();
        issuedSinceWrite.push_back(record);

        const bool refused = frame.size() > kModuleFrameLimit ||
                             1 + RequestLength() + record.size() > kRequestLimit ||
                             ReplyLength() + 4 + expected + 1 > kReplyLimit;
        if (refused) {
            Require(result == 0, "a command whose record was refused succeeds");
            Require(written == nullptr, "a refused record was sent");
            for (std::uint8_t b : target) Require(b == oracle::kTargetPoison, "a refused command wrote its target");
            CheckQueueKept();
            return;
        }
        queue.push_back({slot, expected, useChecksum, &target, record});
        if (!sendNow) {
            Require(written == nullptr, "a queued record was sent at once");
            CheckQueueKept();
            return;
        }

        // The exchange.
        if (!open || writeFails) {
            Require(written == nullptr, "a relay request was written on a closed master or a failed write");
            Require(open == writeTried, "the relay write was not tried on an open master, or tried on a closed one");
            Require(result == 0, "a relay whose write could not go out succeeds");
            DropQueue();
            return;
        }
        Require(written != nullptr, "a relay exchange wrote nothing");
        CheckRequestOnWire(*written);
        const std::size_t required = ReplyLength() + 1;
        const std::size_t arrived = std::min<std::size_t>({read->count, read->bytes.size(), required});
        const bool accepted =
            read->status == 0 && (arrived == required || (arrived > 0 && read->bytes[arrived - 1] == oracle::kOk));
        if (!accepted) {
            Require(result == 0, "a failed relay exchange lets the sending command succeed");
            DropQueue();
            return;
        }
        EndQueue(oracle::WalkRelayReply(read->bytes.data(), arrived - 1, queue.size()));
        Require(result == (module.status == CM_STATUS_OK), "the sending child's result is not what its status says");
    }

    void DirectCommand(FuzzInput& input) {
        const std::uint8_t code = input.Byte();
        const std::uint16_t replyLength = input.Byte() % 32;
        const scripted_d2xx::ReadScript read = input.NextRead(false);
        const bool writeFails = (input.Flag() & 1) != 0;
        Bytes& target = NewTarget(replyLength);
        scripted_d2xx::Reads() = {read};
        if (writeFails) scripted_d2xx::WriteStatuses() = {4};
        const int result = master.Command(code, nullptr, 0, target.empty() ? nullptr : target.data(), replyLength, 1);
        scripted_d2xx::Reads().clear();
        scripted_d2xx::WriteStatuses().clear();
        const Bytes* written = NewWrite();

        const std::size_t required = replyLength + 1u;
        const std::size_t arrived = std::min<std::size_t>({read.count, read.bytes.size(), required});
        std::size_t copied = 0;
        bool succeeds = false;
        if (open && !writeFails && read.status == 0) {
            if (arrived == required) {
                succeeds = true;  // whatever its status byte
                copied = replyLength;
            } else if (code == CM_CMD_RELAY && arrived > 0 && read.bytes[arrived - 1] == oracle::kOk) {
                succeeds = true;  // a short relay reply carries its own lengths
                copied = arrived;
            }
        }
        if (open && !writeFails) {
            Require(written != nullptr && *written == Bytes{code}, "the direct frame on the wire is not the code");
        } else {
            Require(written == nullptr, "a direct frame was written on a closed master or a failed write");
        }
        Require(result == (succeeds ? 1 : 0), "the direct exchange's result breaks its length rules");
        if (open && !writeFails && read.status == 0 && !succeeds) {
            Require(master.status != oracle::kOk, "a failed direct exchange leaves 0x64 in status");
        }
        for (std::size_t i = 0; i < target.size(); ++i) {
            Require(target[i] == (i < copied ? read.bytes[i] : oracle::kTargetPoison),
                    "the direct exchange's target does not hold exactly the bytes it took");
        }
        CheckQueueKept();
    }

    void Make(int slot, std::uint8_t channel, std::uint8_t id, bool useChecksum) {
        slots[slot] = std::make_unique<HeldModule>();
        ControlModule& module = slots[slot]->module;
        module.parent = &master;
        module.channel = channel;
        module.id = id;
        module.useChecksum = useChecksum ? 1 : 0;
    }

    void Run(FuzzInput& input) {
        Require(master.Open(CM_MASTER_ID) == 1, "the scripted master does not open");
        open = true;
        Make(0, 0, 10, true);
        Make(1, 0, 11, true);
        for (int n = 0; n < kMaxOperations && !input.AtEnd(); ++n) {
            const std::uint8_t op = input.Byte();
            const int slot = (op >> 3) & 3;
            const bool bit = ((op >> 5) & 1) != 0;
            switch (op & 7) {
                case 0:
                case 1:
                case 2: ChildCommand(input, slot, bit); break;
                case 3: DirectCommand(input); break;
                case 4: {
                    const std::uint8_t channel = input.Byte();
                    const std::uint8_t id = input.Byte();
                    if (!Queued(slot)) Make(slot, channel, id, !bit);
                    break;
                }
                case 5:
                    if (!Queued(slot)) slots[slot].reset();
                    break;
                case 6:
                    master.Close();
                    open = false;
                    Require(NewWrite() == nullptr, "Close wrote");
                    DropQueue();
                    break;
                default:
                    open = master.Open(CM_MASTER_ID) == 1;
                    Require(open, "the scripted master does not open");
                    Require(NewWrite() == nullptr, "Open with ID 255 wrote");
                    DropQueue();
                    break;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scripted_d2xx::Reset();
    scripted_d2xx::RecordWrites(true);
    FuzzInput input(data, size);
    Sequence sequence;
    sequence.Run(input);
    return 0;
}
