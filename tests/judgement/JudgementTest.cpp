// The one judgement of a reply: facts of a record and of its exchange in, one
// answer out, each case a row; then the question what answers at an ID, on
// the simulated bus, with its rule for silence.
#include <gtest/gtest.h>

#include <string>

#include "kt47/judgement/IdQuestion.h"
#include "kt47/judgement/Judgement.h"
#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

using judgement::AnswerKind;
using judgement::Evidence;
using judgement::MasterHabits;
using judgement::Reason;

// A GET_ID record at 0/12 answered whole and well: ID 12, status 0x64, its checksum.
Evidence GoodGetId() {
    // The bytes stand in wire order: ID 12, status 0x64 and their sum, 0x70. The table and the
    // tests on habits start from this record and spoil what they need, so a field set wrongly here
    // would shift the verdict of many cases at once.
    Evidence e;
    e.result = 1;
    e.handed = e.whole = true;
    e.length = e.expected = 3;
    e.bytes[0] = 12;
    e.bytes[1] = CM_STATUS_OK;
    e.bytes[2] = static_cast<std::uint8_t>(12 + CM_STATUS_OK);
    e.status = CM_STATUS_OK;
    e.addressNamed = e.addressEchoed = e.addressDistinct = true;
    e.bytesRead = 10;
    e.accountedFor = true;
    return e;
}

// A row is a change made to a fresh good record and the verdict expected of it. The defaults of
// status, id and answered fit a reply that brought nothing usable, so a row spells them out where
// a status, an ID or the mere fact of an answer is expected.
struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing. It gets the
    // habits too, because the same evidence is judged differently once the master is known to
    // repeat addresses.
    void (*change)(Evidence& e, MasterHabits& habits);
    AnswerKind kind;
    Reason reason;
    const char* text;  // Describe's line
    int status = 0;
    int id = -1;       // the ID reported, where one stands
    bool answered = false;
};

