#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

sim::Fault FaultOf(sim::FaultKind kind, std::uint32_t value = 0, std::uint32_t nth = 0) {
    sim::Fault fault{kind};
    fault.value = value;
    fault.nth = nth;
    return fault;
}

// An open master on the simulated bus with one child object attached to it.
class Relay : public SimBusTest {
protected:
    void Start(std::uint8_t childId, std::vector<sim::Fault> faults = {}) {
        sim::MasterUnit& unit = bus().AddMaster(1);
        sim::ChildUnit child;
        child.id = childId;
        unit.children.push_back(child);
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        ASSERT_EQ(module.Attach(&master, 0, CM_MASTER_ID), 1);
        unit.faults = std::move(faults);
        bus().ClearLog();
    }

    std::vector<std::uint32_t> ReadCounts() {
        std::vector<std::uint32_t> counts;
        for (const sim::Call& call : bus().Log()) {
            if (call.function == "FT_Read") counts.push_back(call.args.at(0));
        }
        return counts;
    }

    KT47 master;
    ControlModule module;
};

TEST_F(Relay, ChildCommandTravelsAsOneRelayRequest) {
    Start(7);
    EXPECT_EQ(module.GetId(), 1);
    EXPECT_EQ(module.id, 7);
    EXPECT_EQ(BytesOf("FT_Write"), (std::vector<Bytes>{{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}}));
    // First the least the reply can hold (a header, an empty piece, the
    // master's status), then the rest of the 3 bytes its header promises.
    EXPECT_EQ(ReadCounts(), (std::vector<std::uint32_t>{5, 3}));
    EXPECT_EQ(BytesOf("FT_Read"), (std::vector<Bytes>{{0x00, 0xFF, 0x03, 0x00, 0x07}, {0x64, 0x6B, 0x64}}));
    EXPECT_EQ(master.pendingCount, 0);
    EXPECT_EQ(master.relayLength, 0);
    EXPECT_EQ(master.relayReplyLength, 0);
}

TEST_F(Relay, RequestSizeLimitCountsTheCodeByteAndEveryRecord) {
    Start(5);
    module.id = 5;
    std::uint8_t frame[256] = {};
    struct Case {
        std::vector<std::uint16_t> queuedFirst;
        std::uint16_t frameLength;
        int accepted;
    };
    const Case cases[] = {
        {{}, 248, 1},
        {{}, 249, 0},
        {{2}, 240, 1},
        {{2}, 241, 0},
    };
    for (const Case& c : cases) {
        master.relayLength = 0;
        master.pendingCount = 0;
        for (std::uint16_t length : c.queuedFirst) ASSERT_EQ(master.Transfer(&module, frame, length, 2, 0), 1);
        const std::int32_t before = master.relayLength;
        const std::uint8_t pendingBefore = master.pendingCount;
        std::strcpy(master.errorText, "");
        EXPECT_EQ(master.Transfer(&module, frame, c.frameLength, 2, 0), c.accepted) << c.frameLength;
        if (c.accepted) {
            EXPECT_EQ(master.relayLength, std::max(before, 1) + 6 + c.frameLength);
            EXPECT_STREQ(master.errorText, "");
        } else {
            EXPECT_STREQ(master.errorText, "TX size exceeded by ID 5 module");
            EXPECT_EQ(master.relayLength, before == 0 ? 1 : before) << "a refused record adds nothing";
            EXPECT_EQ(master.pendingCount, pendingBefore);
        }
    }
    EXPECT_TRUE(bus().Log().empty()) << "nothing was sent";
}

TEST_F(Relay, ReplySizeLimitKeepsTheEarlierRecords) {
    Start(5);
    module.id = 5;
    std::uint8_t frame[2] = {0x05, 0x05};
    ASSERT_EQ(master.Transfer(&module, frame, 2, 100, 0), 1);  // 104 reply bytes queued
    EXPECT_EQ(master.Transfer(&module, frame, 2, 148, 0), 0);  // 104 + 148 + 5 = 257
    EXPECT_STREQ(master.errorText, "RX size size exceeded by ID 5 module");
    EXPECT_EQ(master.pendingCount, 1);
    EXPECT_EQ(master.relayReplyLength, 104);
    EXPECT_EQ(master.Transfer(&module, frame, 2, 147, 0), 1);  // exactly 256
    EXPECT_EQ(master.relayReplyLength, 255);
}

