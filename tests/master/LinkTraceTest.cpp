// The link's trace hook on the simulated bus: every open, write, read, purge
// and close that KT47 makes reaches the observer with its bytes and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt47/master/KT47.h"
#include "kt47/module/FrameDecoder.h"
#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps its own copy of an event's bytes, so a test can compare them once the exchange is over.
struct Seen {
    LinkEvent::Kind kind;
    FT_STATUS status;
    Bytes bytes;
    std::uint32_t asked;
};

class Recorder : public LinkObserver {
public:
    void OnLinkEvent(const LinkEvent& event) override {
        Bytes bytes;
        // An event with a null pointer is stored with an empty vector, so the tests need no
        // separate null case.
        if (event.bytes != nullptr) bytes.assign(event.bytes, event.bytes + event.count);
        seen.push_back({event.kind, event.status, bytes, event.asked});
        // Only opens add their device index here, so this list is shorter than seen and its
        // positions do not match.
        if (event.kind == LinkEvent::Kind::Open) opens.push_back(event.index);
    }
    std::vector<Seen> seen;
    std::vector<std::uint32_t> opens;
};

class LinkTrace : public SimBusTest {};

TEST_F(LinkTrace, EveryCallOfAnExchangeIsSeenWithItsBytes) {
    // The device at index 0 refuses to open, which makes Open move on to the one at index 1.
    bus().AddMaster(3).opens = false;
    bus().AddMaster(7).children.push_back(sim::ChildUnit{});
    KT47 master;
    ControlModule child;
    Recorder recorder;
    master.SetObserver(&recorder);
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(child.Attach(&master, 0, CM_MASTER_ID), 1);
    ASSERT_EQ(child.GetId(), 1);
    master.Close();

    using K = LinkEvent::Kind;
    // Open gives events 0 to 2 (failed open, close, open), Attach a write and a read at 3 and 4,
    // GetId the same at 5 and 6, and Close the last.
    ASSERT_EQ(recorder.seen.size(), 8u);
    EXPECT_EQ(recorder.seen[0].kind, K::Open);
    EXPECT_EQ(recorder.seen[0].status, FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(recorder.seen[1].kind, K::Close) << "the device that did not open is closed, as every rejected one";
    EXPECT_EQ(recorder.seen[2].kind, K::Open);
    EXPECT_EQ(recorder.seen[2].status, FT_OK);
    EXPECT_EQ(recorder.opens, (std::vector<std::uint32_t>{0, 1}));
    const Seen& write = recorder.seen[5];
    const Seen& read = recorder.seen[6];
    EXPECT_EQ(write.kind, K::Write);
    EXPECT_EQ(write.bytes, (Bytes{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}));
    EXPECT_EQ(read.kind, K::Read);
    // One event covers the whole reply, however many driver reads fetch it: 4 header bytes, a
    // 3-byte piece and the master's status make 8.
    EXPECT_EQ(read.asked, 8u);
    // The piece is ID 0x0C (12), status 0x64 and their sum 0x70; the final 0x64 is the master's
    // own status.
    EXPECT_EQ(read.bytes, (Bytes{0x00, 0xFF, 0x03, 0x00, 0x0C, 0x64, 0x70, 0x64}));
    EXPECT_EQ(recorder.seen[7].kind, K::Close);

    char line[256];
    decoder::DescribeReply(write.bytes.data(), write.bytes.size(), read.bytes.data(), read.bytes.size(), line,
                           sizeof line);
    EXPECT_STREQ(line, "RELAY reply: 0/255 3 bytes 0C 64 70 status 0x64 checksum ok, ID 12; master status 0x64");
}

TEST_F(LinkTrace, FailedCallsAndThePurgeAfterThemAreSeen) {
    sim::MasterUnit& unit = bus().AddMaster(7);
    unit.faults.push_back(sim::Fault{sim::FaultKind::ReadError, FT_IO_ERROR, 1});
    KT47 master;
    Recorder recorder;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    // Set only after Open, so the first event seen is the write of the first GetId.
    master.SetObserver(&recorder);
    EXPECT_EQ(master.GetId(), 0);
    EXPECT_EQ(master.GetId(), 1);
    using K = LinkEvent::Kind;
    std::vector<K> kinds;
    for (const Seen& s : recorder.seen) kinds.push_back(s.kind);
    // The failed read causes a purge ahead of the next write, so leftover bytes cannot pass for
    // the new reply.
    EXPECT_EQ(kinds, (std::vector<K>{K::Write, K::Read, K::Purge, K::Write, K::Read}));
    EXPECT_EQ(recorder.seen[1].status, FT_IO_ERROR);
    EXPECT_TRUE(recorder.seen[1].bytes.empty());
    EXPECT_EQ(recorder.seen[4].bytes, (Bytes{0x07, 0x64}));

    // Unset, nothing more is told.
    master.SetObserver(nullptr);
    master.GetId();
    EXPECT_EQ(recorder.seen.size(), 5u);
}

}  // namespace
