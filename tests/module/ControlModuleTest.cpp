/*
 * Drives ControlModule against a scripted parent and checks both directions: the frame and
 * expected piece length that an operation hands to the parent, and what the module makes of the
 * piece that comes back. The fixture attaches a child; a test then queues a reply, calls an
 * operation, and looks at its result, the child's fields and the recorded transfers. Two tests at
 * the end use a module without a parent, which must work locally. Waits land in a list that
 * outlives a single test, so it is cleared before it is relied on.
 */
#include "kt47/module/ControlModule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kt47/module/Protocol.h"
#include "tests/support/FakeParent.h"
#include "tests/support/RecordingSleep.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A child attached to a fake parent, with the Attach exchange itself forgotten.
class ChildModule : public ::testing::Test {
protected:
    void SetUp() override {
        recording_sleep::Calls().clear();
        // A piece is the reply data, then the status, then the sum of both: 0x00 + 0x64 = 0x64.
        // Attach succeeds only if the data byte is 0.
        parent.replies.push_back({0x00, 0x64, 0x64});
        ASSERT_EQ(child.Attach(&parent, 0, CM_MASTER_ID), 1);
        // Without this, the Attach frame would be the first transfer that a test finds.
        parent.transfers.clear();
    }

    // The size check doesn't stop the test, so an empty list still needs something to return; the
    // static record keeps the reference valid and spares a front() on an empty vector.
    const RecordedTransfer& OnlyTransfer() {
        EXPECT_EQ(parent.transfers.size(), 1u);
        static const RecordedTransfer none{{}, 0, 0};
        return parent.transfers.empty() ? none : parent.transfers.front();
    }

    // Declared before child and so destroyed after it, because child keeps this object's address
    // from Attach on.
    FakeParent parent;
    ControlModule child;
};

// A frame is the command code, the payload and their 8-bit sum. The expected length counts the
// reply data plus two bytes, for status and checksum: 0 + 2 for SetId, 1 + 2 for GetId, 12 + 2 for
// GetParams.
TEST_F(ChildModule, EveryOperationSendsItsFrameAndExpectsItsPieceLength) {
    ModuleParams params{};
    // The bytes 1 to 12 sum to 78; with the command code 9 that makes 87, the 0x57 at the end of
    // the SetParams frame.
    for (int i = 0; i < 12; ++i) params.bytes[i] = static_cast<std::uint8_t>(i + 1);
    ModuleParams received{};
    struct Case {
        const char* name;
        std::function<int()> run;
        Bytes frame;
        std::uint16_t expectedLength;
    };
    // SetId sends only the low byte of its argument: 0x107 goes out as 0x07 and -2 as 0xFE, where
    // 0x04 + 0xFE = 0x102 leaves the checksum 0x02.
    const Case cases[] = {
        {"Attach", [&] { return child.Attach(&parent, 0, 3); }, {0x00, 0x00}, 3},
        {"Close", [&] { return child.Close(); }, {0x01, 0x01}, 3},
        {"Reset", [&] { return child.Reset(); }, {0x02, 0x02}, 2},
        {"Check", [&] { return child.Check(); }, {0x03, 0x03}, 3},
        {"SetId 7", [&] { return child.SetId(7); }, {0x04, 0x07, 0x0B}, 2},
        {"SetId 0x107", [&] { return child.SetId(0x107); }, {0x04, 0x07, 0x0B}, 2},
        {"SetId -2", [&] { return child.SetId(-2); }, {0x04, 0xFE, 0x02}, 2},
        {"GetId", [&] { return child.GetId(); }, {0x05, 0x05}, 3},
        {"ReadByte", [&] { return child.ReadByte(); }, {0x06, 0x06}, 3},
        {"WriteByte", [&] { return child.WriteByte(0x41); }, {0x07, 0x41, 0x48}, 2},
        {"SetParams", [&] { return child.SetParams(&params); },
         {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x57}, 2},
        {"GetParams", [&] { return child.GetParams(&received); }, {0x0A, 0x0A}, 14},
    };
    for (const Case& c : cases) {
        parent.transfers.clear();
        // The result is dropped, since no reply was queued for it; this test is about what is
        // sent.
        c.run();
        ASSERT_EQ(parent.transfers.size(), 1u) << c.name;
        EXPECT_EQ(parent.transfers[0].frame, c.frame) << c.name;
        EXPECT_EQ(parent.transfers[0].expectedLength, c.expectedLength) << c.name;
        EXPECT_EQ(child.expectedReplyLength, c.expectedLength) << c.name;
        EXPECT_EQ(parent.transfers[0].sendNow, 1) << c.name;
    }
}