TEST_F(Relay, ChildSeesTheTransferErrorAndTheMasterKeepsTheCause) {
    Start(5);
    module.id = 5;
    master.relayLength = 249;  // a started queue near its limit: 1 + 249 + 6 + 2 > 256
    EXPECT_EQ(module.GetId(), 0);
    EXPECT_STREQ(module.errorText, "ParentModule transfer error!\r\n");
    EXPECT_STREQ(master.errorText, "TX size exceeded by ID 5 module");
    EXPECT_TRUE(bus().Log().empty());
}

TEST_F(Relay, FailedExchangeIsNeverSentAgain) {
    // SetId(34) to the child at 12 fails in its exchange; the next, unrelated
    // command carries its own record alone. Whether the child took 34 depends
    // on whether the request reached the master, and the next command's
    // result says so.
    struct Case {
        const char* name;
        sim::Fault fault;
        std::uint8_t childAfter;
    };
    const Case cases[] = {
        {"reply lost", FaultOf(sim::FaultKind::Silent, 0, 2), 34},
        {"write fails", FaultOf(sim::FaultKind::WriteError, FT_IO_ERROR, 2), 12},
        // The reply stays in the driver: it must not pass for the next one.
        {"read fails", FaultOf(sim::FaultKind::ReadError, FT_IO_ERROR, 2), 34},  // in the second exchange
    };
    for (const Case& c : cases) {
        bus().Clear();
        KT47 link;
        ControlModule child;
        bus().AddMaster(1).children.push_back(sim::ChildUnit{});
        ASSERT_EQ(link.Open(CM_MASTER_ID), 1);
        ASSERT_EQ(child.Attach(&link, 0, 12), 1) << c.name;
        bus().Master(0).faults = {c.fault};
        EXPECT_EQ(child.SetId(34), 0) << c.name;
        EXPECT_STREQ(child.errorText, "ParentModule transfer error!\r\n") << c.name;
        EXPECT_EQ(child.id, 12) << c.name;
        EXPECT_EQ(link.pendingCount, 0) << c.name;
        EXPECT_EQ(link.relayLength, 0) << c.name;
        EXPECT_EQ(link.relayReplyLength, 0) << c.name;

        bus().ClearLog();
        EXPECT_EQ(child.WriteByte(7), c.childAfter == 12 ? 1 : 0) << c.name;
        EXPECT_EQ(BytesOf("FT_Write"),
                  (std::vector<Bytes>{{0x08, 0x01, 0x00, 0x0C, 0x03, 0x00, 0x02, 0x00, 0x07, 0x07, 0x0E}}))
            << c.name;
        // Where the child took 34 the piece at 12 is empty: nothing more is read.
        EXPECT_EQ(ReadCounts(), c.childAfter == 12 ? (std::vector<std::uint32_t>{5, 2}) : std::vector<std::uint32_t>{5})
            << c.name;
        EXPECT_EQ(bus().Master(0).children.at(0).id, c.childAfter) << c.name;
        EXPECT_EQ(CallNames().front(), "FT_Purge 1 @0") << c.name << ": what the failed exchange left is dropped first";
    }
}

TEST_F(Relay, QueuedModulesLearnThatTheirExchangeFailed) {
    Start(7);
    ControlModule queued;
    ASSERT_EQ(queued.Attach(&master, 0, 7), 1);
    std::uint8_t reply = 0xEE;
    bus().Master(0).faults = {FaultOf(sim::FaultKind::Silent)};
    ASSERT_EQ(queued.Command(CM_CMD_GET_ID, nullptr, 0, &reply, 1, 0), 1) << "only queued";
    EXPECT_EQ(module.GetId(), 0);
    EXPECT_STREQ(module.errorText, "ParentModule transfer error!\r\n");
    EXPECT_STREQ(queued.errorText, "Rx data size mismatch 3 0\r\n");
    EXPECT_NE(queued.status, CM_STATUS_OK);
    EXPECT_NE(module.status, CM_STATUS_OK);
    EXPECT_EQ(reply, 0xEE);
    EXPECT_EQ(master.pendingCount, 0);
}

TEST_F(Relay, ModuleDestroyedAfterItsFailedCommandIsNeverTouchedAgain) {
    Start(7, {FaultOf(sim::FaultKind::Silent, 0, 3)});  // exchange 1 was the fixture's Attach
    {
        ControlModule shortLived;
        ASSERT_EQ(shortLived.Attach(&master, 0, CM_MASTER_ID), 1);
        EXPECT_EQ(shortLived.GetId(), 0);
    }
    // Were its record still queued, this exchange would hand it a piece (and
    // the sanitizers would stop here).
    EXPECT_EQ(module.GetId(), 1);
    EXPECT_EQ(module.id, 7);
    EXPECT_EQ(BytesOf("FT_Write").back(), (Bytes{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}));
}

