/*
 * Runs the master's link against the simulated driver and checks results and stored fields
 * together with the driver calls made and their order. A typical test adds master units, opens the
 * first and clears the log, so that CallNames and BytesOf show just the call under test. Faults
 * attached to a unit make chosen driver calls fail or spoil a reply. A direct command goes out as
 * its code and payload with no checksum, and its reply ends in a status byte. Tests that loop over
 * cases clear the bus each time, so no unit or fault carries over.
 */
#include "kt47/master/KT47.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

class KT47Link : public SimBusTest {
protected:
    // A master opened as the first device, its Open calls forgotten.
    void OpenFirst(KT47& master) {
        // A failed ASSERT leaves this helper and not the test that called it; the test goes on
        // with a master that is not open.
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        bus().ClearLog();
    }

    // What value means depends on the kind: the status byte for WrongStatus, the bytes let through
    // for CutReply, the driver's code for the error kinds. nth picks one call by number, as the
    // reset test does with 2 and 3 to spare the timeouts call of Open.
    static sim::Fault FaultOf(sim::FaultKind kind, std::uint32_t value = 0, std::uint32_t nth = 0) {
        sim::Fault fault{kind};
        fault.value = value;
        fault.nth = nth;
        return fault;
    }
};

TEST_F(KT47Link, ConstructionLeavesItClosedWithDefaults) {
    KT47 master;
    EXPECT_EQ(master.handle, nullptr);
    EXPECT_EQ(master.timeoutMs, 2000u);
    EXPECT_EQ(master.status, CM_STATUS_OK);
    EXPECT_EQ(master.pendingCount, 0);
    EXPECT_EQ(master.relayLength, 0);
    EXPECT_STREQ(master.errorText, "");
    EXPECT_EQ(master.useChecksum, 1);
    for (int i = 0; i < KT47::kBufferSize; ++i) {
        ASSERT_EQ(master.txBuffer[i], 0);
        ASSERT_EQ(master.rxBuffer[i], 0);
    }
    EXPECT_TRUE(bus().Log().empty());
}

TEST_F(KT47Link, OpenWithoutDevicesSaysSo) {
    KT47 master;
    EXPECT_EQ(master.Open(CM_MASTER_ID), 0);
    EXPECT_STREQ(master.errorText, "No FT device found\r\n");
    EXPECT_EQ(master.handle, nullptr);
    EXPECT_EQ(CallNames(), Names{"FT_ListDevices 2147483648"});
}

// Each failed FT_Open is followed by FT_Close even though no handle came back, which is why those
// entries name no device. The text speaks of the target ID although any device would have done.
TEST_F(KT47Link, OpenWhenNoDeviceOpensTriesEachAndClosesEach) {
    bus().AddMaster(3).opens = false;
    bus().AddMaster(7).opens = false;
    KT47 master;
    EXPECT_EQ(master.Open(CM_MASTER_ID), 0);
    EXPECT_STREQ(master.errorText, "Target ID device not found\r\n");
    EXPECT_EQ(master.handle, nullptr);
    EXPECT_EQ(CallNames(), (Names{"FT_ListDevices 2147483648", "FT_Open 0 @0", "FT_Close", "FT_Open 1 @1", "FT_Close"}));
}

TEST_F(KT47Link, OpenFirstTakesTheFirstDeviceThatOpens) {
    bus().AddMaster(3).opens = false;
    bus().AddMaster(7);
    bus().AddMaster(9);
    KT47 master;
    master.id = 42;
    EXPECT_EQ(master.Open(CM_MASTER_ID), 1);
    EXPECT_NE(master.handle, nullptr);
    EXPECT_EQ(master.id, 42) << "Open never stores its argument";
    EXPECT_EQ(CallNames(), (Names{"FT_ListDevices 2147483648", "FT_Open 0 @0", "FT_Close", "FT_Open 1 @1",
                                  "FT_SetTimeouts 2000,2000 @1", "FT_SetLatencyTimer 0 @1"}));
    EXPECT_TRUE(bus().IsOpen(1));
}

