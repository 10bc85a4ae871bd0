// What the fuzz targets demand of an outcome, computed from the bytes alone,
// without the library's own routines: the checksum, whether a reply piece is
// whole and good, and the walk of a relay reply over the bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace oracle {

constexpr std::uint8_t kOk = 0x64;
constexpr std::uint8_t kRelay = 8;
// What a reply target holds before any reply: a copy that did not take place
// leaves it standing.
constexpr std::uint8_t kTargetPoison = 0xA7;

// Ends the run with a line saying which demand failed.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}
inline void Require(bool holds, const char* what) {
    if (!holds) Fail(what);
}

inline std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = (sum + bytes[i]) & 0xFFu;
    return static_cast<std::uint8_t>(sum);
}

using Bytes = std::vector<std::uint8_t>;

// A reply piece judged against the command that expects it: expectedLength
// bytes (the reply data, the status byte and, with a checksum, the sum).
struct PieceVerdict {
    bool rightLength = false;
    bool sumHolds = false;     // right length and (with checksum) a true sum
    bool good = false;         // all that, and a status byte of 0x64
    std::size_t dataLength = 0;
};

inline PieceVerdict JudgePiece(const Bytes& piece, std::size_t expectedLength, bool useChecksum) {
    PieceVerdict v;
    const std::size_t trailer = useChecksum ? 2 : 1;  // status, checksum
    v.rightLength = piece.size() == expectedLength;
    if (!v.rightLength || piece.size() < trailer) return v;
    v.sumHolds = !useChecksum || Sum8(piece.data(), piece.size() - 1) == piece.back();
    v.dataLength = piece.size() - trailer;
    v.good = v.sumHolds && piece[v.dataLength] == kOk;
    return v;
}

// The pieces that a relay reply carries for `records` queued records, read
// only from the `available` bytes of records that arrived: each record is 2
// unused bytes, its piece length P (LE16) and P bytes. A record that does not
// lie whole within them gives no piece, nor does any after it.
inline std::vector<std::optional<Bytes>> WalkRelayReply(const std::uint8_t* reply, std::size_t available,
                                                        std::size_t records) {
    std::vector<std::optional<Bytes>> pieces(records);
    std::size_t at = 0;
    for (std::size_t r = 0; r < records; ++r) {
        if (available - at < 4) break;
        const std::size_t p = reply[at + 2] + 256u * reply[at + 3];
        if (available - at - 4 < p) break;
        pieces[r] = Bytes(reply + at + 4, reply + at + 4 + p);
        at += 4 + p;
    }
    return pieces;
}

// A child's outcome after its piece was due. `piece` is what the reply bytes
// give it (nothing when the exchange failed or its record lies outside them).
// The status a caller judges must be 0x64 exactly when that piece is good;
// the target must then hold the piece's data; and it must be untouched unless
// the piece had the right length and a true sum (data copied whatever the
// status byte).
inline void JudgeChild(std::uint8_t status, const std::optional<Bytes>& piece, std::size_t expectedLength,
                       bool useChecksum, const std::uint8_t* target, std::size_t targetLength) {
    const PieceVerdict v = piece ? JudgePiece(*piece, expectedLength, useChecksum) : PieceVerdict{};
    if (status == kOk) {
        Require(piece.has_value(), "a child reports 0x64 without a piece in the bytes that arrived");
        Require(v.rightLength, "a child reports 0x64 for a piece of the wrong length");
        Require(v.sumHolds, "a child reports 0x64 for a piece with a false checksum");
        Require(v.good, "a child reports 0x64 for a piece whose status byte is not 0x64");
    } else {
        Require(!v.good, "a child fails although its piece is whole and good");
    }
    if (v.sumHolds) {
        Require(v.dataLength == targetLength, "the piece's data do not fit the target asked for");
        for (std::size_t i = 0; i < targetLength; ++i) {
            Require(target[i] == (*piece)[i], "the reply data of a whole piece did not land in the target");
        }
    } else {
        for (std::size_t i = 0; i < targetLength; ++i) {
            Require(target[i] == kTargetPoison, "a piece that is not whole wrote to the reply target");
        }
    }
}

// Appends one relay request record: channel, ID, L (LE16), R (LE16), frame.
inline void AppendRecord(Bytes& request, std::uint8_t channel, std::uint8_t id, const Bytes& frame,
                         std::uint16_t expectedLength) {
    request.push_back(channel);
    request.push_back(id);
    request.push_back(static_cast<std::uint8_t>(frame.size() & 0xFF));
    request.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    request.push_back(static_cast<std::uint8_t>(expectedLength & 0xFF));
    request.push_back(static_cast<std::uint8_t>(expectedLength >> 8));
    request.insert(request.end(), frame.begin(), frame.end());
}

// A module frame: code, payload and, with a checksum, their sum.
inline Bytes ModuleFrame(std::uint8_t code, const Bytes& payload, bool useChecksum) {
    Bytes frame{code};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (useChecksum) frame.push_back(Sum8(frame.data(), frame.size()));
    return frame;
}

}  // namespace oracle
