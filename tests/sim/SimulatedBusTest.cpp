// The simulator is a model of the hardware that the other suites trust, so its
// own answers are pinned here byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Bus.h"
#include "sim/ChildUnit.h"
#include "sim/MasterUnit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A module frame is a code, an optional payload and a checksum that sums the bytes before it, and
// an answer ends in the same kind of sum. For get id the piece is the ID 12 (0x0C), the status
// 0x64 and 0x0C + 0x64 = 0x70. A reset reports nothing but the status, so its checksum equals it.
TEST(SimChild, AnswersModuleFramesWithChecksummedPieces) {
    struct Case {
        const char* name;
        Bytes frame;
        Bytes piece;
    };
    // The refusals differ by cause: 0x7B when the checksum does not match or the frame is too
    // short to hold one, 0x3F when the checksum holds but the code or length does not fit. {0x04,
    // 0x04} sums correctly and still gets 0x3F, because setting an ID needs a byte that is not
    // there.
    const Case cases[] = {
        {"get id", {0x05, 0x05}, {0x0C, 0x64, 0x70}},
        {"open", {0x00, 0x00}, {0x00, 0x64, 0x64}},
        {"close", {0x01, 0x01}, {0x01, 0x64, 0x65}},
        {"check", {0x03, 0x03}, {0x03, 0x64, 0x67}},
        {"reset", {0x02, 0x02}, {0x64, 0x64}},
        {"bad checksum", {0x05, 0x06}, {0x7B, 0x7B}},
        {"unknown code", {0x0B, 0x0B}, {0x3F, 0x3F}},
        {"payload missing", {0x04, 0x04}, {0x3F, 0x3F}},
        {"too short", {0x05}, {0x7B, 0x7B}},
    };
    for (const Case& c : cases) {
        // A fresh child per case keeps an earlier frame, such as the reset, from influencing the
        // next answer.
        sim::ChildUnit child;
        EXPECT_EQ(child.Answer(c.frame.data(), c.frame.size()), c.piece) << c.name;
    }
}

TEST(SimChild, TakesANewIdOrOnlyPretendsTo) {
    // Code 4 with the new ID 0x22 (34) as payload; 0x04 + 0x22 = 0x26 is the checksum.
    const Bytes setId{0x04, 0x22, 0x26};
    sim::ChildUnit child;
    EXPECT_EQ(child.Answer(setId.data(), setId.size()), (Bytes{0x64, 0x64}));
    EXPECT_EQ(child.id, 0x22);

    sim::ChildUnit stubborn;
    // The acknowledgement is the same as for a real change, so a caller can tell the difference
    // only by asking for the ID afterwards: the child is then addressed as 0x22 but reports 12.
    stubborn.keepsId = true;
    EXPECT_EQ(stubborn.Answer(setId.data(), setId.size()), (Bytes{0x64, 0x64}));
    EXPECT_EQ(stubborn.id, 0x22) << "it answers to the new ID";
    const Bytes getId{0x05, 0x05};
    EXPECT_EQ(stubborn.Answer(getId.data(), getId.size()), (Bytes{0x0C, 0x64, 0x70})) << "but reports the old one";
}