TEST_F(Relay, FailedExchangesNeverFillTheRequest) {
    Start(7, {FaultOf(sim::FaultKind::Silent)});
    for (int i = 0; i < 50; ++i) ASSERT_EQ(module.GetId(), 0) << i;
    EXPECT_STREQ(master.errorText, "Read size missmatch: required 8  actual 0  Status 0\r\n");
    bus().Master(0).faults.clear();
    bus().ClearLog();
    EXPECT_EQ(module.GetId(), 1);
    EXPECT_EQ(module.id, 7);
    EXPECT_EQ(BytesOf("FT_Write"), (std::vector<Bytes>{{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}}));
    EXPECT_EQ(ReadCounts(), (std::vector<std::uint32_t>{5, 3}));
}

TEST_F(Relay, CloseAndOpenDropWhatIsQueued) {
    Start(7);
    for (bool closeFirst : {true, false}) {
        // Queued on the open link, then closed; or queued on the closed link.
        std::uint8_t reply = 0xEE;
        module.id = CM_MASTER_ID;
        if (!closeFirst) master.Close();
        ASSERT_EQ(module.Command(CM_CMD_GET_ID, nullptr, 0, &reply, 1, 0), 1);
        if (closeFirst) {
            master.Close();
            EXPECT_EQ(master.pendingCount, 0);
        }
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        EXPECT_EQ(master.pendingCount, 0);
        EXPECT_NE(module.status, CM_STATUS_OK) << "the queued record never went out";
        EXPECT_EQ(reply, 0xEE);
        bus().ClearLog();
        EXPECT_EQ(module.GetId(), 1);
        EXPECT_EQ(BytesOf("FT_Write"),
                  (std::vector<Bytes>{{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}}));
    }
}

TEST_F(Relay, ClosedMasterFailsTheChildWithoutACause) {
    Start(7);
    master.Close();
    std::strcpy(master.errorText, "");
    EXPECT_EQ(module.GetId(), 0);
    EXPECT_STREQ(module.errorText, "ParentModule transfer error!\r\n");
    EXPECT_STREQ(master.errorText, "");
}

TEST_F(Relay, ShortFirstPieceStillServesTheSecondChildAtTheStatedOffset) {
    bus().AddMaster(1);
    for (std::uint8_t id : {10, 11}) {
        sim::ChildUnit child;
        child.id = id;
        bus().Master(0).children.push_back(child);
    }
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ControlModule first;
    ControlModule second;
    first.Attach(&master, 0, 10);
    second.Attach(&master, 0, 11);
    bus().ClearLog();

    // The first child asks for two reply bytes where the module answers one:
    // its piece arrives a byte shorter than queued, and so does the reply.
    std::uint8_t reply[2] = {0xEE, 0xEE};
    EXPECT_EQ(first.Command(CM_CMD_GET_ID, nullptr, 0, reply, 2, 0), 1);
    EXPECT_EQ(second.GetId(), 1);
    EXPECT_EQ(second.id, 11);
    EXPECT_STREQ(first.errorText, "Rx data size mismatch 4 3\r\n");
    EXPECT_NE(first.status, CM_STATUS_OK) << "its piece reads 0A 64 6E: the 0x64 is no status";
    EXPECT_EQ(reply[0], 0xEE);
    // A piece of another length than its record asked for: the rest of the
    // reply is read at its full length, as one read would, and comes a byte short.
    EXPECT_EQ(ReadCounts(), (std::vector<std::uint32_t>{9, 7}));
    EXPECT_EQ(bus().Log().back().count, 6u);
}