// Timeouts are set before a device is asked for its ID, so a mute one cannot hold up the search
// for longer than that. Device 0 answers 3 and is closed before device 1 is opened; the latency
// timer is set on the device that is kept, after the match.
TEST_F(KT47Link, OpenByIdAsksEachDeviceAndKeepsTheMatch) {
    bus().AddMaster(3);
    bus().AddMaster(7);
    KT47 master;
    EXPECT_EQ(master.Open(7), 1);
    EXPECT_EQ(master.id, 7);
    EXPECT_EQ(CallNames(),
              (Names{"FT_ListDevices 2147483648", "FT_Open 0 @0", "FT_SetTimeouts 2000,2000 @0", "FT_Write 1 @0",
                     "FT_Read 2 @0", "FT_Close @0", "FT_Open 1 @1", "FT_SetTimeouts 2000,2000 @1", "FT_Write 1 @1",
                     "FT_Read 2 @1", "FT_SetLatencyTimer 0 @1"}));
    EXPECT_EQ(BytesOf("FT_Write"), (std::vector<Bytes>{{0x05}, {0x05}}));
    EXPECT_EQ(BytesOf("FT_Read"), (std::vector<Bytes>{{0x03, 0x64}, {0x07, 0x64}}));
    EXPECT_FALSE(bus().IsOpen(0));
    EXPECT_TRUE(bus().IsOpen(1));
}

// Each answer is stored in id as the search goes on, so after the failure id is 4, the last device
// asked, and not the 7 that was wanted. The result is what tells a caller whether id can be used.
TEST_F(KT47Link, OpenByIdThatNoDeviceHasLeavesTheLastAnswer) {
    bus().AddMaster(3);
    bus().AddMaster(4);
    KT47 master;
    EXPECT_EQ(master.Open(7), 0);
    EXPECT_STREQ(master.errorText, "Target ID device not found\r\n");
    EXPECT_EQ(master.id, 4);
    EXPECT_EQ(master.handle, nullptr);
    EXPECT_FALSE(bus().IsOpen(0));
    EXPECT_FALSE(bus().IsOpen(1));
}

// Failing to set timeouts does not stop Open: it returns 1 with a usable handle and leaves the
// text behind. Success must be read from the result, not from an empty errorText.
TEST_F(KT47Link, OpenCarriesOnWhenTimeoutsFail) {
    bus().AddMaster(1).faults.push_back(FaultOf(sim::FaultKind::TimeoutsError));
    KT47 master;
    EXPECT_EQ(master.Open(CM_MASTER_ID), 1);
    EXPECT_STREQ(master.errorText, "FT_SetTimeouts failed\n");
    EXPECT_EQ(master.ftStatus, static_cast<FT_STATUS>(FT_IO_ERROR));
    EXPECT_NE(master.handle, nullptr);
}

TEST_F(KT47Link, GetIdOnTheMasterIsADirectExchangeWithoutChecksum) {
    bus().AddMaster(7);
    KT47 master;
    OpenFirst(master);
    EXPECT_EQ(master.GetId(), 1);
    EXPECT_EQ(master.id, 7);
    EXPECT_EQ(master.status, CM_STATUS_OK);
    EXPECT_EQ(CallNames(), (Names{"FT_Write 1 @0", "FT_Read 2 @0"}));
    EXPECT_EQ(BytesOf("FT_Write"), std::vector<Bytes>{{0x05}});

    // A complete reply succeeds whatever its status byte says.
    bus().Master(0).faults.push_back(FaultOf(sim::FaultKind::WrongStatus, 0x45));
    // Cleared so that the second reply has to store the 7 again. The result of 1 stands for a full
    // reply, and callers who care about the status must look at it themselves.
    master.id = 0;
    EXPECT_EQ(master.GetId(), 1);
    EXPECT_EQ(master.id, 7);
    EXPECT_EQ(master.status, 0x45);
}