TEST(SimMaster, RelaysRecordsToTheAddressedChildren) {
    sim::MasterUnit master;
    master.children.push_back(sim::ChildUnit{});
    // Code 8 and a record count of 1, then the record: 0x00, the address 0xFF, the payload length
    // 2 and the expected answer length 3, both low byte first, and the payload 05 05. The reply
    // repeats the first two bytes, gives the length of the piece (03 00) and the piece itself, and
    // ends with the master's own status 0x64.
    const Bytes request{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    EXPECT_EQ(master.Answer(request.data(), request.size(), {}),
              (Bytes{0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64}));

    // With two children, 255 reaches none of them: an empty piece.
    sim::ChildUnit second;
    // An ID other than the default 12, so that the cut relay below can address this child by its
    // own number while both are attached.
    second.id = 13;
    master.children.push_back(second);
    EXPECT_EQ(master.Answer(request.data(), request.size(), {}), (Bytes{0x00, 0xFF, 0x00, 0x00, 0x64}));

    // A relay cut inside its records is refused after what could be parsed.
    const Bytes cut{0x08, 0x02, 0x00, 0x0D, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05, 0x00};
    // The count announces two records, but the second ends after one byte. The first is still
    // relayed to child 13 (0x0D + 0x64 = 0x71), and the closing status is 0x3F instead of 0x64, so
    // a caller must read the status even when a piece has arrived.
    EXPECT_EQ(master.Answer(cut.data(), cut.size(), {}), (Bytes{0x00, 0x0D, 0x03, 0x00, 0x0D, 0x64, 0x71, 0x3F}));
}

TEST(SimBusDescription, BuildsMastersChildrenAndFaults) {
    sim::Bus bus;
    std::string error;
    // Items are separated by semicolons, with blanks allowed after them, and options by commas. A
    // child or fault belongs to the master named last before it, so the order of items matters:
    // here child 12 and both faults go to master 7.
    ASSERT_TRUE(bus.Describe("master=3,noopen; master=0x07; child=12,channel:2,keepid; fault=cut:3@2; fault=silent",
                             &error))
        << error;
    ASSERT_EQ(bus.MasterCount(), 2u);
    EXPECT_FALSE(bus.Master(0).opens);
    EXPECT_EQ(bus.Master(1).id, 7);
    ASSERT_EQ(bus.Master(1).children.size(), 1u);
    EXPECT_EQ(bus.Master(1).children[0].channel, 2);
    EXPECT_TRUE(bus.Master(1).children[0].keepsId);
    ASSERT_EQ(bus.Master(1).faults.size(), 2u);
    EXPECT_EQ(bus.Master(1).faults[0].kind, sim::FaultKind::CutReply);
    EXPECT_EQ(bus.Master(1).faults[0].value, 3u);
    // In cut:3@2 the number after the colon is the fault's value and the one after @ says which
    // exchange it hits, counted from 1.
    EXPECT_EQ(bus.Master(1).faults[0].nth, 2u);

    // A description that only names a log still gets the default bus: one master with ID 1 and one
    // child with ID 12. The same Bus is described again and again here, so this also shows that
    // the two masters from before are gone.
    for (const char* defaultBus : {"", "log=calls.txt"}) {
        ASSERT_TRUE(bus.Describe(defaultBus, &error));
        ASSERT_EQ(bus.MasterCount(), 1u);
        EXPECT_EQ(bus.Master(0).id, 1);
        EXPECT_EQ(bus.Master(0).children.at(0).id, 12);
    }

    // With "none" the bus is really empty; the default master does not step in.
    ASSERT_TRUE(bus.Describe("none", &error));
    EXPECT_EQ(bus.MasterCount(), 0u);

    // A child with no master before it gets an implied master with ID 1.
    ASSERT_TRUE(bus.Describe("child=40", &error));
    EXPECT_EQ(bus.Master(0).id, 1);
}

TEST(SimBusDescription, DescribesTheChipsAsTheListingShowsThem) {
    sim::Bus bus;
    std::string error;
    ASSERT_TRUE(bus.Describe("master=3,serial:KT1,description:bench rig,location:0x1000024;"
                             "master=7,serial:KT1,busy;master=9,serial:",
                             &error))
        << error;
    EXPECT_EQ(bus.Master(0).serial, "KT1");
    EXPECT_EQ(bus.Master(0).description, "bench rig");
    EXPECT_EQ(bus.LocationOf(0), 0x1000024u);
    EXPECT_EQ(bus.Master(1).serial, "KT1") << "duplicate serials are common";
    EXPECT_TRUE(bus.Master(1).busy);
    // The second master names no location, so it gets one from the bus, 0x11 at index 1.
    EXPECT_EQ(bus.LocationOf(1), 0x11u);
    // "serial:" with nothing after the colon is a valid empty serial, whereas "serial" without a
    // colon is refused below.
    EXPECT_EQ(bus.Master(2).serial, "");
    EXPECT_EQ(bus.Master(2).description, "KT47 master");

    for (const char* bad : {"master=1,location:0", "master=1,location:x", "master=1,serial"}) {
        EXPECT_FALSE(bus.Describe(bad, &error)) << bad;
        // The pointer moves just past the comma, so the error has to quote the faulty option
        // alone: for "master=1,location:0" that is "location:0". An entry added to this list needs
        // a comma for this to work.
        EXPECT_NE(error.find(bad + std::string(bad).find(',') + 1), std::string::npos) << error;
        // The bus held three masters before the first bad description; a refusal leaves none,
        // neither the old ones nor those parsed before the error.
        EXPECT_EQ(bus.MasterCount(), 0u) << bad;
    }
}

TEST(SimBusDescription, TimingModelIsOffUnlessDescribed) {
    sim::Bus bus;
    std::string error;
    ASSERT_TRUE(bus.Describe("", &error));
    EXPECT_FALSE(bus.Timing().enabled);
    ASSERT_TRUE(bus.Describe("timing=on,latency:16,relay:0.25", &error)) << error;
    EXPECT_TRUE(bus.Timing().enabled);
    EXPECT_EQ(bus.Timing().latencyMs, 16);
    EXPECT_DOUBLE_EQ(bus.Timing().relayMsPerRecord, 0.25);
    // A reply short of a full packet waits for the latency timer; one record relayed.
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(1, 8, 1), 16.25);
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(1, 124, 0), 0.0) << "full packets go at once";
    // Describing again without options brings back the default of 0.5 ms per record and lets the
    // latency argument count: 1 + 0.5 = 1.5 and 16 + 0.5 = 16.5.
    ASSERT_TRUE(bus.Describe("timing=on", &error));
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(0, 8, 1), 1.5) << "latency 0 is the chip's 1 ms";
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(16, 8, 1), 16.5);
    // An answer of 125 bytes: two full transfers go once the relay is done,
    // the last byte travels alone and waits for the latency.
    EXPECT_DOUBLE_EQ(bus.ArrivalMs(16, 125, 2, 0), 1.0);
    EXPECT_DOUBLE_EQ(bus.ArrivalMs(16, 125, 2, 123), 1.0);
    EXPECT_DOUBLE_EQ(bus.ArrivalMs(16, 125, 2, 124), 17.0);
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(16, 125, 2), 17.0);
}

