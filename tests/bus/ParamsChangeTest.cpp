// The parameter record set with read-back, on the simulated bus: what the
// result says is checked against the simulated child's own record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kt47/bus/ParamsChange.h"
#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

using Step = bus::ParamsChangeResult::Step;

class ParamsChangeTest : public SimBusTest {};

TEST_F(ParamsChangeTest, OnlyAReadBackEqualToWhatWasSentIsAChange) {
    struct Case {
        // Appended to "master=1;", so each row describes the child and the fault, if any, that its
        // run meets.
        const char* bus;
        Step failedAt;
        bus::Outcome outcome;
        // Set once SET_PARAMS has failed or could not be confirmed. The caller cannot tell which:
        // after write-error@3 the child still holds its old record, after silent@3 it has the new
        // one, and both rows expect true. A failure at the first read leaves this false, as
        // nothing was sent to change the record.
        bool unknown;
        bool taken;  // the child's own record holds the new duration afterwards
        const char* message;
    };
    // Exchanges: 1 OPEN (Attach), 2 GET_PARAMS, 3 SET_PARAMS, 4 GET_PARAMS.
    const Case cases[] = {
        {"child=12", Step::None, bus::Outcome::Done, false, true, ""},
        {"child=12,refuse", Step::Read, bus::Outcome::Refused, false, false, "the module refused (status 0x3F)"},
        {"child=12;fault=read-error@2", Step::Read, bus::Outcome::Communication, false, false,
         "ParentModule transfer error! (Fail in FT_Read 4)"},
        {"child=12;fault=write-error@3", Step::Write, bus::Outcome::Communication, true, false,
         "ParentModule transfer error! (Fail in FT_Write 4)"},
        {"child=12;fault=silent@3", Step::Write, bus::Outcome::Communication, true, true,
         "ParentModule transfer error! (Read size missmatch: required 7  actual 0  Status 0)"},
        {"child=12;fault=silent@4", Step::ReadBack, bus::Outcome::Communication, true, true,
         "ParentModule transfer error! (Read size missmatch: required 19  actual 0  Status 0)"},
        {"child=12;fault=checksum@4", Step::ReadBack, bus::Outcome::Communication, true, true,
         "the reply was damaged (bad checksum)"},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus().Describe(std::string("master=1;") + c.bus, &error)) << error;
        KT47 master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        ObservedModule module;
        // Attach makes exchange 1, so the fault numbers fit only if ChangeParams follows with no
        // other exchange between them.
        module.Attach(&master, 0, 12);
        judgement::MasterHabits habits;
        bus::ParamsChange change;
        // Only the duration is asked for, so the current record is read first and the rest of it
        // can be kept.
        change.setDuration = true;
        // 2.5 is exact in binary, which lets the checks below compare it with ==.
        change.durationSec = 2.5f;
        const bus::ParamsChangeResult result = bus::ChangeParams(master, &module, change, habits);
        EXPECT_EQ(result.failedAt, c.failedAt) << c.bus;
        EXPECT_EQ(result.outcome, c.outcome) << c.bus;
        EXPECT_EQ(result.unknown, c.unknown) << c.bus;
        EXPECT_EQ(result.verified, c.failedAt == Step::None) << c.bus;
        EXPECT_EQ(result.step.message, c.message) << c.bus;
        ModuleParams held;
        // Read straight from the simulated child, without the bus, so a fault on the wire cannot
        // colour what is compared.
        std::memcpy(held.bytes, bus().Master(0).children[0].params.data(), sizeof held.bytes);
        EXPECT_EQ(held.GetDurationSec() == 2.5f, c.taken) << c.bus;
        if (result.verified) {
            EXPECT_EQ(result.after.GetDurationSec(), 2.5f);
        }
        master.Close();
    }
}

TEST_F(ParamsChangeTest, AWholeRecordIsSentAsItStandsAndADryRunSendsNothing) {
    std::string error;
    ASSERT_TRUE(bus().Describe("master=1;child=12", &error)) << error;
    KT47 master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ObservedModule module;
    module.Attach(&master, 0, 12);
    judgement::MasterHabits habits;

    bus::ParamsChange dry;
    dry.setOpaque = true;
    std::memcpy(dry.opaque, "ABCDEFGH", 8);
    dry.dryRun = true;
    // Counted after Attach, so that the write of its OPEN is left out.
    const std::size_t writesBefore = BytesOf("FT_Write").size();
    const bus::ParamsChangeResult planned = bus::ChangeParams(master, &module, dry, habits);
    EXPECT_EQ(planned.outcome, bus::Outcome::Done);
    // Done alone does not mean the record was changed: a dry run ends in Done with verified false,
    // and wanted holds the record it would have sent.
    EXPECT_FALSE(planned.verified);
    EXPECT_EQ(std::memcmp(planned.wanted.bytes, "ABCDEFGH", 8), 0);
    EXPECT_EQ(BytesOf("FT_Write").size(), writesBefore + 1) << "the dry run reads the record, and sends nothing else";

    ModuleParams whole;
    std::memcpy(whole.bytes, "12345678", 8);
    whole.SetDurationSec(7);
    bus::ParamsChange sent;
    // The change holds a pointer, so the record must outlive the call.
    sent.whole = &whole;
    const bus::ParamsChangeResult result = bus::ChangeParams(master, &module, sent, habits);
    EXPECT_TRUE(result.verified);
    // Three since the count was taken: one read by the dry run, then SET_PARAMS and GET_PARAMS.
    EXPECT_EQ(BytesOf("FT_Write").size(), writesBefore + 3) << "no read before a whole record: SET_PARAMS and the read-back";
    // Compares the full record, the duration included, where the dry run's check covered only the
    // 8 opaque bytes.
    EXPECT_EQ(std::memcmp(bus().Master(0).children[0].params.data(), whole.bytes, sizeof whole.bytes), 0);
}

}  // namespace