TEST_F(KT47Link, ShortDirectReplyFailsWhateverItsLastByte) {
    // The master answers its reply data and status; the read times out after
    // the first bytes. A last byte of 0x64 there is reply data, not a status.
    struct Case {
        const char* name;
        std::uint8_t fill;  // the master's ID, byte and parameters
        std::uint32_t cut;
        std::function<int(KT47&, ModuleParams&)> run;
        const char* text;
        std::uint8_t status;
    };
    // The text gives the last byte that arrived as the status: 0x45 prints as 69, 0x64 as 100. A
    // last byte of 0x64 is stored as CM_STATUS_NONE, or reply data would look like success; other
    // values are kept. Parameters need 12 bytes and a status, 13 in all, and are cut at 5. The
    // first byte of Check's reply is 3 whatever the fill.
    const Case cases[] = {
        {"GetId, 0x45 arrives", 0x45, 1, [](KT47& m, ModuleParams&) { return m.GetId(); },
         "Read size missmatch: required 2  actual 1  Status 69\r\n", 0x45},
        {"GetId of master 100, 0x64 arrives", 0x64, 1, [](KT47& m, ModuleParams&) { return m.GetId(); },
         "Read size missmatch: required 2  actual 1  Status 100\r\n", CM_STATUS_NONE},
        {"ReadByte", 0x64, 1, [](KT47& m, ModuleParams&) { return m.ReadByte(); },
         "Read size missmatch: required 2  actual 1  Status 100\r\n", CM_STATUS_NONE},
        {"GetParams", 0x64, 5, [](KT47& m, ModuleParams& p) { return m.GetParams(&p); },
         "Read size missmatch: required 13  actual 5  Status 100\r\n", CM_STATUS_NONE},
        {"Check", 0x64, 1, [](KT47& m, ModuleParams&) { return m.Check(); },
         "Read size missmatch: required 2  actual 1  Status 3\r\n", 0x03},
    };
    for (const Case& c : cases) {
        bus().Clear();
        sim::MasterUnit& unit = bus().AddMaster(c.fill);
        unit.byteValue = c.fill;
        unit.params.fill(c.fill);
        unit.faults.push_back(FaultOf(sim::FaultKind::CutReply, c.cut));
        KT47 master;
        OpenFirst(master);
        // Marks that differ from both fill values, here and in the parameters below, show that a
        // short reply stores nothing in the fields or in the caller's record.
        master.id = 0x11;
        master.byteValue = 0x22;
        ModuleParams params{};
        std::memset(params.bytes, 0xA5, sizeof params.bytes);
        EXPECT_EQ(c.run(master, params), 0) << c.name;
        EXPECT_STREQ(master.errorText, c.text) << c.name;
        EXPECT_EQ(master.status, c.status) << c.name;
        EXPECT_EQ(master.id, 0x11) << c.name;
        EXPECT_EQ(master.byteValue, 0x22) << c.name;
        for (std::uint8_t b : params.bytes) ASSERT_EQ(b, 0xA5) << c.name;
        // The bus keeps its own clock, which stands at the default read timeout after each case,
        // so the test itself does not wait two seconds.
        EXPECT_EQ(bus().NowMs(), 2000u) << c.name << ": the read waited for its timeout";
    }
}

TEST_F(KT47Link, ReadWithNoByteFailsWithoutAStatus) {
    bus().AddMaster(7).faults.push_back(FaultOf(sim::FaultKind::Silent));
    KT47 master;
    OpenFirst(master);
    master.id = 0x11;
    EXPECT_EQ(master.GetId(), 0);
    EXPECT_STREQ(master.errorText, "Read size missmatch: required 2  actual 0  Status 0\r\n");
    EXPECT_NE(master.status, CM_STATUS_OK);
    EXPECT_EQ(master.id, 0x11);
}

// A failed write ends the exchange before any read, as the call lists show. Unlike a short reply,
// a driver error leaves the status byte of the previous exchange in place, so ftStatus and the
// text are what tell the failure.
TEST_F(KT47Link, DriverErrorsAreReportedWithTheirNumber) {
    struct Case {
        sim::FaultKind kind;
        std::uint32_t code;
        const char* text;
        Names calls;
    };
    const Case cases[] = {
        {sim::FaultKind::WriteError, FT_IO_ERROR, "Fail in FT_Write 4\r\n", {"FT_Write 1 @0"}},
        {sim::FaultKind::ReadError, FT_DEVICE_NOT_FOUND, "Fail in FT_Read 2\r\n", {"FT_Write 1 @0", "FT_Read 2 @0"}},
    };
    for (const Case& c : cases) {
        bus().Clear();
        bus().AddMaster(7).faults.push_back(FaultOf(c.kind, c.code));
        KT47 master;
        OpenFirst(master);
        master.status = 0x12;
        EXPECT_EQ(master.GetId(), 0);
        EXPECT_STREQ(master.errorText, c.text);
        EXPECT_EQ(master.ftStatus, c.code);
        EXPECT_EQ(master.status, 0x12) << "a failed call leaves status alone";
        EXPECT_EQ(CallNames(), c.calls);
    }
}

TEST_F(KT47Link, CommandOnAClosedMasterFailsSilently) {
    bus().AddMaster(7);
    KT47 master;
    std::strcpy(master.errorText, "before");
    EXPECT_EQ(master.GetId(), 0);
    EXPECT_STREQ(master.errorText, "before");
    EXPECT_TRUE(bus().Log().empty());
}