// Rows that spoil several facts at once fix their rank: a closed link outranks missing bytes, a
// driver refusal outranks silence, and records that do not add up outrank an empty piece. A
// reordering of the checks in Judge shows here.
TEST(Judgement, EveryCaseOfARelayedRecord) {
    const Row rows[] = {
        {"a whole, good piece", [](Evidence&, MasterHabits&) {}, AnswerKind::Module, Reason::Answered, "", 0x64, 12},
        {"the transfer failed, no byte", [](Evidence& e, MasterHabits&) {
             // No byte read makes the reason Silence. Describe joins both texts, the module's
             // first and the master's in parentheses, and drops the line ends they carry.
             e.result = 0, e.whole = false, e.length = 0, e.bytesRead = 0, e.moduleError = ErrorKind::Transfer;
             e.moduleText = "ParentModule transfer error!\r\n";
             e.masterText = "Read size missmatch: required 8  actual 0  Status 0\r\n";
         }, AnswerKind::LinkFailed, Reason::Silence,
         "ParentModule transfer error! (Read size missmatch: required 8  actual 0  Status 0)"},
        {"the driver refused a call", [](Evidence& e, MasterHabits&) {
             e.result = 0, e.whole = false, e.length = 0, e.bytesRead = 0, e.moduleError = ErrorKind::Transfer;
             e.driverFailed = true, e.moduleText = "ParentModule transfer error!\r\n", e.masterText = "Fail in FT_Write 4\r\n";
         }, AnswerKind::LinkFailed, Reason::DriverFailed, "ParentModule transfer error! (Fail in FT_Write 4)"},
        {"a short reply with bytes in it", [](Evidence& e, MasterHabits&) {
             // Four bytes came, so this is ShortReply and not Silence. Both texts are empty:
             // Describe falls back on a general sentence, and its parenthesis follows from the
             // empty masterText, since linkOpen is not changed in this row.
             e.result = 0, e.whole = false, e.length = 0, e.bytesRead = 4, e.moduleError = ErrorKind::Transfer;
         }, AnswerKind::LinkFailed, Reason::ShortReply, "the exchange with the master failed (the master is not open)"},
        {"the master is not open", [](Evidence& e, MasterHabits&) {
             e.result = 0, e.whole = false, e.length = 0, e.bytesRead = 0, e.linkOpen = false;
             e.moduleError = ErrorKind::Transfer;
         }, AnswerKind::LinkFailed, Reason::NotOpen, "the exchange with the master failed (the master is not open)"},
        {"Attach's own text over a reply that never came", [](Evidence& e, MasterHabits&) {
             e.result = 0, e.whole = false, e.length = 0, e.bytesRead = 0, e.moduleError = ErrorKind::OpenFailed;
             e.moduleText = "Unable to open ID=12 module\r\n";
         }, AnswerKind::LinkFailed, Reason::Silence, "Unable to open ID=12 module (the master is not open)"},
        {"the record did not arrive whole", [](Evidence& e, MasterHabits&) {
             // bytesRead stays at 10: the exchange went through and this one record is not whole.
             // The verdict therefore falls on the reply, as Damaged, and not on the link.
             e.result = 0, e.whole = false, e.length = 0, e.moduleError = ErrorKind::ReplySize;
             e.moduleText = "Rx data size mismatch 3 0\r\n";
         }, AnswerKind::Damaged, Reason::CutShort, "the reply was cut short (Rx data size mismatch 3 0)"},
        {"the request given back", [](Evidence& e, MasterHabits&) { e.echoOfRequest = true; }, AnswerKind::Damaged,
         Reason::EchoOfRequest, "the reply was damaged (the line gave the request back)"},
        {"records that do not add up", [](Evidence& e, MasterHabits&) { e.accountedFor = false; }, AnswerKind::Damaged,
         Reason::NotAddingUp, "the reply was damaged (its records do not add up to the bytes that arrived)"},
        {"an empty piece in a reply that does not add up", [](Evidence& e, MasterHabits&) {
             // Length 0 in a sound reply means that nobody is there, as the row of the empty piece
             // shows. Doubt about the records must come first, or a miscounted reply would make a
             // present module look absent.
             e.accountedFor = false, e.length = 0, e.result = 0;
         }, AnswerKind::Damaged, Reason::NotAddingUp,
         "the reply was damaged (its records do not add up to the bytes that arrived)"},
        {"another address from a master that repeats them", [](Evidence& e, MasterHabits& h) {
             e.addressEchoed = false, h.echoesAddress = true;
         }, AnswerKind::Damaged, Reason::OtherAddress,
         "the reply was damaged (answered for another address than the one asked)"},
        {"another address from a master not known to repeat them", [](Evidence& e, MasterHabits&) {
             e.addressEchoed = false;
         }, AnswerKind::Module, Reason::Answered, "", 0x64, 12},
        {"an empty piece", [](Evidence& e, MasterHabits&) {
             e.length = 0, e.result = 0, e.status = CM_STATUS_NONE, e.moduleText = "Rx data size mismatch 3 0\r\n";
         }, AnswerKind::Nobody, Reason::EmptyPiece, "no module answered (Rx data size mismatch 3 0)"},
        {"status and checksum alone", [](Evidence& e, MasterHabits&) {
             // The short form is a status and its checksum, and the sum of a single byte is that
             // byte, hence 0x3F twice. No ID came with it, so the row leaves id at -1.
             e.length = 2, e.bytes[0] = e.bytes[1] = 0x3F, e.bytes[2] = 0, e.result = 0, e.status = 0x3F;
         }, AnswerKind::Refused, Reason::Status, "the module refused (status 0x3F)", 0x3F},
        {"the module saw a bad checksum", [](Evidence& e, MasterHabits&) {
             // The same short form, but this status says that the request reached the module
             // damaged. That is trouble on the line and no refusal: the kind is Damaged, no status
             // is reported, and answered is true because something did reply.
             e.length = 2, e.bytes[0] = e.bytes[1] = CM_STATUS_BAD_CHECKSUM, e.bytes[2] = 0, e.result = 0;
             e.status = CM_STATUS_BAD_CHECKSUM, e.moduleText = "Rx data size mismatch 3 2\r\n";
         }, AnswerKind::Damaged, Reason::RequestDamaged, "the reply was damaged (Rx data size mismatch 3 2)", 0, -1,
         true},
        {"two bytes that are no refusal", [](Evidence& e, MasterHabits&) {
             // 0x64 twice would pass as a status with its sum, but a success has to bring the
             // three bytes expected. The length is therefore what gets judged, not the status.
             e.length = 2, e.bytes[0] = e.bytes[1] = CM_STATUS_OK, e.bytes[2] = 0, e.result = 0;
             e.status = CM_STATUS_NONE, e.moduleText = "Rx data size mismatch 3 2\r\n";
         }, AnswerKind::Damaged, Reason::WrongLength, "the reply was damaged (Rx data size mismatch 3 2)", 0, -1, true},
        {"a piece too long", [](Evidence& e, MasterHabits&) {
             e.length = 5, e.result = 0, e.status = CM_STATUS_NONE, e.moduleText = "Rx data size mismatch 3 5\r\n";
         }, AnswerKind::Damaged, Reason::WrongLength, "the reply was damaged (Rx data size mismatch 3 5)", 0, -1, true},
        {"a bad checksum", [](Evidence& e, MasterHabits&) {
             e.bytes[2] ^= 1, e.result = 0, e.status = CM_STATUS_BAD_CHECKSUM;
         }, AnswerKind::Damaged, Reason::BadChecksum, "the reply was damaged (bad checksum)", 0, -1, true},
        {"a whole piece that refuses", [](Evidence& e, MasterHabits&) {
             e.bytes[1] = 0x3F, e.result = 0, e.status = 0x3F;
         }, AnswerKind::Refused, Reason::Status, "the module refused (status 0x3F)", 0x3F, 12},
        {"a good piece whose reply byte is refused", [](Evidence& e, MasterHabits&) {
             // The three bytes check out, so status 0x64 and ID 12 are reported although the call
             // failed. The module's text is the whole line here; the next row shows the wording
             // when there is none.
             e.result = 0, e.moduleError = ErrorKind::ReplyByte, e.moduleText = "Unexpected return value\r\n";
         }, AnswerKind::Refused, Reason::ReplyByte, "Unexpected return value", 0x64, 12},
        {"... without a text", [](Evidence& e, MasterHabits&) { e.result = 0; }, AnswerKind::Refused,
         Reason::ReplyByte, "the module refused", 0x64, 12},
        // The result must agree with the bytes, where they are all here.
        {"a success whose piece fails its checksum", [](Evidence& e, MasterHabits&) { e.bytes[2] ^= 1; },
         AnswerKind::Damaged, Reason::BadChecksum, "the reply was damaged (bad checksum)", 0, -1, true},
        {"a success whose status is not 0x64", [](Evidence& e, MasterHabits&) { e.status = 0x3F; }, AnswerKind::Damaged,
         Reason::BadChecksum, "the reply was damaged (bad checksum)", 0, -1, true},
        {"a success whose piece says refused", [](Evidence& e, MasterHabits&) {
             // The sum is made to fit the new status, 12 + 0x3F = 0x4B, so the piece itself is
             // sound. Its status byte then overrules both the result of 1 and the OK in e.status.
             e.bytes[1] = 0x3F, e.bytes[2] = static_cast<std::uint8_t>(12 + 0x3F);
         }, AnswerKind::Refused, Reason::Status, "the module refused (status 0x3F)", 0x3F, 12},
        {"GET_ID asked at 13, answered by 12", [](Evidence& e, MasterHabits&) { e.askedId = 13; }, AnswerKind::Damaged,
         Reason::OtherId, "the reply was damaged (a module reports ID 12, not the 13 asked)", 0x64, 12, true},
        {"GET_ID asked at 255: any ID", [](Evidence& e, MasterHabits&) { e.askedId = 255; }, AnswerKind::Module,
         Reason::Answered, "", 0x64, 12},
        {"a reply cut short, its bytes counted", [](Evidence& e, MasterHabits&) {
             e.result = 0, e.whole = false, e.length = 0, e.bytesRead = 4, e.moduleError = ErrorKind::Transfer;
             e.moduleText = "ParentModule transfer error!\r\n";
             e.masterText = "Read size missmatch: required 8  actual 4  Status 0\r\n";
         }, AnswerKind::LinkFailed, Reason::ShortReply,
         "ParentModule transfer error! (Read size missmatch: required 8  actual 4  Status 0)"},
        {"a module without parent", [](Evidence& e, MasterHabits&) {
             // Without a parent no bytes are handed over: the result alone decides and there is no
             // ID to report. The -1 keeps the loop from comparing one.
             e.handed = e.whole = false, e.length = 0, e.addressNamed = false;
         }, AnswerKind::Module, Reason::Answered, "", 0x64, -1},
        {"a module without parent whose status says bad checksum", [](Evidence& e, MasterHabits&) {
             e.handed = e.whole = false, e.length = 0, e.addressNamed = false, e.result = 0;
             e.status = CM_STATUS_BAD_CHECKSUM;
         }, AnswerKind::Damaged, Reason::BadChecksum, "the reply was damaged (bad checksum)", 0, -1, true},
        {"a module without parent that fails", [](Evidence& e, MasterHabits&) {
             e.handed = e.whole = false, e.length = 0, e.addressNamed = false, e.result = 0, e.status = 0x3F;
         }, AnswerKind::Refused, Reason::Status, "the module refused (status 0x3F)", 0x3F},
    };
    for (const Row& row : rows) {
        // Evidence and habits are made anew for each row, because Judge also learns from what it
        // is given. With shared habits the good first row would switch echoesAddress on and turn
        // the row of a master not known to repeat addresses from Module into Damaged.
        Evidence e = GoodGetId();
        MasterHabits habits;
        row.change(e, habits);
        const judgement::Answer answer = judgement::Judge(e, habits);
        EXPECT_EQ(judgement::NameOf(answer.kind), std::string(judgement::NameOf(row.kind))) << row.name;
        EXPECT_EQ(static_cast<int>(answer.reason), static_cast<int>(row.reason)) << row.name;
        EXPECT_EQ(judgement::Describe(answer, e), row.text) << row.name;
        EXPECT_EQ(answer.status, row.status) << row.name;
        if (row.id >= 0) {
            EXPECT_EQ(answer.id, row.id) << row.name;
        }
        EXPECT_EQ(answer.answered, row.answered) << row.name;
    }
}

