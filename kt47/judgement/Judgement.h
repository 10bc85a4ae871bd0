// The one judgement of a reply: what a module operation's record and the
// link's account of its exchange say happened, in one vocabulary that every
// surface uses (the scan's verdicts, set-id, assign, check, reset, params,
// the Python module). A row of the table in Judgement.cpp per case; no
// caller decides on a message text.
#pragma once

#include <cstdint>
#include <string>

#include "kt47/master/KT47.h"
#include "kt47/master/LinkWatch.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/module/ErrorKind.h"

namespace judgement {

// What answered.
enum class AnswerKind : std::uint8_t {
    Module,      // a whole piece with a good checksum and status 0x64 (for GET_ID: id is what it reported)
    Nobody,      // nobody is there: the master stated an empty piece, or (a master that leaves such a
                 // request unanswered) twice no byte while the master itself still answers
    Damaged,     // something came back, not as it should: cut short, of the wrong length, a bad checksum,
                 // records that do not add up, answered for another address, the request given back
    Refused,     // a good checksum and a status other than 0x64, or a reply byte the operation refuses
    LinkFailed,  // the exchange itself failed: the driver refused a call, no byte came, a short reply
};

// Why, in more detail (as SQLite's extended result codes refine its codes).
enum class Reason : std::uint8_t {
    Answered,            // Module
    EmptyPiece,          // Nobody: the master stated an empty piece
    SilenceIsNobody,     // Nobody: twice no byte, and the master answers its own GET_ID
    CutShort,            // Damaged: the record did not arrive whole, though bytes did
    NotAddingUp,         // Damaged: the records' stated lengths do not add up to the bytes that arrived
    OtherAddress,        // Damaged: this master repeats addresses, and this record names another one
    EchoOfRequest,       // Damaged: the line gave the request back in place of a reply
    WrongLength,         // Damaged: a piece of its own, of another length than the command's reply
    BadChecksum,         // Damaged: a piece of the right length that fails its checksum
    OtherId,             // Damaged: GET_ID asked at an ID, and a module reports another one
    RequestDamaged,      // Damaged: the module says the frame it got failed its checksum (0x7B 0x7B)
    Status,              // Refused: a status other than 0x64, in a whole piece or in status and checksum alone
    ReplyByte,           // Refused: a whole, good piece whose reply byte the operation refuses
    DriverFailed,        // LinkFailed: the driver refused a call, or a write moved less than it was given
    Silence,             // LinkFailed: no byte came back though the driver did its part
    ShortReply,          // LinkFailed: the master's reply came short, or the exchange failed otherwise
    NotOpen,             // LinkFailed: the master is not open
};

struct Answer {
    AnswerKind kind = AnswerKind::LinkFailed;
    Reason reason = Reason::NotOpen;
    std::uint8_t status = 0;  // the status byte where one was read (0 for none)
    std::uint8_t id = 0;      // after GET_ID, a module's or a whole, good refusing piece's: the ID it reported
    // Damaged, but bytes of its own came back from the address asked (a bad
    // checksum, a wrong length): something answers there.
    bool answered = false;
};

// "module", "nobody", "damaged", "refused", "link-failed".
const char* NameOf(AnswerKind kind);

// What the master has shown of its habits so far, learnt from its replies
// and kept for as long as it stays open.
struct MasterHabits {
    // Once a reply repeated a module's address (other than 0/0, which a
    // master writing zeros there matches by chance), a record that names
    // another address shows a request that reached it damaged.
    bool echoesAddress = false;
    // It gives a child that is not there an empty piece: silence from it is
    // never "nobody there".
    bool givesEmptyPieces = false;
    // Twice no byte for a record while the master answered its own GET_ID,
    // and no empty piece seen: it leaves a request for a missing child
    // unanswered.
    bool leavesMissingUnanswered = false;
};

// Everything the judgement reads, as plain facts: from a record's module
// object and its master after an exchange (EvidenceOf), or made up by a test.
struct Evidence {
    // The record.
    int result = 0;                  // what the operation returned
    bool relayed = true;             // a child's record; false: the master's own direct exchange
    bool handed = false;             // the master handed the module a piece (the record went out)
    bool whole = false;              // ... of bytes that arrived (not a stand-in for a record that did not)
    std::uint16_t length = 0;        // the piece's length
    std::uint16_t expected = 0;      // the length of the command's reply piece
    std::uint8_t bytes[3] = {};      // its first bytes (0 past its length)
    std::uint8_t status = 0;         // the module's status after the piece
    bool addressNamed = false;       // the reply record's header was read
    bool addressEchoed = false;      // ... and names the module's channel and ID
    bool addressDistinct = false;    // the module's address is not 0/0
    ErrorKind moduleError = ErrorKind::None;
    const char* moduleText = "";     // the module's errorText
    int askedId = -1;                // a GET_ID asked at this ID (not 255): the ID the reply must report
    // The link's account of the exchange.
    bool linkOpen = true;
    bool driverFailed = false;       // a D2XX call failed, or a write moved less than it was given
    std::uint32_t bytesRead = 0;     // bytes the exchange's read brought (also when it came short)
    bool accountedFor = false;       // the reply's records add up to the bytes that arrived
    bool echoOfRequest = false;      // the bytes that arrived are the request's own
    ErrorKind masterError = ErrorKind::None;
    const char* masterText = "";     // the master's errorText
    std::uint8_t masterStatus = 0;   // the direct exchange's status byte
};

// The facts of a relayed record, after the operation on module returned
// result; watch (set as the master's observer for the exchange, cleared
// before it) gives the driver's part and the bytes its read brought.
// askedId: for a GET_ID addressed to a module by its ID, that ID (-1: none).
Evidence EvidenceOf(int result, const ObservedModule& module, const KT47& master, const LinkWatch& watch,
                    int askedId = -1);
// The facts of an operation on the master itself over the direct exchange
// (its errorText forgotten before).
Evidence EvidenceOfMaster(int result, const KT47& master);

// What a reply's record shows of the master's habits (an address repeated);
// Judge learns it too. For a caller with several records in one reply, who
// learns from all of them before judging any.
void Learn(const Evidence& evidence, MasterHabits& habits);

// The judgement: evidence in, one answer out; habits learn from the reply.
Answer Judge(const Evidence& evidence, MasterHabits& habits);

// The answer in one line for people, with the library's own texts where it
// has them ("the reply was cut short (Rx data size mismatch 3 0)").
std::string Describe(const Answer& answer, const Evidence& evidence);

}  // namespace judgement