// A buffer of 256 bytes has to hold the command byte before the payload, or the status after the
// reply, which leaves 255 for either. Longer requests are refused before the driver is called, so
// the log stays empty.
TEST_F(KT47Link, DirectCommandRefusesLengthsBeyondItsBuffers) {
    bus().AddMaster(7);
    KT47 master;
    OpenFirst(master);
    std::uint8_t payload[300] = {};
    std::uint8_t reply[300] = {};
    EXPECT_EQ(master.Command(CM_CMD_WRITE_BYTE, payload, 256, nullptr, 0, 1), 0);
    EXPECT_STREQ(master.errorText, "Direct command 7 refused: payload 256 and reply 0 bytes, at most 255 each\r\n");
    EXPECT_EQ(master.Command(CM_CMD_GET_PARAMS, nullptr, 0, reply, 256, 1), 0);
    EXPECT_TRUE(bus().Log().empty());

    // The largest that fit: 256 bytes out, up to 256 asked for. The request
    // holds no record (its count byte is 0): the master's status byte is all
    // that is certain to come, and all that is read.
    master.Command(CM_CMD_RELAY, payload, 255, reply, 255, 1);
    EXPECT_EQ(CallNames(), (Names{"FT_Write 256 @0", "FT_Read 1 @0"}));
}

TEST_F(KT47Link, InheritedOperationsRunOverTheDirectExchange) {
    bus().AddMaster(7);
    KT47 master;
    OpenFirst(master);
    EXPECT_EQ(master.Check(), 1);
    EXPECT_EQ(master.WriteByte(0x5A), 1);
    EXPECT_EQ(master.ReadByte(), 1);
    EXPECT_EQ(master.byteValue, 0x5A);
    EXPECT_EQ(master.SetId(9), 1);
    EXPECT_EQ(master.GetId(), 1);
    EXPECT_EQ(master.id, 9);
    EXPECT_EQ(BytesOf("FT_Write"), (std::vector<Bytes>{{0x03}, {0x07, 0x5A}, {0x06}, {0x04, 0x09}, {0x05}}));
}

// Close reports success and calls the driver even with no handle, while the destructor acts on an
// open handle alone. The inner blocks end the master's life so that the log can be read after
// destruction.
TEST_F(KT47Link, CloseAlwaysCallsTheDriverAndDestructionOnlyForAnOpenHandle) {
    bus().AddMaster(7);
    {
        KT47 master;
        EXPECT_EQ(master.Close(), 1);
        EXPECT_EQ(CallNames(), Names{"FT_Close"});
    }
    EXPECT_EQ(CallNames(), Names{"FT_Close"}) << "nothing to close at destruction";

    bus().ClearLog();
    {
        KT47 master;
        OpenFirst(master);
    }
    EXPECT_EQ(CallNames(), Names{"FT_Close @0"});
    EXPECT_FALSE(bus().IsOpen(0));
}

// The port reset runs under timeouts raised to 5000 ms. The wait of 300 ms comes before the old
// value is restored, and that value is the one saved beforehand, here the default 2000.
TEST_F(KT47Link, ResetRaisesTimeoutsResetsWaitsAndRestores) {
    bus().AddMaster(7);
    KT47 master;
    OpenFirst(master);
    EXPECT_EQ(master.Reset(), 1);
    EXPECT_EQ(CallNames(), (Names{"FT_SetTimeouts 5000,5000 @0", "FT_ResetPort @0", "Sleep 300",
                                  "FT_SetTimeouts 2000,2000 @0"}));
    EXPECT_EQ(master.timeoutMs, 2000u);
    EXPECT_EQ(bus().ReadTimeoutOf(0), 2000u);
}

TEST_F(KT47Link, ResetFailuresLeaveTheTimeoutWhereTheyStopped) {
    // FT_SetTimeouts call 1 is Open's, 2 Reset's raise, 3 Reset's restore.
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        int result;
        const char* text;
        std::uint32_t timeoutMs;
    };
    // timeoutMs changes when the driver accepts a value, so it tells how far Reset got. A failed
    // raise leaves 2000 and does not stop the reset: the result is 1 with the text still set. A
    // failed port reset skips the restore and leaves 5000, as does a failed restore.
    const Case cases[] = {
        {"raise fails", {FaultOf(sim::FaultKind::TimeoutsError, 4, 2)}, 1, "FT_SetTimeouts failed\n", 2000},
        {"port reset fails", {FaultOf(sim::FaultKind::ResetError)}, 0, "FT_ResetPort failed\n", 5000},
        {"both fail",
         {FaultOf(sim::FaultKind::TimeoutsError, 4, 2), FaultOf(sim::FaultKind::ResetError)},
         0,
         "FT_ResetPort failed\n",
         2000},
        {"restore fails", {FaultOf(sim::FaultKind::TimeoutsError, 4, 3)}, 0, "FT_SetTimeouts failed\n", 5000},
    };
    for (const Case& c : cases) {
        bus().Clear();
        bus().AddMaster(7).faults = c.faults;
        KT47 master;
        OpenFirst(master);
        EXPECT_EQ(master.Reset(), c.result) << c.name;
        EXPECT_STREQ(master.errorText, c.text) << c.name;
        EXPECT_EQ(master.timeoutMs, c.timeoutMs) << c.name;
    }
}