TEST(Judgement, TheMasterHabitsAreLearntFromItsReplies) {
    // An address repeated shows the habit, unless it is 0/0, which a master
    // writing zeros there matches by chance; a record answered for another
    // address then is damaged, though it came first in the reply.
    MasterHabits habits;
    Evidence zero = GoodGetId();
    zero.addressDistinct = false;
    judgement::Judge(zero, habits);
    EXPECT_FALSE(habits.echoesAddress);
    judgement::Judge(GoodGetId(), habits);
    EXPECT_TRUE(habits.echoesAddress);

    MasterHabits fresh;
    Evidence other = GoodGetId();
    other.addressEchoed = false;
    // Learn takes in the good record without judging it, so the habit stands before the other
    // record is judged. Without this call that record would pass as Answered, as the table shows
    // for a master with no known habit.
    judgement::Learn(GoodGetId(), fresh);
    EXPECT_EQ(judgement::Judge(other, fresh).reason, Reason::OtherAddress);

    // An empty piece shows that missing children get one; in a reply that
    // does not add up it shows nothing.
    MasterHabits pieces;
    Evidence empty = GoodGetId();
    empty.length = 0;
    // The length is 0 in both calls and accountedFor alone changes between them, so the habit can
    // come from nothing else.
    empty.accountedFor = false;
    judgement::Judge(empty, pieces);
    EXPECT_FALSE(pieces.givesEmptyPieces);
    empty.accountedFor = true;
    judgement::Judge(empty, pieces);
    EXPECT_TRUE(pieces.givesEmptyPieces);
}

