// The one judgement of a reply over any evidence and any master habits, and
// its description. Input: two flag bytes, the operation's result (a signed
// byte), the piece's length and the command's reply length (LE16 each), the
// piece's first three bytes, the module's status, the module's and the
// master's error kinds (any byte), the bytes read (LE32), the master's status
// byte, then the module's and the master's error texts: a length byte (255:
// no terminator within the 256 characters) and the text's bytes.
//
//   flags 0: relayed, handed, whole, addressNamed, addressEchoed,
//            addressDistinct, linkOpen, driverFailed (bit 0 first)
//   flags 1: accountedFor, echoOfRequest, habits.echoesAddress,
//            habits.givesEmptyPieces; bits 4-7 the reason of a second
//            answer (its kind: the master's status byte % 5) that Describe
//            is asked about with the same evidence
//
// Callers act on Module and Nobody (a scan's present and absent, an ID
// change's read-back, assign's free ID), so those are judged against what
// the evidence itself shows: a relayed record is a module with ID n only for
// a whole piece of the command's reply length, in a reply that adds up and
// is not the request given back, with the operation's result nonzero, status
// 0x64 and n as its first byte (a piece that lies whole in the three bytes
// also shows its status byte and sum); a record handed no piece only with a
// nonzero result. Nobody only for an empty piece stated in a reply that adds
// up (Judge never reads silence as nobody: that rule is IdQuestion's). On a
// master that has shown it repeats addresses, a record answered for another
// address is neither. The texts lie in arrays of exactly 256 characters, so
// that Describe reading past them is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "kt47/judgement/Judgement.h"
#include "kt47/module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

namespace {

using judgement::AnswerKind;
using judgement::Reason;
using oracle::Require;

constexpr std::size_t kTextSize = 256;  // a module object's errorText

// An error text from the input, in an array of its own of exactly 256
// characters: a length byte, then that many bytes (a NUL among them becomes
// another byte); 255 fills the whole array with no terminator at all.
std::unique_ptr<char[]> Text(FuzzInput& input) {
    std::unique_ptr<char[]> text(new char[kTextSize]);
    const std::size_t length = input.Byte();
    const bool terminated = length < 255;
    const std::size_t filled = terminated ? length : kTextSize;
    for (std::size_t i = 0; i < filled; ++i) {
        const std::uint8_t byte = input.AtEnd() ? static_cast<std::uint8_t>('x') : input.Byte();
        text[i] = static_cast<char>(byte == 0 ? 0x80 : byte);
    }
    if (terminated) {
        text[filled] = '\0';
        // Past the terminator, bytes that are not text.
        for (std::size_t i = filled + 1; i < kTextSize; ++i) text[i] = '#';
    }
    return text;
}

// The address rule that the habits (as Judge leaves them) impose: a record
// named in a reply that repeats addresses, but not with its own.
bool AnsweredForAnotherAddress(const judgement::Evidence& e, const judgement::MasterHabits& after) {
    return e.addressNamed && !e.addressEchoed && after.echoesAddress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t flags0 = input.Byte();
    const std::uint8_t flags1 = input.Byte();
    const auto bit = [](std::uint8_t flags, int n) { return ((flags >> n) & 1) != 0; };

    judgement::Evidence e;
    e.relayed = bit(flags0, 0);
    e.handed = bit(flags0, 1);
    e.whole = bit(flags0, 2);
    e.addressNamed = bit(flags0, 3);
    e.addressEchoed = bit(flags0, 4);
    e.addressDistinct = bit(flags0, 5);
    e.linkOpen = bit(flags0, 6);
    e.driverFailed = bit(flags0, 7);
    e.accountedFor = bit(flags1, 0);
    e.echoOfRequest = bit(flags1, 1);
    judgement::MasterHabits habits;
    habits.echoesAddress = bit(flags1, 2);
    habits.givesEmptyPieces = bit(flags1, 3);
    e.result = static_cast<std::int8_t>(input.Byte());
    e.length = input.Le16();
    e.expected = input.Le16();
    for (std::uint8_t& byte : e.bytes) byte = input.Byte();
    e.status = input.Byte();
    e.moduleError = static_cast<ErrorKind>(input.Byte());
    e.masterError = static_cast<ErrorKind>(input.Byte());
    e.bytesRead = input.Le16();
    e.bytesRead |= static_cast<std::uint32_t>(input.Le16()) << 16;
    e.masterStatus = input.Byte();
    const std::unique_ptr<char[]> moduleText = Text(input);
    const std::unique_ptr<char[]> masterText = Text(input);
    e.moduleText = moduleText.get();
    e.masterText = masterText.get();

    judgement::MasterHabits after = habits;
    const judgement::Answer answer = judgement::Judge(e, after);
    Require(!habits.echoesAddress || after.echoesAddress, "Judge forgot that the master repeats addresses");
    Require(!habits.givesEmptyPieces || after.givesEmptyPieces, "Judge forgot that the master gives empty pieces");

    if (e.relayed && answer.kind == AnswerKind::Module) {
        Require(e.result != 0, "a module answered although the operation failed");
        if (e.handed) {
            Require(e.whole, "a module answered with a piece that did not arrive whole");
            Require(e.length == e.expected, "a module answered with a piece of another length than the reply's");
            Require(e.accountedFor, "a module answered in a reply whose records do not add up");
            Require(!e.echoOfRequest, "a module answered with the request given back");
            Require(e.status == CM_STATUS_OK, "a module answered with a status other than 0x64");
            Require(answer.status == CM_STATUS_OK, "a module's answer carries a status other than 0x64");
            Require(answer.id == e.bytes[0], "a module's ID is not the first byte of its piece");
            if (e.length >= 2 && e.length <= sizeof e.bytes) {
                Require(e.bytes[e.length - 2] == CM_STATUS_OK, "a module answered with a status byte other than 0x64");
                Require(oracle::Sum8(e.bytes, e.length - 1u) == e.bytes[e.length - 1],
                        "a module answered with a piece whose sum is false");
            }
            Require(!AnsweredForAnotherAddress(e, after), "a module answered for another address");
        }
    }
    if (e.relayed && answer.kind == AnswerKind::Nobody) {
        Require(answer.reason == Reason::EmptyPiece, "Judge read nobody into something other than an empty piece");
        Require(e.handed && e.whole && e.length == 0, "nobody without an empty piece");
        Require(e.accountedFor && !e.echoOfRequest, "nobody from a reply that does not add up");
        Require(!AnsweredForAnotherAddress(e, after), "nobody from a record answered for another address");
    }
    if (!e.relayed && answer.kind == AnswerKind::Module) {
        Require(e.result != 0 && e.masterStatus == CM_STATUS_OK,
                "the master answered without a result or with a status other than 0x64");
    }

    // The description reads the texts within their 256 characters, for this
    // answer and for any other one on the same evidence.
    const std::string line = judgement::Describe(answer, e);
    Require(std::strlen(judgement::NameOf(answer.kind)) > 0, "an answer without a name");
    if (answer.kind == AnswerKind::Module) Require(line.empty(), "a module's answer has a failure text");
    judgement::Answer other = answer;
    other.reason = static_cast<Reason>(flags1 >> 4);
    other.kind = static_cast<AnswerKind>(e.masterStatus % 5);
    (void)judgement::Describe(other, e);
    return 0;
}