TEST_F(ChildModule, GoodRepliesFillTheirTargetsAndSucceed) {
    parent.replies.push_back({0x03, 0x64, 0x67});
    EXPECT_EQ(child.GetId(), 1);
    EXPECT_EQ(child.id, 3);
    EXPECT_EQ(child.status, CM_STATUS_OK);

    parent.replies.push_back({0x5A, 0x64, 0xBE});
    EXPECT_EQ(child.ReadByte(), 1);
    EXPECT_EQ(child.byteValue, 0x5A);

    Bytes piece;
    for (int i = 0; i < 12; ++i) piece.push_back(static_cast<std::uint8_t>(0x10 + i));
    piece.push_back(0x64);
    // The checksum covers the status too, so it is taken after 0x64 was appended: 258 for the data
    // plus 100 is 358, which leaves 0x66.
    std::uint8_t sum = 0;
    for (std::uint8_t b : piece) sum = static_cast<std::uint8_t>(sum + b);
    piece.push_back(sum);
    parent.replies.push_back(piece);
    ModuleParams params{};
    EXPECT_EQ(child.GetParams(&params), 1);
    EXPECT_EQ(Bytes(params.bytes, params.bytes + 12), Bytes(piece.begin(), piece.begin() + 12));

    // SetId's reply carries no data, just status and checksum, so the new ID comes from the
    // argument and is stored only once the module has accepted it.
    parent.replies.push_back({0x64, 0x64});
    EXPECT_EQ(child.SetId(9), 1);
    EXPECT_EQ(child.id, 9);
}

// A good status isn't enough for these two: the reply byte must also equal the command's own code,
// 0x01 for Close and 0x03 for Check. So 0x00 0x64 0x64 arrives whole and with a good status, yet
// Close returns 0.
TEST_F(ChildModule, CloseAndCheckTestTheirReplyByte) {
    struct Case {
        const char* name;
        std::function<int()> run;
        Bytes piece;
        int result;
    };
    const Case cases[] = {
        {"Close accepted", [&] { return child.Close(); }, {0x01, 0x64, 0x65}, 1},
        {"Close refused", [&] { return child.Close(); }, {0x00, 0x64, 0x64}, 0},
        {"Check accepted", [&] { return child.Check(); }, {0x03, 0x64, 0x67}, 1},
        {"Check refused", [&] { return child.Check(); }, {0x02, 0x64, 0x66}, 0},
        {"Check failed status", [&] { return child.Check(); }, {0x03, 0x45, 0x48}, 0},
        // A piece of the wrong length ending in 0x64 writes no reply byte.
        {"Close short piece", [&] { return child.Close(); }, {0x64, 0x64}, 0},
        {"Check short piece", [&] { return child.Check(); }, {0x64, 0x64}, 0},
    };
    for (const Case& c : cases) {
        parent.replies.push_back(c.piece);
        std::strcpy(child.errorText, "earlier");
        EXPECT_EQ(c.run(), c.result) << c.name;
        // A whole piece leaves the text alone even when the operation returns 0. The two short
        // pieces are left out because a length mismatch does write a text.
        if (c.piece.size() == 3) {
            EXPECT_STREQ(child.errorText, "earlier") << c.name;
        }
    }
}