TEST(SimBusTiming, APurgeDropsOnlyWhatHasArrived) {
    // The master takes 300 ms to relay: a purge at once finds nothing, and the
    // answer comes afterwards all the same, as it would from a real chip.
    sim::Bus& bus = sim::TheBus();
    std::string error;
    ASSERT_TRUE(bus.Describe("timing=on,relay:300;master=1;child=12", &error)) << error;
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);
    // The read timeout has to exceed the 300 ms of relaying plus the latency, or the read below
    // would end before the answer arrives.
    ASSERT_EQ(bus.SetTimeouts(handle, 2000, 2000), FT_OK);
    std::uint8_t request[] = {0x08, 0x01, 0x00, 0x0C, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    DWORD moved = 0;
    ASSERT_EQ(bus.Write(handle, request, sizeof request, &moved), FT_OK);
    ASSERT_EQ(bus.Purge(handle, FT_PURGE_RX), FT_OK);
    // The purge is the latest driver call, so its log entry is the last one. Check it before
    // making another call.
    EXPECT_EQ(bus.Log().back().count, 0u) << "bytes dropped";
    std::uint8_t reply[8] = {};
    ASSERT_EQ(bus.Read(handle, reply, sizeof reply, &moved), FT_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + moved),
              (std::vector<std::uint8_t>{0x00, 0x0C, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64}));
    bus.Close(handle);
    // This test uses the shared bus rather than a local one, so it has to clear what it described
    // before other tests use it.
    bus.Clear();
}

TEST(SimBusDescription, RefusesWhatItCannotRead) {
    // The list covers unknown words, values out of range, options without their value, and
    // combinations that contradict each other, such as "none" beside a master. "silent@0" is
    // refused because exchanges count from 1.
    const char* bad[] = {"timing=fast", "timing=relay:x", "timing=latency:300", "master=256", "child=x", "fault=cut", "fault=flood", "fault=silent@0", "child=3,channel:",
                         "master=1,sleepy", "frobnicate", "none;master=1", "fault=status:0x100"};
    for (const char* description : bad) {
        sim::Bus bus;
        std::string error;
        EXPECT_FALSE(bus.Describe(description, &error)) << description;
        EXPECT_FALSE(error.empty()) << description;
        EXPECT_EQ(bus.MasterCount(), 0u) << description;
    }
}

// Every number of the description, as the bus holds it afterwards.
enum class Field { MasterId, ChildId, Channel, FaultValue, FaultNth, Latency };