// A direct exchange has no record: the status is taken from masterStatus and the ID from the first
// byte. A result of 1 says merely that the reply was complete, so a 0x3F in it is still a refusal.
TEST(Judgement, TheMastersOwnDirectExchange) {
    struct Direct {
        int result;
        ErrorKind error;
        const char* text;
        std::uint8_t status;
        AnswerKind kind;
        const char* line;
    };
    const Direct rows[] = {
        {1, ErrorKind::None, "", CM_STATUS_OK, AnswerKind::Module, ""},
        {1, ErrorKind::None, "", 0x3F, AnswerKind::Refused, "the master refused (status 0x3F)"},
        {0, ErrorKind::None, "", CM_STATUS_OK, AnswerKind::Refused, "the master refused"},
        {0, ErrorKind::Driver, "Fail in FT_Read 4\r\n", CM_STATUS_OK, AnswerKind::LinkFailed, "Fail in FT_Read 4"},
        {0, ErrorKind::ShortReply, "Read size missmatch: required 2  actual 0  Status 0\r\n", CM_STATUS_NONE,
         AnswerKind::LinkFailed, "Read size missmatch: required 2  actual 0  Status 0"},
        {0, ErrorKind::None, "", CM_STATUS_OK, AnswerKind::LinkFailed, "the master is not open"},
    };
    for (const Direct& row : rows) {
        Evidence e;
        e.relayed = false;
        e.result = row.result;
        e.masterError = row.error;
        e.masterText = row.text;
        e.masterStatus = row.status;
        e.bytes[0] = 7;
        // Two rows share result 0, kind None, an empty text and status OK. Whether the link is
        // open is all that separates a refusal from a failed link there, so it is derived from the
        // line expected.
        e.linkOpen = std::string(row.line) != "the master is not open";
        MasterHabits habits;
        const judgement::Answer answer = judgement::Judge(e, habits);
        EXPECT_EQ(answer.kind, row.kind) << row.line;
        EXPECT_EQ(judgement::Describe(answer, e), row.line);
        if (row.kind == AnswerKind::Module) {
            EXPECT_EQ(answer.id, 7);
        }
    }
}

