// The bus scan with each D2XX call in turn made to fail in each way the
// simulator offers, and with two and three calls failing at once: whatever
// happens, a scan never shows a module that is not there, and a scan that
// reports success never calls absent one that is. Silence on a record is
// asked twice before it may mean "absent", so one lost read never hides a
// module, even from a master that answers a request with a missing child not
// at all; there, two reads lost in a row on one ID read as absence too, which
// is the one limit (the README says so), and the sweeps of several faults
// leave out the faults that make silence against that master.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "kt47/bus/BusScan.h"
#include "kt47/module/Protocol.h"
#include "sim/Bus.h"
#include "tests/support/CallFaultWays.h"

namespace {

const std::set<int> kChildren = {3, 40};
constexpr int kLastId = 62;  // two batches and one record

struct Collected : bus::ScanObserver {
    void OnResult(const bus::ProbeResult& result) override { verdicts.push_back(result); }
    std::vector<bus::ProbeResult> verdicts;
};

std::size_t DriverCalls(const sim::Bus& bus) {
    std::size_t calls = 0;
    for (const sim::Call& call : bus.Log()) calls += call.function != "Sleep";
    return calls;
}

// Runs one scan of IDs 0-254; false when the master could not even be opened.
bool RunScan(bool* completed, Collected* collected) {
    KT47 master;
    if (!master.Open(CM_MASTER_ID)) return false;
    std::vector<bus::Target> targets;
    for (int id = 0; id <= kLastId; ++id) targets.push_back({0, static_cast<std::uint8_t>(id)});
    bus::BusScan scan;
    bus::ScanTotals totals;
    *completed = scan.Run(master, targets.data(), targets.size(), 31, 0, *collected, &totals);
    master.Close();
    return true;
}

// The bus of the sweeps: the children behind master.
std::string BusOf(const char* master) {
    std::string description = master;
    for (int id : kChildren) description += ";child=" + std::to_string(id);
    return description;
}

// The D2XX calls that a scan without faults makes on that bus (0 when it
// does not complete).
std::size_t CallsOfACleanScan(const std::string& description) {
    std::string error;
    EXPECT_TRUE(sim::TheBus().Describe(description, &error)) << error;
    bool completed = false;
    Collected clean;
    const bool opened = RunScan(&completed, &clean);
    EXPECT_TRUE(opened && completed) << description;
    return opened && completed ? DriverCalls(sim::TheBus()) : 0;
}

// What a scan under faults may never do: show a module that is not there,
// tell an ID twice, call a present module absent, or complete without a
// verdict for every ID.
void ExpectNoPhantomNorHiddenModule(const Collected& collected, bool completed, const std::string& where) {
    std::set<int> seen;
    for (const bus::ProbeResult& result : collected.verdicts) {
        EXPECT_TRUE(seen.insert(result.target.id).second) << where << ": " << int(result.target.id) << " told twice";
        if (result.verdict == bus::Verdict::Present) {
            EXPECT_TRUE(kChildren.count(result.target.id)) << where << ": a phantom at " << int(result.target.id);
        }
        if (completed && result.verdict == bus::Verdict::Absent) {
            EXPECT_FALSE(kChildren.count(result.target.id))
                << where << ": the module at " << int(result.target.id) << " was called absent";
        }
    }
    if (completed) {
        EXPECT_EQ(seen.size(), kLastId + 1u) << where << ": a completed scan gives every ID a verdict";
    }
}

TEST(ScanFaultSweep, NoSingleFailingCallShowsAPhantomOrHidesAModule) {
    for (const char* master : {"master=1", "master=1,missing:silent"}) {
        const std::string description = BusOf(master);
        sim::Bus& bus = sim::TheBus();
        std::string error;
        bool completed = false;
        const std::size_t calls = CallsOfACleanScan(description);
        ASSERT_GT(calls, 0u) << master;

        // The first records' header bytes, and the bytes of the record and of
        // the reply piece that carry ID 3.
        const std::vector<CallFaultWay> ways = CallFaultWays({{0, 11}, {21, 33}});

        int runs = 0, failed = 0;
        for (std::uint32_t call = 1; call <= calls; ++call) {
            for (const CallFaultWay& way : ways) {
                ASSERT_TRUE(bus.Describe(description, &error));
                bus.AddCallFault(way.At(call));
                Collected collected;
                if (!RunScan(&completed, &collected)) continue;
                ++runs;
                const std::string where = std::string(master) + ", call " + std::to_string(call) + ", way " + way.Name();
                ExpectNoPhantomNorHiddenModule(collected, completed, where);
                failed += completed ? 0 : 1;
            }
        }
        EXPECT_GT(runs, 100) << master;
        EXPECT_LT(failed, runs) << master << ": most single faults are recovered from";
    }
}

// Two and three calls failing in one scan, drawn from every call of a clean
// scan and every way (a fixed seed, so that a failure can be run again).
TEST(ScanFaultSweep, TwoAndThreeFailingCallsNeverShowAPhantomOrHideAModule) {
    for (const char* master : {"master=1", "master=1,missing:silent"}) {
        const bool silentMaster = std::string(master).find("silent") != std::string::npos;
        const std::string description = BusOf(master);
        sim::Bus& bus = sim::TheBus();
        std::string error;
        bool completed = false;
        const std::size_t calls = CallsOfACleanScan(description);
        ASSERT_GT(calls, 0u) << master;
        std::vector<CallFaultWay> ways;
        for (const CallFaultWay& way : CallFaultWays({{0, 11}, {21, 33}})) {
            // Against a master that is silent for a missing child, a lost or
            // damaged read is silence too: two of them on one ID are absence.
            const bool makesSilence = way.kind == sim::FaultKind::CallZero || way.kind == sim::FaultKind::CallCorrupt;
            if (!silentMaster || !makesSilence) ways.push_back(way);
        }
        std::mt19937 draw(47);
        std::uniform_int_distribution<std::uint32_t> callOf(1, static_cast<std::uint32_t>(calls) + 4);
        std::uniform_int_distribution<std::size_t> wayOf(0, ways.size() - 1);
        int runs = 0;
        for (int faults : {2, 3}) {
            for (int round = 0; round < 1500; ++round) {
                ASSERT_TRUE(bus.Describe(description, &error));
                std::string where = std::string(master) + ", faults";
                for (int n = 0; n < faults; ++n) {
                    const CallFaultWay& way = ways[wayOf(draw)];
                    const std::uint32_t call = callOf(draw);
                    bus.AddCallFault(way.At(call));
                    where += " " + way.Name() + "@" + std::to_string(call);
                }
                Collected collected;
                if (!RunScan(&completed, &collected)) continue;
                ++runs;
                ExpectNoPhantomNorHiddenModule(collected, completed, where);
            }
        }
        EXPECT_GT(runs, 2000) << master;
    }
}

}  // namespace