TEST_F(Relay, AReplyIsReadByTheBytesThatMustComeAndWaitsOnlyForMissingOnes) {
    // GET_ID records to IDs 3, 4 and 5 (or the first only) on a bus with the
    // given children. Each read asks only for what the reply must hold by
    // then; a read waits out its timeout (the virtual clock moves on by it)
    // only when such bytes do not come.
    struct Case {
        const char* name;
        const char* bus;
        int records;
        std::vector<std::uint32_t> reads;  // the counts asked
        bool waited;
        std::vector<int> ok;               // each record's command result
        const char* masterText;            // "" where the master's exchange is not to fail
    };
    const Case cases[] = {
        {"an empty piece", "master=1;child=9", 1, {5}, false, {0}, ""},
        // 13: three headers with empty pieces and the status; then the 3 bytes
        // of the first piece and of the third, as their headers come in.
        {"a gap among whole pieces", "master=1;child=3;child=5", 3, {13, 3, 3}, false, {1, 0, 1}, ""},
        {"whole pieces", "master=1;child=3;child=4;child=5", 3, {13, 6, 3}, false, {1, 1, 1}, ""},
        // A header stating more than the request allows: the rest of the
        // whole length is read, and it comes.
        {"a piece longer than asked", "master=1;child=3;fault=length:200", 1, {5, 3}, false, {0}, ""},
        // A last byte that is no success: the rest is read, as one read
        // would, and waits out the timeout.
        {"the master refuses", "master=1;child=9;fault=status:0x3F", 1, {5, 3}, true, {0},
         "Read size missmatch: required 8  actual 5  Status 63\r\n"},
        {"a silent master", "master=1;child=3;fault=silent", 1, {5}, true, {0},
         "Read size missmatch: required 8  actual 0  Status 0\r\n"},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus().Describe(c.bus, &error)) << error;
        KT47 link;
        ASSERT_EQ(link.Open(CM_MASTER_ID), 1) << c.name;
        ASSERT_EQ(link.SetTimeouts(20), 1);
        link.errorText[0] = '\0';
        ControlModule children[3];
        for (int i = 0; i < c.records; ++i) {
            children[i].parent = &link;
            children[i].channel = 0;
            children[i].id = static_cast<std::uint8_t>(3 + i);
        }
        bus().ClearLog();
        const std::uint64_t before = bus().NowMs();
        std::uint8_t unused = 0;
        for (int i = 0; i < c.records; ++i) {
            children[i].Command(CM_CMD_GET_ID, nullptr, 0, &unused, 1, i + 1 == c.records ? 1 : 0);
        }
        EXPECT_EQ(ReadCounts(), c.reads) << c.name;
        EXPECT_EQ(bus().NowMs() - before, c.waited ? 20u : 0u) << c.name;
        for (int i = 0; i < c.records; ++i) {
            EXPECT_EQ(children[i].status == CM_STATUS_OK ? 1 : 0, c.ok[i]) << c.name << ", record " << i;
        }
        EXPECT_STREQ(link.errorText, c.masterText) << c.name;
        link.Close();
    }
}

TEST_F(Relay, PiecesThatRunPastTheReceivedBytesFailTheirChildren) {
    struct Case {
        const char* name;
        sim::Fault fault;
        std::uint8_t channel;  // the first byte of the reply record echoes it
    };
    const Case cases[] = {
        // The reply is complete but its record states a piece longer than the reply.
        {"lying length", FaultOf(sim::FaultKind::LyingLength, 9), 0},
        {"lying length 0xFFFF", FaultOf(sim::FaultKind::LyingLength, 0xFFFF), 0},
        // The reply stops inside the piece on a byte 0x64, so the exchange is accepted.
        {"cut after the piece's status", FaultOf(sim::FaultKind::CutReply, 6), 0},
        // Only the first byte of the record header arrives, and it is 0x64.
        {"cut inside the header", FaultOf(sim::FaultKind::CutReply, 1), 0x64},
    };
    for (const Case& c : cases) {
        bus().Clear();
        sim::MasterUnit& unit = bus().AddMaster(1);
        unit.children.push_back(sim::ChildUnit{});
        KT47 link;
        ControlModule child;
        ASSERT_EQ(link.Open(CM_MASTER_ID), 1);
        ASSERT_EQ(child.Attach(&link, c.channel, CM_MASTER_ID), 1) << c.name;
        unit.faults = {c.fault};
        EXPECT_EQ(child.GetId(), 0) << c.name;
        EXPECT_NE(child.status, CM_STATUS_OK) << c.name;
        EXPECT_EQ(child.id, CM_MASTER_ID) << c.name;
        EXPECT_STREQ(child.errorText, "Rx data size mismatch 3 0\r\n") << c.name;
        EXPECT_EQ(link.pendingCount, 0) << c.name;
    }
}

TEST_F(Relay, ChildWithoutAPieceOfItsOwnFails) {
    Start(12);
    ControlModule absent;
    absent.Attach(&master, 0, 99);  // no module answers to 99: an empty piece
    EXPECT_STREQ(absent.errorText, "Unable to open ID=99 module\r\n");
    EXPECT_NE(absent.status, CM_STATUS_OK);
}

}  // namespace