// Looks at master 0, which exists even when the description names only a child, a fault or a
// timing, thanks to the implied master. The at() calls throw if the described child or fault was
// not kept, which fails the test instead of reading out of bounds.
unsigned long FieldOf(sim::Bus& bus, Field field) {
    sim::MasterUnit& master = bus.Master(0);
    switch (field) {
        case Field::MasterId: return master.id;
        case Field::ChildId: return master.children.at(0).id;
        case Field::Channel: return master.children.at(0).channel;
        case Field::FaultValue: return master.faults.at(0).value;
        case Field::FaultNth: return master.faults.at(0).nth;
        case Field::Latency: return static_cast<unsigned long>(bus.Timing().latencyMs);
    }
    // Reached by no enumerator; it gives the function a value after a switch without a default.
    return 0;
}

TEST(SimBusDescription, ReadsNumbersAsDecimalEvenWithLeadingZerosOrAs0xHex) {
    struct Case {
        const char* description;
        Field field;
        unsigned long value;
    };
    // A leading zero must not switch to octal: "012" is 12, not 10, and "09" is valid. The upper
    // limits are tried as well: 255 for IDs, channels, status and latency, 4294967295 for a cut
    // length and an exchange number.
    const Case cases[] = {
        {"master=012", Field::MasterId, 12},
        {"master=09", Field::MasterId, 9},
        {"master=0", Field::MasterId, 0},
        {"master=000", Field::MasterId, 0},
        {"master=255", Field::MasterId, 255},
        {"master=0x0c", Field::MasterId, 12},
        {"master=0X0C", Field::MasterId, 12},
        {"master=0x00ff", Field::MasterId, 255},
        {"child=012", Field::ChildId, 12},
        {"child=09", Field::ChildId, 9},
        {"child=0x2A", Field::ChildId, 42},
        {"child=1,channel:010", Field::Channel, 10},
        {"child=1,channel:0x10", Field::Channel, 16},
        {"child=1,channel:255", Field::Channel, 255},
        {"fault=status:010", Field::FaultValue, 10},
        {"fault=status:0x45", Field::FaultValue, 0x45},
        {"fault=status:255", Field::FaultValue, 255},
        {"fault=cut:08", Field::FaultValue, 8},
        {"fault=cut:4294967295", Field::FaultValue, 4294967295ul},
        {"fault=length:0xFFFF", Field::FaultValue, 0xFFFF},
        {"fault=call-corrupt:07@3", Field::FaultValue, 7},  // a call fault: kept by the bus, not the master
        {"fault=cut:3@010", Field::FaultNth, 10},
        {"fault=cut:3@0x10", Field::FaultNth, 16},
        {"fault=silent@09", Field::FaultNth, 9},
        {"fault=silent@4294967295", Field::FaultNth, 4294967295ul},
        {"timing=on,latency:016", Field::Latency, 16},
        {"timing=on,latency:0x10", Field::Latency, 16},
        {"timing=on,latency:0", Field::Latency, 0},
        {"timing=on,latency:255", Field::Latency, 255},
    };
    for (const Case& c : cases) {
        sim::Bus bus;
        std::string error;
        ASSERT_TRUE(bus.Describe(c.description, &error)) << c.description << ": " << error;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. For call faults the check ends at Describe accepting them.
        if (std::string(c.description).rfind("fault=call-", 0) == 0) continue;  // no view of the bus's call faults
        EXPECT_EQ(FieldOf(bus, c.field), c.value) << c.description;
    }
}

TEST(SimBusDescription, ReadsRelayTimesAsPlainDecimalFractions) {
    struct Case {
        const char* relay;
        double ms;
    };
    // Leading and trailing zeros do not matter ("007.50" is 7.5). 999.5 is still accepted, while
    // 1000 is among the refused values below.
    const Case cases[] = {{"0.5", 0.5}, {"0", 0.0}, {"2", 2.0}, {"0.25", 0.25}, {"007.50", 7.5}, {"999.5", 999.5}};
    for (const Case& c : cases) {
        sim::Bus bus;
        std::string error;
        ASSERT_TRUE(bus.Describe(std::string("timing=on,relay:") + c.relay, &error)) << c.relay << ": " << error;
        EXPECT_DOUBLE_EQ(bus.Timing().relayMsPerRecord, c.ms) << c.relay;
    }
}