// The right sum would be 0x03 + 0x64 = 0x67. The old text stays after this failure, so a caller
// has to read status, not errorText, to learn the cause.
TEST_F(ChildModule, BadChecksumRecordsItsStatusAndLeavesTargetAndTextAlone) {
    child.id = 12;
    std::strcpy(child.errorText, "earlier failure\r\n");
    parent.replies.push_back({0x03, 0x64, 0x00});
    EXPECT_EQ(child.GetId(), 0);
    EXPECT_EQ(child.status, CM_STATUS_BAD_CHECKSUM);
    EXPECT_EQ(child.id, 12);
    EXPECT_STREQ(child.errorText, "earlier failure\r\n");
}

// The checksum holds (0x07 + 0x45 = 0x4C), so the data is stored although the status makes GetId
// return 0. A result of 0 therefore doesn't mean that id is unchanged.
TEST_F(ChildModule, FailedStatusStillDeliversTheReplyData) {
    std::strcpy(child.errorText, "");
    parent.replies.push_back({0x07, 0x45, 0x4C});
    EXPECT_EQ(child.GetId(), 0);
    EXPECT_EQ(child.id, 7);
    EXPECT_EQ(child.status, 0x45);
    EXPECT_STREQ(child.errorText, "");
}

// The status is read from the byte before the last, or from the only byte there is: 03 45 gives
// 0x03, and 01 02 45 48 gives 0x45. Where that byte would be 0x64, CM_STATUS_NONE is recorded
// instead, so a later look at status can't take the piece for a success.
TEST_F(ChildModule, WrongPieceLengthReportsExpectedThenReceived) {
    struct Case {
        Bytes piece;
        const char* text;
        std::uint8_t status;
        int result;
    };
    const Case cases[] = {
        {{0x03, 0x45}, "Rx data size mismatch 3 2\r\n", 0x03, 0},
        {{0x45}, "Rx data size mismatch 3 1\r\n", 0x45, 0},
        {{0x01, 0x02, 0x45, 0x48}, "Rx data size mismatch 3 4\r\n", 0x45, 0},
        // A wrong-length piece never passes, even where its status byte would
        // read 0x64 (here it is the reply data of a module with ID 100).
        {{0x64, 0x64}, "Rx data size mismatch 3 2\r\n", CM_STATUS_NONE, 0},
        {{0x64, 0x64, 0x64, 0x64}, "Rx data size mismatch 3 4\r\n", CM_STATUS_NONE, 0},
        {{0x64}, "Rx data size mismatch 3 1\r\n", CM_STATUS_NONE, 0},
        // No status byte at all: never a success.
        {{}, "Rx data size mismatch 3 0\r\n", CM_STATUS_NONE, 0},
    };
    for (const Case& c : cases) {
        child.id = 12;
        parent.replies.push_back(c.piece);
        EXPECT_EQ(child.GetId(), c.result) << c.text;
        EXPECT_STREQ(child.errorText, c.text);
        EXPECT_EQ(child.status, c.status) << c.text;
        EXPECT_EQ(child.id, 12) << "no reply data is copied from a wrong-length piece";
    }
}

