/*
 * Renders one exchange with the master as text by walking its bytes with a cursor that is compared
 * with the remaining length before the bytes behind it are read. Both describe functions first
 * look at the request's code byte: a relay request leads to a walk over records or pieces,
 * anything else takes the short direct path. A relay reply is walked side by side with its
 * request, which supplies the record count, the addresses and the commands. All their text goes
 * through a Line, which cuts it at the caller's capacity, so the walks never check for output
 * space themselves.
 */
#include "kt47/module/FrameDecoder.h"

#include <cstdarg>
#include <cstdio>

#include "kt47/module/CommandTable.h"
#include "kt47/module/Protocol.h"
#include "kt47/module/Wire.h"

namespace decoder {

// Grows a string instead of filling a fixed buffer, so nothing is cut; a count of 0 gives an empty
// string.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

namespace {

// A line being written into a fixed buffer; what does not fit is dropped.
class Line {
public:
    Line(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
        // A capacity of 0 leaves no room even for the terminator, so the buffer is not touched at
        // all.
        if (capacity_ > 0) buffer_[0] = '\0';
    }

    void Add(const char* format, ...)
#if defined(__MINGW32__)
        // The C++ runtime's printf family there is the C99 one (%zu included).
        __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        // With one free byte or none, only the terminator fits. Returning here also keeps the
        // subtraction for room from wrapping at capacity 0.
        if (length_ + 1 >= capacity_) return;
        std::va_list args;
        va_start(args, format);
        const int wrote = std::vsnprintf(buffer_ + length_, capacity_ - length_, format, args);
        va_end(args);
        if (wrote < 0) return;
        const std::size_t room = capacity_ - length_ - 1;
        // vsnprintf returns the length the text would have had uncut, so the advance is capped at
        // what was stored. With capacity 8 and 5 characters in place, room is 2: a 4-character
        // text moves length_ to 7, where the terminator stands, and later calls add nothing.
        length_ += static_cast<std::size_t>(wrote) < room ? static_cast<std::size_t>(wrote) : room;
    }

    // Up to kMaxHexBytes bytes as hex pairs, each preceded by a space, and
    // the number left out beyond them.
    void AddHex(const std::uint8_t* bytes, std::size_t count) {
        constexpr std::size_t kMaxHexBytes = 16;
        for (std::size_t i = 0; i < count && i < kMaxHexBytes; ++i) Add(" %02X", bytes[i]);
        // 20 bytes come out as 16 pairs followed by " ...+4".
        if (count > kMaxHexBytes) Add(" ...+%zu", count - kMaxHexBytes);
    }

