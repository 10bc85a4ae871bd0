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

TEST(SimChild, AnswersModuleFramesWithChecksummedPieces) {
    struct Case {
        const char* name;
        Bytes frame;
        Bytes piece;
    };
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
        sim::ChildUnit child;
        EXPECT_EQ(child.Answer(c.frame.data(), c.frame.size()), c.piece) << c.name;
    }
}

TEST(SimChild, TakesANewIdOrOnlyPretendsTo) {
    const Bytes setId{0x04, 0x22, 0x26};
    sim::ChildUnit child;
    EXPECT_EQ(child.Answer(setId.data(), setId.size()), (Bytes{0x64, 0x64}));
    EXPECT_EQ(child.id, 0x22);

    sim::ChildUnit stubborn;
    stubborn.keepsId = true;
    EXPECT_EQ(stubborn.Answer(setId.data(), setId.size()), (Bytes{0x64, 0x64}));
    EXPECT_EQ(stubborn.id, 0x22) << "it answers to the new ID";
    const Bytes getId{0x05, 0x05};
    EXPECT_EQ(stubborn.Answer(getId.data(), getId.size()), (Bytes{0x0C, 0x64, 0x70})) << "but reports the old one";
}

TEST(SimMaster, RelaysRecordsToTheAddressedChildren) {
    sim::MasterUnit master;
    master.children.push_back(sim::ChildUnit{});
    const Bytes request{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    EXPECT_EQ(master.Answer(request.data(), request.size(), {}),
              (Bytes{0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64}));

    // With two children, 255 reaches none of them: an empty piece.
    sim::ChildUnit second;
    second.id = 13;
    master.children.push_back(second);
    EXPECT_EQ(master.Answer(request.data(), request.size(), {}), (Bytes{0x00, 0xFF, 0x00, 0x00, 0x64}));

    // A relay cut inside its records is refused after what could be parsed.
    const Bytes cut{0x08, 0x02, 0x00, 0x0D, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05, 0x00};
    EXPECT_EQ(master.Answer(cut.data(), cut.size(), {}), (Bytes{0x00, 0x0D, 0x03, 0x00, 0x0D, 0x64, 0x71, 0x3F}));
}

TEST(SimBusDescription, BuildsMastersChildrenAndFaults) {
    sim::Bus bus;
    std::string error;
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
    EXPECT_EQ(bus.Master(1).faults[0].nth, 2u);

    for (const char* defaultBus : {"", "log=calls.txt"}) {
        ASSERT_TRUE(bus.Describe(defaultBus, &error));
        ASSERT_EQ(bus.MasterCount(), 1u);
        EXPECT_EQ(bus.Master(0).id, 1);
        EXPECT_EQ(bus.Master(0).children.at(0).id, 12);
    }

    ASSERT_TRUE(bus.Describe("none", &error));
    EXPECT_EQ(bus.MasterCount(), 0u);

    ASSERT_TRUE(bus.Describe("child=40", &error));
    EXPECT_EQ(bus.Master(0).id, 1);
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
    ASSERT_TRUE(bus.Describe("timing=on", &error));
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(0, 8, 1), 1.5) << "latency 0 is the chip's 1 ms";
    EXPECT_DOUBLE_EQ(bus.ExchangeCostMs(16, 8, 1), 16.5);
}

TEST(SimBusDescription, RefusesWhatItCannotRead) {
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

TEST(SimBus, ReadsWaitForTheirTimeoutOnTheVirtualClockAndLogToAFile) {
    const std::string path = ::testing::TempDir() + "sim-bus-log.txt";
    std::remove(path.c_str());
    sim::Bus bus;
    std::string error;
    ASSERT_TRUE(bus.Describe("master=7;fault=cut:1@2;log=" + path, &error));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);

    std::uint8_t code = 0x05;
    std::uint8_t reply[4] = {};
    DWORD count = 0;
    ASSERT_EQ(bus.SetTimeouts(handle, 500, 500), FT_OK);
    bus.Write(handle, &code, 1, &count);
    EXPECT_EQ(bus.Read(handle, reply, 2, &count), FT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bus.NowMs(), 0u) << "a complete reply does not wait";
    bus.Write(handle, &code, 1, &count);
    EXPECT_EQ(bus.Read(handle, reply, 2, &count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(bus.NowMs(), 500u);
    EXPECT_EQ(bus.Close(handle), FT_OK);
    EXPECT_EQ(bus.Close(handle), FT_INVALID_HANDLE);

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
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
        ASSERT_EQ(bus.SetTimeouts(handle, 100, 100), FT_OK);
        std::uint8_t code = 0x05;
        std::uint8_t reply[2] = {};
        DWORD count = 0;
        bus.Write(handle, &code, 1, &count);
        ASSERT_EQ(bus.Read(handle, reply, 2, &count), FT_OK) << c.description;
        bus.Write(handle, &code, 1, &count);
        EXPECT_EQ(bus.Read(handle, reply, 2, &count), c.readStatus) << c.description;
        EXPECT_EQ(Bytes(reply, reply + count), c.read) << c.description;
    }
}

}  // namespace