class IdQuestionTest : public SimBusTest {};

// What answers at an ID, asked on a simulated bus: the question's rule for
// a driver failure and for silence, and what it costs.
TEST_F(IdQuestionTest, SilenceIsNobodyOnlyFromAMasterThatLeavesSuchRequestsUnanswered) {
    // exchanges counts the requests made for the ID. A question put to the master itself shows in
    // askedTheMaster instead: two silences followed by that question give exchanges 2 and
    // askedTheMaster true.
    struct Case {
        const char* bus;
        int id;
        // A master known to give empty pieces would have sent one for a missing child, so its
        // silence means lost replies. Two silences then end in LinkFailed and not in Nobody, even
        // though the master itself still answers.
        bool givesEmptyPieces;  // known before the question
        AnswerKind kind;
        const char* message;
        std::size_t exchanges;
        bool askedTheMaster, masterSilent;
    };
    // Driver failures are retried up to a third request. Silence is retried once, and a second
    // silence leads to asking the master. So write-error@1 and then silent@2 leave room for a
    // third request, which finds module 12, while a reply cut to 4 bytes ends the question at the
    // first.
    const Case cases[] = {
        {"master=1;child=12", 12, false, AnswerKind::Module, "", 1, false, false},
        {"master=1;child=12", 13, false, AnswerKind::Nobody, "no module answered (Rx data size mismatch 3 0)", 1, false,
         false},
        {"master=1;child=12;fault=read-error@1", 12, false, AnswerKind::Module, "", 2, false, false},
        {"master=1;child=12;fault=read-error@1;fault=read-error@2", 12, false, AnswerKind::Module, "", 3, false, false},
        {"master=1;child=12;fault=read-error@1;fault=read-error@2;fault=read-error@3", 12, false,
         AnswerKind::LinkFailed, "ParentModule transfer error! (Fail in FT_Read 4)", 3, false, false},
        // A driver failure and one lost reply are not twice silence.
        {"master=1;child=12;fault=write-error@1;fault=silent@2", 12, false, AnswerKind::Module, "", 3, false, false},
        {"master=1,missing:silent;child=12;fault=write-error@1", 13, false, AnswerKind::Nobody,
         "nothing answers (the master leaves such a request unanswered)", 3, true, false},
        // A reply that came short is no silence.
        {"master=1;child=12;fault=cut:4", 34, false, AnswerKind::LinkFailed,
         "ParentModule transfer error! (Read size missmatch: required 8  actual 4  Status 0)", 1, false, false},
        {"master=1;child=12;fault=silent@1", 12, false, AnswerKind::Module, "", 2, false, false},
        {"master=1,missing:silent;child=12", 13, false, AnswerKind::Nobody,
         "nothing answers (the master leaves such a request unanswered)", 2, true, false},
        {"master=1;child=12;fault=silent@1;fault=silent@2", 12, true, AnswerKind::LinkFailed,
         "ParentModule transfer error! (Read size missmatch: required 8  actual 0  Status 0)", 2, true, false},
        {"master=1;child=12;fault=silent", 12, false, AnswerKind::LinkFailed,
         "the master stopped answering (Read size missmatch: required 2  actual 0  Status 0)", 2, true, true},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus().Describe(c.bus, &error)) << error;
        KT47 master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        MasterHabits habits;
        habits.givesEmptyPieces = c.givesEmptyPieces;
        judgement::IdQuestion question(master, habits);
        const judgement::Answer answer = question.Ask(0, static_cast<std::uint8_t>(c.id));
        EXPECT_EQ(answer.kind, c.kind) << c.bus << " at " << c.id << ": " << question.Message();
        EXPECT_EQ(question.Message(), c.message) << c.bus;
        EXPECT_EQ(question.Exchanges(), c.exchanges) << c.bus;
        EXPECT_EQ(question.AskedTheMaster(), c.askedTheMaster) << c.bus;
        EXPECT_EQ(question.MasterSilent(), c.masterSilent) << c.bus;
        if (c.kind == AnswerKind::Module) {
            EXPECT_EQ(answer.id, c.id) << c.bus;
        }
        master.Close();
    }
}

}  // namespace