    std::size_t Length() const { return length_; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

std::uint8_t Sum(const std::uint8_t* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    // The cast keeps the sum modulo 256: 04 16 gives 1A, FF 02 gives 01.
    return static_cast<std::uint8_t>(sum);
}

// A module ID is shown in decimal, as the relay's addresses and the
// tools' own arguments are; other data in hex. SET_ID's one payload byte
// and GET_ID's one byte of reply data are IDs.
bool PayloadIsAnId(const protocol::CommandInfo* command, std::size_t payload) {
    // Testing the length as well sends a SET_ID payload of the wrong size to the hex form, and
    // lets the caller read the one byte without a further check.
    return command != nullptr && command->code == CM_CMD_SET_ID && payload == 1;
}
bool ReplyIsAnId(const protocol::CommandInfo* command, std::size_t data) {
    return command != nullptr && command->code == CM_CMD_GET_ID && data == 1;
}

// A command code and what follows it: "SET_ID 34", or what does not fit the
// table. withChecksum: the last byte is the frame's checksum.
void AddFrame(Line& line, const std::uint8_t* frame, std::size_t length, bool withChecksum) {
    // Must come first: the code byte is read, and its length subtracted from an unsigned length,
    // right after.
    if (length == 0) {
        line.Add("empty frame");
        return;
    }
    const protocol::CommandInfo* command = protocol::FindCommand(frame[0]);
    std::size_t payload = length - protocol::kCodeLength;
    // A lone code byte has no checksum to take off; the payload then stays 0 instead of wrapping.
    if (withChecksum) payload = payload > 0 ? payload - protocol::kChecksumLength : 0;
    if (command == nullptr) {
        line.Add("unknown code 0x%02X", frame[0]);
    } else {
        line.Add("%s", command->name);
    }
    if (PayloadIsAnId(command, payload)) {
        line.Add(" %u", frame[protocol::kCodeLength]);
    } else {
        line.AddHex(frame + protocol::kCodeLength, payload);
    }
    if (command != nullptr && command->payloadLength != protocol::kVariable &&
        payload != static_cast<std::size_t>(command->payloadLength)) {
        line.Add(" (%zu payload bytes, %d belong)", payload, command->payloadLength);
    }
    if (withChecksum) {
        // Without this branch a lone OPEN byte (code 0) would pass as sound, since the sum over
        // zero bytes is 0 and equals the byte itself.
        if (length < protocol::kCodeLength + protocol::kChecksumLength) {
            line.Add(" (no checksum)");
        } else if (Sum(frame, length - 1) != frame[length - 1]) {
            line.Add(" (checksum bad)");
        }
    }
}

bool IsRelay(const std::uint8_t* request, std::size_t length) { return length >= 1 && request[0] == CM_CMD_RELAY; }

}  // namespace

std::size_t DescribeRequest(const std::uint8_t* request, std::size_t length, char* buffer, std::size_t capacity) {
    Line line(buffer, capacity);
    if (!IsRelay(request, length)) {
        AddFrame(line, request, length, false);
        return line.Length();
    }
    constexpr std::size_t kFirstRecord = protocol::kCodeLength + protocol::kRelayCountLength;
    if (length < kFirstRecord) {
        line.Add("RELAY without a record count");
        return line.Length();
    }
    // The count is only what the request claims; the loop stops at the first record that runs past
    // the bytes given.
    const std::size_t records = request[protocol::kCodeLength];
    line.Add("RELAY %zu record%s:", records, records == 1 ? "" : "s");
    std::size_t at = kFirstRecord;
    for (std::size_t r = 0; r < records; ++r) {
        line.Add(r == 0 ? " " : "; ");
        // The cursor moves only after a check like this one, so it never passes length and the
        // unsigned difference cannot wrap.
        if (length - at < static_cast<std::size_t>(protocol::kRelayRecordHeader)) {
            line.Add("record %zu cut after %zu of %d header bytes", r + 1, length - at, protocol::kRelayRecordHeader);
            return line.Length();
        }
        const std::uint8_t* record = request + at;
        const std::size_t frameLength = wire::GetLe16(record + protocol::kRelayRecordFrameLengthOffset);
        const std::size_t pieceLength = wire::GetLe16(record + protocol::kRelayRecordReplyLengthOffset);
        at += protocol::kRelayRecordHeader;
        line.Add("%u/%u ", record[0], record[1]);
        if (length - at < frameLength) {
            line.Add("frame cut after %zu of %zu bytes", length - at, frameLength);
            return line.Length();
        }
        // A relayed frame ends in its own checksum, whereas the direct frame above is described
        // without one.
        AddFrame(line, request + at, frameLength, true);
        line.Add(" (reply %zu)", pieceLength);
        at += frameLength;
    }
    if (at < length) line.Add("; %zu bytes after the records", length - at);
    return line.Length();
}

std::size_t DescribeReply(const std::uint8_t* request, std::size_t requestLength, const std::uint8_t* reply,
                          std::size_t length, char* buffer, std::size_t capacity) {
    Line line(buffer, capacity);
    if (!IsRelay(request, requestLength)) {
        const protocol::CommandInfo* command = requestLength > 0 ? protocol::FindCommand(request[0]) : nullptr;
        if (command != nullptr) {
            line.Add("%s reply", command->name);
        } else {
            line.Add("reply");
        }
        if (length == 0) {
            line.Add(": nothing");
            return line.Length();
        }
        const std::size_t data = length - protocol::kStatusLength;
        if (ReplyIsAnId(command, data)) {
            line.Add(" ID %u", reply[0]);
        } else {
            line.AddHex(reply, data);
        }
        line.Add("%sstatus 0x%02X", length > 1 ? ", " : " ", reply[length - 1]);
        if (command != nullptr && command->replyLength != protocol::kVariable) {
            // The table's reply length leaves out the status byte, so it is added before
            // comparing.
            const std::size_t required = static_cast<std::size_t>(command->replyLength) + protocol::kStatusLength;
            if (length != required) line.Add(" (%zu of %zu bytes)", length, required);
        }
        return line.Length();
    }

    // The request's records give the walk its addresses and count.
    constexpr std::size_t kFirstRecord = protocol::kCodeLength + protocol::kRelayCountLength;
    // A request too short to hold a count gives 0 records. The loop is then skipped, which keeps
    // requestLength - requestAt from wrapping.
    const std::size_t records = requestLength >= kFirstRecord ? request[protocol::kCodeLength] : 0;
    line.Add("RELAY reply:");
    std::size_t at = 0;
    std::size_t requestAt = kFirstRecord;
    for (std::size_t r = 0; r < records; ++r) {
        line.Add(r == 0 ? " " : "; ");
        const protocol::CommandInfo* command = nullptr;  // of the record's frame, when the request has it
        // When the request runs out of records, the address is left out and command stays null,
        // but the reply's piece is still described.
        if (requestLength - requestAt >= static_cast<std::size_t>(protocol::kRelayRecordHeader)) {
            line.Add("%u/%u ", request[requestAt], request[requestAt + 1]);
            const std::size_t frameLength =
                wire::GetLe16(request + requestAt + protocol::kRelayRecordFrameLengthOffset);
            requestAt += protocol::kRelayRecordHeader;
            if (frameLength > 0 && requestAt < requestLength) command = protocol::FindCommand(request[requestAt]);
            // Clamped to the end of the request, so an overlong frame length cannot carry
            // requestAt past it.
            requestAt += frameLength < requestLength - requestAt ? frameLength : requestLength - requestAt;
        }
        if (length - at < static_cast<std::size_t>(protocol::kRelayReplyHeader)) {
            line.Add("missing (reply cut after %zu bytes)", length);
            return line.Length();
        }
        const std::size_t piece = wire::GetLe16(reply + at + protocol::kRelayReplyPieceLengthOffset);
        at += protocol::kRelayReplyHeader;
        if (length - at < piece) {
            line.Add("piece states %zu bytes, %zu arrived", piece, length - at);
            return line.Length();
        }
        const std::uint8_t* bytes = reply + at;
        line.Add("%zu bytes", piece);
        line.AddHex(bytes, piece);
        if (piece == 0) {
            line.Add(" (empty)");
        } else if (piece == 1) {
            line.Add(" (no checksum)");
        } else {
            // The last byte is the checksum over the rest, status included: for 07 64 6B, 07 + 64
            // = 6B, so the status is 64 and one data byte remains.
            const bool sound = Sum(bytes, piece - 1) == bytes[piece - 1];
            line.Add(" status 0x%02X checksum %s", bytes[piece - 2], sound ? "ok" : "bad");
            // The ID is spelled out only when the checksum holds; a damaged piece shows just its
            // hex bytes.
            if (sound && ReplyIsAnId(command, piece - protocol::kStatusLength - protocol::kChecksumLength)) {
                line.Add(", ID %u", bytes[0]);
            }
        }
        at += piece;
    }
    // What the pieces leave over should be the single master status byte. With more left, the last
    // byte is taken as the status and the others are counted as not walked.
    const std::size_t left = length - at;
    if (left == 0) {
        line.Add("; no master status");
    } else {
        line.Add("; master status 0x%02X", reply[length - 1]);
        if (left > protocol::kStatusLength) line.Add(" (%zu bytes before it not walked)", left - 1);
    }
    return line.Length();
}

}  // namespace decoder