TEST_F(KT47Link, ResetOnAClosedMasterReportsTheDriversRefusal) {
    KT47 master;
    EXPECT_EQ(master.Reset(), 0);
    EXPECT_STREQ(master.errorText, "FT_ResetPort failed\n");
    EXPECT_EQ(master.ftStatus, static_cast<FT_STATUS>(FT_INVALID_HANDLE));
}

TEST_F(KT47Link, SetParamsSendsTheRecordAndDerivesTheTimeouts) {
    struct Case {
        float seconds;
        std::uint32_t timeoutMs;
    };
    // The timeout is the duration in milliseconds plus 1000, cut to a whole number. 0.7f lies just
    // below 0.7, which gives 1699 and not 1700. For -2 seconds the sum is -1000, which as an
    // unsigned 32-bit number is 4294966296.
    const Case cases[] = {{0.7f, 1699}, {2.5f, 3500}, {0.0f, 1000}, {-2.0f, 4294966296u}};
    for (const Case& c : cases) {
        bus().Clear();
        bus().AddMaster(7);
        KT47 master;
        OpenFirst(master);
        ModuleParams params{};
        for (int i = 0; i < 8; ++i) params.bytes[i] = static_cast<std::uint8_t>(i);
        params.SetDurationSec(c.seconds);
        EXPECT_EQ(master.SetParams(&params), 1) << c.seconds;
        EXPECT_EQ(master.timeoutMs, c.timeoutMs) << c.seconds;
        const std::string expected = "FT_SetTimeouts " + std::to_string(c.timeoutMs) + "," + std::to_string(c.timeoutMs) + " @0";
        EXPECT_EQ(CallNames(), (Names{"FT_Write 13 @0", "FT_Read 1 @0", expected}));
        Bytes frame{0x09};
        frame.insert(frame.end(), params.bytes, params.bytes + 12);
        EXPECT_EQ(BytesOf("FT_Write"), std::vector<Bytes>{frame});
        EXPECT_EQ(bus().Master(0).params[11], params.bytes[11]);
    }
}

// The three blocks fail at different stages and each leaves timeoutMs at 2000. A silent master
// stops the call before any timeouts are set. A reply with status 0x45 is complete and lets it go
// on, so the second timeouts call, the first being Open's, is what fails. A duration that is not a
// number is refused as out of range.
TEST_F(KT47Link, SetParamsFailures) {
    ModuleParams params{};
    params.SetDurationSec(2.5f);

    bus().AddMaster(7).faults.push_back(FaultOf(sim::FaultKind::Silent));
    {
        KT47 master;
        OpenFirst(master);
        EXPECT_EQ(master.SetParams(&params), 0);
        EXPECT_EQ(CallNames(), (Names{"FT_Write 13 @0", "FT_Read 1 @0"})) << "no timeouts after a failed command";
        EXPECT_EQ(master.timeoutMs, 2000u);
    }

    bus().Clear();
    bus().AddMaster(7).faults = {FaultOf(sim::FaultKind::WrongStatus, 0x45),
                                 FaultOf(sim::FaultKind::TimeoutsError, 4, 2)};
    {
        KT47 master;
        OpenFirst(master);
        EXPECT_EQ(master.SetParams(&params), 0);
        EXPECT_STREQ(master.errorText, "FT_SetTimeouts failed\n");
        EXPECT_EQ(master.timeoutMs, 2000u);
    }

    bus().Clear();
    bus().AddMaster(7);
    {
        KT47 master;
        OpenFirst(master);
        params.SetDurationSec(std::nanf(""));
        EXPECT_EQ(master.SetParams(&params), 0);
        EXPECT_STREQ(master.errorText, "durationSec out of range\r\n");
        EXPECT_EQ(master.timeoutMs, 2000u);
    }
}

}  // namespace