TEST_F(ChildModule, NoOperationSucceedsOnAPieceThatDidNotArriveWhole) {
    // Each piece is one byte short or long, and reads 0x64 where the status
    // would stand: a module at ID 100 answering a shorter command, or an echo.
    struct Case {
        const char* name;
        std::function<int()> run;
        Bytes piece;
        const char* text;
    };
    ModuleParams params{};
    const Case cases[] = {
        {"Attach", [&] { return child.Attach(&parent, 0, CM_MASTER_ID); }, {0x64, 0x64},
         "Unable to open ID=255 module\r\n"},
        {"Close", [&] { return child.Close(); }, {0x64, 0x64}, "Rx data size mismatch 3 2\r\n"},
        {"Reset", [&] { return child.Reset(); }, {0x64}, "Rx data size mismatch 2 1\r\n"},
        {"Reset long", [&] { return child.Reset(); }, {0x00, 0x64, 0x64}, "Rx data size mismatch 2 3\r\n"},
        {"Check", [&] { return child.Check(); }, {0x64, 0x64}, "Rx data size mismatch 3 2\r\n"},
        {"SetId", [&] { return child.SetId(34); }, {0x64}, "Rx data size mismatch 2 1\r\n"},
        {"GetId", [&] { return child.GetId(); }, {0x64, 0x64}, "Rx data size mismatch 3 2\r\n"},
        {"ReadByte", [&] { return child.ReadByte(); }, {0x64, 0x64}, "Rx data size mismatch 3 2\r\n"},
        {"WriteByte", [&] { return child.WriteByte(7); }, {0x64, 0x64, 0x64}, "Rx data size mismatch 2 3\r\n"},
        {"SetParams", [&] { return child.SetParams(&params); }, {0x64}, "Rx data size mismatch 2 1\r\n"},
        {"GetParams", [&] { return child.GetParams(&params); }, {0x64, 0x64}, "Rx data size mismatch 14 2\r\n"},
    };
    for (const Case& c : cases) {
        // Known values are put back for each row, so a write by one operation can't hide behind
        // that of an earlier one.
        child.id = 12;
        child.byteValue = 0x5A;
        std::memset(params.bytes, 0xA5, sizeof params.bytes);
        parent.replies.push_back(c.piece);
        EXPECT_EQ(c.run(), 0) << c.name;
        EXPECT_NE(child.status, CM_STATUS_OK) << c.name;
        // Attach replaces the mismatch text with its own, so its row expects a different message
        // from the others.
        EXPECT_STREQ(child.errorText, c.text) << c.name;
        // Attach stores the requested ID before the exchange, so it stays after the failure;
        // SetId(34) waits for success and leaves 12. The std::string makes this compare characters
        // and not pointers.
        EXPECT_EQ(child.id, c.name == std::string("Attach") ? CM_MASTER_ID : 12) << c.name;
        EXPECT_EQ(child.byteValue, 0x5A) << c.name;
        for (std::uint8_t b : params.bytes) ASSERT_EQ(b, 0xA5) << c.name;
    }
    EXPECT_EQ(recording_sleep::Calls(), std::vector<std::uint32_t>{}) << "no Reset waited";
}

TEST_F(ChildModule, NoPieceEverWritesPastTheReplyTarget) {
    // Every piece of 0 to 70 bytes, with several fillers, against GetId's
    // one-byte target inside guard bytes.
    struct Guarded {
        std::uint8_t before[8];
        std::uint8_t target;
        std::uint8_t after[8];
    };
    // With filler 0x00 the three-byte piece has a matching checksum (0 + 0 = 0), so the copy into
    // the target really runs; with 0x64 and 0xFF the sum of the first two bytes differs from the
    // third.
    for (int fill : {0x00, 0x64, 0xFF}) {
        for (std::uint16_t length = 0; length <= 70; ++length) {
            Guarded g;
            std::memset(&g, 0xA5, sizeof g);
            Bytes piece(length, static_cast<std::uint8_t>(fill));
            // Sets by hand what a command leaves behind for its reply, so that Receive runs
            // without a transfer. The target must be set again in each pass because g is a new
            // object there.
            child.expectedReplyLength = 3;
            child.replyTarget = &g.target;
            // An empty piece comes as a null pointer with length 0, which Receive must accept
            // without reading.
            child.Receive(piece.empty() ? nullptr : piece.data(), length);
            for (std::uint8_t b : g.before) ASSERT_EQ(b, 0xA5) << "length " << length;
            for (std::uint8_t b : g.after) ASSERT_EQ(b, 0xA5) << "length " << length;
            // The status was OK after SetUp, so the first empty piece passes only if Receive
            // overwrites it.
            if (length == 0) {
                EXPECT_NE(child.status, CM_STATUS_OK);
            }
        }
    }
}

// The check works on the low byte: 255, 0x1FF and -1 all end in 0xFF, the ID kept for the master.
// A refusal comes before anything is sent or stored.
TEST_F(ChildModule, SetIdRefusesTheMasterIdWithoutSending) {
    for (std::int32_t value : {255, 0x1FF, -1}) {
        child.errorText[0] = '\0';
        child.id = 12;
        EXPECT_EQ(child.SetId(value), 0) << value;
        EXPECT_STREQ(child.errorText, "ID=255(CM_MASTER_ID) isn't permitted\r\n");
        EXPECT_EQ(child.id, 12);
    }
    EXPECT_TRUE(parent.transfers.empty());
}