TEST(SimBusDescription, RefusesMalformedNumbersNamingTheItem) {
    struct Case {
        const char* description;
        const char* named;  // what the error must quote
    };
    // Many of these would pass a lenient library parser: strtoul takes signs and leading blanks,
    // strtod takes nan, inf, exponents, hex floats and ".5". The description takes plain digits or
    // 0x with hex digits, and for relay times digits with at most one point that has digits on
    // both sides.
    const Case cases[] = {
        {"master=", "bad master ID ''"},
        {"master=+1", "'+1'"},
        {"master=-1", "'-1'"},
        {"master=1 2", "'1 2'"},
        {"master=0x", "'0x'"},
        {"master=0xg", "'0xg'"},
        {"master=00x1", "'00x1'"},
        {"master=x1", "'x1'"},
        {"master=12abc", "'12abc'"},
        {"master=256", "'256'"},
        {"master=0x100", "'0x100'"},
        {"master=99999999999999999999999", "'99999999999999999999999'"},
        {"child=", "bad child ID ''"},
        {"child=09x", "bad child ID '09x'"},
        {"child=0x", "'0x'"},
        {"child=+9", "'+9'"},
        {"child=1,channel:", "'channel:'"},
        {"child=1,channel:256", "bad channel in child option 'channel:256'"},
        {"child=1,channel:-1", "'channel:-1'"},
        {"child=1,channel:0x", "'channel:0x'"},
        {"fault=status:256", "bad value in fault 'status:256'"},
        {"fault=status:0x", "'status:0x'"},
        {"fault=status: 1", "'status: 1'"},
        {"fault=status:", "'status:'"},
        {"fault=cut:4294967296", "'cut:4294967296'"},
        {"fault=cut:-1", "'cut:-1'"},
        {"fault=cut:3@", "bad exchange number in fault 'cut:3@'"},
        {"fault=cut:3@0", "'cut:3@0'"},
        {"fault=cut:3@+1", "'cut:3@+1'"},
        {"fault=cut:3@0x", "'cut:3@0x'"},
        {"fault=cut:3@4294967296", "'cut:3@4294967296'"},
        {"fault=silent@2x", "'silent@2x'"},
        {"timing=on,latency:256", "bad latency in timing option 'latency:256'"},
        {"timing=on,latency:", "'latency:'"},
        {"timing=on,latency:1.5", "'latency:1.5'"},
        {"timing=on,latency:-1", "'latency:-1'"},
        {"timing=on,relay:nan", "bad relay time in timing option 'relay:nan'"},
        {"timing=on,relay:NAN", "'relay:NAN'"},
        {"timing=on,relay:inf", "'relay:inf'"},
        {"timing=on,relay:infinity", "'relay:infinity'"},
        {"timing=on,relay:1e2", "'relay:1e2'"},
        {"timing=on,relay:-0.5", "'relay:-0.5'"},
        {"timing=on,relay:-0", "'relay:-0'"},
        {"timing=on,relay:+1", "'relay:+1'"},
        {"timing=on,relay:0x1p-1", "'relay:0x1p-1'"},
        {"timing=on,relay:", "'relay:'"},
        {"timing=on,relay:.5", "'relay:.5'"},
        {"timing=on,relay:5.", "'relay:5.'"},
        {"timing=on,relay:1.2.3", "'relay:1.2.3'"},
        {"timing=on,relay: 0.5", "'relay: 0.5'"},
        {"timing=on,relay:0.5ms", "'relay:0.5ms'"},
        {"timing=on,relay:1000", "'relay:1000'"},
    };
    for (const Case& c : cases) {
        sim::Bus bus;
        std::string error;
        // Two good items come first, so that the refusal has something to discard: the count of 0
        // below shows that master 3 was not kept.
        EXPECT_FALSE(bus.Describe(std::string("master=3;child=4;") + c.description, &error)) << c.description;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.description << ": " << error;
        EXPECT_EQ(bus.MasterCount(), 0u) << c.description;
    }
}