TEST_F(ChildModule, FailedTransferNamesTheParent) {
    parent.transferSucceeds = false;
    child.id = 12;
    EXPECT_EQ(child.GetId(), 0);
    EXPECT_STREQ(child.errorText, "ParentModule transfer error!\r\n");
    EXPECT_EQ(child.SetId(34), 0);
    EXPECT_EQ(child.id, 12) << "a failed SetId keeps the old ID";
}

// The parent, channel and ID are stored before the exchange and aren't rolled back, so after a
// failed Attach the module still points at the new parent, which must outlive its use.
TEST_F(ChildModule, AttachReportsItsOwnFailuresAndKeepsWhatItStored) {
    ChildModule::TearDown();
    ControlModule other;

    FakeParent failing;
    failing.transferSucceeds = false;
    EXPECT_EQ(other.Attach(&failing, 2, 255), 0);
    EXPECT_STREQ(other.errorText, "Unable to open ID=255 module\r\n");
    EXPECT_EQ(other.parent, &failing);
    EXPECT_EQ(other.channel, 2);
    EXPECT_EQ(other.id, 255);

    // Good status and checksum, but a reply byte of 1: the module answered, so the text differs
    // from the one for a module that couldn't be opened.
    parent.replies.push_back({0x01, 0x64, 0x65});
    EXPECT_EQ(other.Attach(&parent, 0, 9), 0);
    EXPECT_STREQ(other.errorText, "Unexpected return value\r\n");

    parent.replies.push_back({0x00, 0x45, 0x45});
    EXPECT_EQ(other.Attach(&parent, 0, 9), 0);
    EXPECT_STREQ(other.errorText, "Unable to open ID=9 module\r\n");

    parent.replies.push_back({0x00, 0x64, 0x64});
    // Channel 1 succeeds with a reply byte of 0, so with a parent that byte is tested against 0
    // and not against the channel.
    EXPECT_EQ(other.Attach(&parent, 1, 9), 1);
    EXPECT_EQ(other.parent, &parent);
}

// The 1000 ms wait belongs to a reset that the module accepted. Neither a failed status nor a
// failed transfer may cost the caller that second.
TEST_F(ChildModule, ResetWaitsASecondOnlyAfterSuccess) {
    parent.replies.push_back({0x64, 0x64});
    EXPECT_EQ(child.Reset(), 1);
    EXPECT_EQ(recording_sleep::Calls(), std::vector<std::uint32_t>{1000});

    recording_sleep::Calls().clear();
    parent.replies.push_back({0x45, 0x45});
    EXPECT_EQ(child.Reset(), 0);
    parent.transferSucceeds = false;
    EXPECT_EQ(child.Reset(), 0);
    EXPECT_TRUE(recording_sleep::Calls().empty());
}

// With sendNow 0 no reply has arrived when Command returns, so its result comes from the status
// already there: 1 after the good Attach, 0 after the 0x45 of GetId. It says nothing about the
// queued command.
TEST_F(ChildModule, QueuedCommandReportsThePreviousStatus) {
    std::uint8_t reply = 0;
    EXPECT_EQ(child.Command(CM_CMD_GET_ID, nullptr, 0, &reply, 1, 0), 1);
    EXPECT_EQ(parent.transfers.back().sendNow, 0);

    parent.replies.push_back({0x03, 0x45, 0x48});
    child.GetId();
    EXPECT_EQ(child.Command(CM_CMD_GET_ID, nullptr, 0, &reply, 1, 0), 0);
}