TEST(SimBus, ReadsWaitForTheirTimeoutOnTheVirtualClockAndLogToAFile) {
    const std::string path = ::testing::TempDir() + "sim-bus-log.txt";
    // A log left by an earlier run could otherwise add to the lines counted below.
    std::remove(path.c_str());
    sim::Bus bus;
    std::string error;
    // The fault spares the first exchange and cuts the second answer to one byte, so one test sees
    // both a complete and an incomplete read.
    ASSERT_TRUE(bus.Describe("master=7;fault=cut:1@2;log=" + path, &error));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);

    std::uint8_t code = 0x05;
    std::uint8_t reply[4] = {};
    DWORD count = 0;
    ASSERT_EQ(bus.SetTimeouts(handle, 500, 500), FT_OK);
    bus.Write(handle, &code, 1, &count);
    // Asked directly with code 5, the master answers with its ID and status, 07 64, without a
    // checksum.
    EXPECT_EQ(bus.Read(handle, reply, 2, &count), FT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bus.NowMs(), 0u) << "a complete reply does not wait";
    bus.Write(handle, &code, 1, &count);
    // A timeout is no error to the driver: the status stays FT_OK and only the count tells that a
    // byte is missing. The virtual clock moves by the full 500 ms, without real waiting.
    EXPECT_EQ(bus.Read(handle, reply, 2, &count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bus.NowMs(), 500u);
    EXPECT_EQ(bus.Close(handle), FT_OK);
    EXPECT_EQ(bus.Close(handle), FT_INVALID_HANDLE);

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // The file is read while the bus still exists, so each entry must have been written out by
    // now. Index 4 is the second write, after open, timeouts, write and read; index 5 is the read
    // that was cut short.
    ASSERT_EQ(lines.size(), bus.Log().size());
    EXPECT_EQ(lines[4], "FT_Write dev=0 args=1 status=0 count=1 bytes=05");
    EXPECT_EQ(lines[5], "FT_Read dev=0 args=2 status=0 count=1 bytes=07");
}

TEST(SimBus, AnIncompleteReadWithoutTimeoutIsAnErrorNotAHang) {
    sim::Bus bus;
    std::string error;
    ASSERT_TRUE(bus.Describe("master=7;fault=silent", &error));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);
    std::uint8_t code = 0x05;
    std::uint8_t reply[2] = {};
    DWORD count = 0;
    bus.Write(handle, &code, 1, &count);
    // No timeouts were set, so a real driver would block here for good. The simulator reports an
    // error at once, which makes a forgotten SetTimeouts show up as a failed test.
    EXPECT_EQ(bus.Read(handle, reply, 2, &count), FT_IO_ERROR);
    EXPECT_EQ(count, 0u);
}

TEST(SimBus, CallFaultsHitTheNthDriverCallOnly) {
    // Calls: 1 open, 2 timeouts, 3 write, 4 read, 5 write, 6 read.
    struct Case {
        const char* description;
        FT_STATUS readStatus;
        Bytes read;  // what the second read delivers
    };
    // The number after @ counts driver calls of every kind, so @5 hits the second write and @6 the
    // second read. Corrupting inverts the byte at the given index, or the first byte when none is
    // given: 0x64 becomes 0x9B, and the code 0x05 becomes 0xFA, which the master refuses with the
    // single byte 0x3F.
    const Case cases[] = {
        {"master=7;fault=call-error@6", FT_IO_ERROR, {}},
        {"master=7;fault=call-zero@6", FT_OK, {}},
        {"master=7;fault=call-short@6", FT_OK, {0x07}},
        {"master=7;fault=call-corrupt:1@6", FT_OK, {0x07, 0x9B}},
        {"master=7;fault=call-corrupt:9@6", FT_OK, {0x07, 0x64}},  // past the bytes: no effect
        {"master=7;fault=call-zero@5", FT_OK, {}},                 // nothing reached the master
        {"master=7;fault=call-corrupt@5", FT_OK, {0x3F}},          // the master saw code 0xFA
    };
    for (const Case& c : cases) {
        sim::Bus bus;
        std::string error;
        ASSERT_TRUE(bus.Describe(c.description, &error)) << error;
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(bus.Open(0, &handle), FT_OK);
        // Needed for the cases that deliver too little: with a timeout such a read ends with FT_OK
        // and a short count, without one it would be FT_IO_ERROR.
        ASSERT_EQ(bus.SetTimeouts(handle, 100, 100), FT_OK);
        std::uint8_t code = 0x05;
        std::uint8_t reply[2] = {};
        DWORD count = 0;
        bus.Write(handle, &code, 1, &count);
        // The first exchange has to succeed in full, which shows that the fault waits for its
        // call.
        ASSERT_EQ(bus.Read(handle, reply, 2, &count), FT_OK) << c.description;
        bus.Write(handle, &code, 1, &count);
        EXPECT_EQ(bus.Read(handle, reply, 2, &count), c.readStatus) << c.description;
        EXPECT_EQ(Bytes(reply, reply + count), c.read) << c.description;
    }
}

}  // namespace