// Code, payload and checksum share the 64 bytes: 1 + 63 + 1 = 65 is refused, 1 + 62 + 1 = 64 just
// fits. With the checksum off, 63 bytes fit as well.
TEST_F(ChildModule, PayloadThatDoesNotFitTheRequestBufferIsRefused) {
    std::uint8_t payload[80] = {};
    EXPECT_EQ(child.Command(CM_CMD_WRITE_BYTE, payload, 63, nullptr, 0, 1), 0);
    EXPECT_STREQ(child.errorText, "Command 7 payload of 63 bytes exceeds the 64-byte request buffer\r\n");
    EXPECT_TRUE(parent.transfers.empty());

    EXPECT_EQ(child.Command(CM_CMD_WRITE_BYTE, payload, 62, nullptr, 0, 1), 1);
    ASSERT_EQ(parent.transfers.size(), 1u);
    EXPECT_EQ(parent.transfers[0].frame.size(), 64u);

    child.useChecksum = 0;
    parent.transfers.clear();
    EXPECT_EQ(child.Command(CM_CMD_WRITE_BYTE, payload, 63, nullptr, 0, 1), 1);
    EXPECT_EQ(OnlyTransfer().frame.size(), 64u);
}

// The flag works on both directions at once: the frame is the bare code, and the expected length
// drops from 3 to 2, data and status.
TEST_F(ChildModule, WithoutChecksumFramesAndPiecesCarryNone) {
    child.useChecksum = 0;
    parent.replies.push_back({0x08, 0x64});
    EXPECT_EQ(child.GetId(), 1);
    EXPECT_EQ(OnlyTransfer().frame, Bytes{0x05});
    EXPECT_EQ(OnlyTransfer().expectedLength, 2);
    EXPECT_EQ(child.id, 8);
}

// Success doesn't clear errorText, so a caller must go by the result and not by whether the text
// is empty.
TEST_F(ChildModule, SuccessLeavesTheLastFailureTextStanding) {
    parent.replies.push_back({0x03, 0x45});
    EXPECT_EQ(child.GetId(), 0);
    parent.replies.push_back({0x03, 0x64, 0x67});
    EXPECT_EQ(child.GetId(), 1);
    EXPECT_STREQ(child.errorText, "Rx data size mismatch 3 2\r\n");
}

// The status starts as OK and, with nobody to answer, stays so; that is why these operations
// return 1.
TEST(ModuleWithoutParent, OperationsRunLocallyAndSendNothing) {
    recording_sleep::Calls().clear();
    ControlModule module;
    EXPECT_EQ(module.status, CM_STATUS_OK);
    EXPECT_STREQ(module.errorText, "");
    EXPECT_EQ(module.Open(5), 1);
    EXPECT_EQ(module.parent, nullptr);
    EXPECT_EQ(module.channel, 0);
    EXPECT_EQ(module.GetId(), 1);
    EXPECT_EQ(module.id, 5);
    EXPECT_EQ(module.SetId(9), 1);
    EXPECT_EQ(module.id, 9);
    EXPECT_EQ(module.ReadByte(), 1);
    EXPECT_EQ(module.WriteByte(1), 1);
    ModuleParams params{};
    EXPECT_EQ(module.SetParams(&params), 1);
    EXPECT_EQ(module.GetParams(&params), 1);
    EXPECT_EQ(module.Reset(), 1);
    EXPECT_EQ(recording_sleep::Calls(), std::vector<std::uint32_t>{1000});
    // Nothing confirms a close or a check without a module to answer.
    EXPECT_EQ(module.Close(), 0);
    EXPECT_EQ(module.Check(), 0);
    // Attach without parent: the reply byte is the channel itself.
    EXPECT_EQ(module.Attach(nullptr, 0, 4), 1);
    // Attach accepts only a reply byte of 0, so channel 0 opens and channel 1 is refused.
    EXPECT_EQ(module.Attach(nullptr, 1, 4), 0);
    EXPECT_STREQ(module.errorText, "Unexpected return value\r\n");
}

TEST(ModuleWithoutParent, ErrorTextIsCutAt255Characters) {
    ControlModule module;
    // Longer than the text can be, to show that SetError cuts it and still leaves room for the
    // terminator.
    const std::string longText(400, 'x');
    module.SetError("%s", longText.c_str());
    EXPECT_EQ(std::strlen(module.errorText), 255u);
}

}  // namespace
