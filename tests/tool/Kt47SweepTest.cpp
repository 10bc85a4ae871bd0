// kt47 set-id 34 on the default bus (one child at ID 12), run as a process once
// for every D2XX call of it failing in each way the simulator offers. Whatever
// happens, the tool must end in time with a documented exit code, must report
// success only when the child really has ID 34, and must never send a SET_ID
// but for ID 34 to the child's real ID.
//
// The oracle: the child's real state is learnt from the wire, not from the
// tool. The bus's log keeps every D2XX call with the bytes the host gave and
// the count the line carried, and the fault of each run is known, so the bytes
// that reached the master are known too. They are replayed into a fresh model
// of the same bus: a child's state depends on nothing else. The replay checks
// itself against the run: every byte the process read must be what the
// replayed master answered, else the test fails as the oracle's own fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kt47/module/Protocol.h"
#include "sim/Bus.h"
#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::Bytes;
using kt47_run::ToolRun;

const std::string kBus = "child=12";
const std::vector<std::string> kArgs = {"--json", "set-id", "34"};
constexpr int kNewId = 34;
constexpr int kRunSeconds = 20;  // a run is done in milliseconds; this one hangs

struct Way {
    std::string kind;  // "call-error", "call-short", "call-zero", "call-corrupt"
    std::uint32_t byte = 0;

    std::string Item(std::uint32_t call) const {
        return "fault=" + kind + (kind == "call-corrupt" ? ":" + std::to_string(byte) : "") + "@" +
               std::to_string(call);
    }
};

// What the wire did to the simulated child, replayed.
struct Replay {
    bool consistent = true;
    std::string divergence;  // where the replayed master and the run part, when not consistent
    int finalId = -1;        // the child's ID after the run
    // For every FT_Write that held a SET_ID: the child's ID just before it.
    std::vector<int> idBeforeSetId;
};

Replay ReplayWire(const ToolRun& run, const Way* way, std::uint32_t faultCall) {
    Replay replay;
    sim::Bus bus;
    std::string error;
    if (!bus.Describe(kBus, &error)) {
        replay.consistent = false;
        replay.divergence = "bus: " + error;
        return replay;
    }
    sim::MasterUnit& master = bus.Master(0);
    std::deque<std::uint8_t> pending;
    std::uint32_t exchange = 0;
    const std::vector<sim::Call> calls = run.DriverCalls();
    for (std::size_t i = 0; i < calls.size() && replay.consistent; ++i) {
        const sim::Call& call = calls[i];
        const std::uint32_t number = static_cast<std::uint32_t>(i + 1);
        const bool corrupt = way != nullptr && way->kind == "call-corrupt" && number == faultCall;
        if (call.function == "FT_Write") {
            if (call.bytes.empty()) continue;  // refused before it reached the device
            ++exchange;
            const std::size_t moved = std::min<std::size_t>(call.count, call.bytes.size());
            Bytes carried(call.bytes.begin(), call.bytes.begin() + static_cast<std::ptrdiff_t>(moved));
            if (corrupt && way->byte < carried.size()) carried[way->byte] ^= 0xFF;
            if (kt47_run::AnyCommand({call.bytes}, CM_CMD_SET_ID)) {
                replay.idBeforeSetId.push_back(master.children.at(0).id);
            }
            if (carried.empty()) continue;
            const Bytes answer = master.Exchange(carried.data(), carried.size(), exchange);
            pending.insert(pending.end(), answer.begin(), answer.end());
        } else if (call.function == "FT_Read") {
            if (call.status != 0) continue;
            Bytes expected;
            for (std::size_t k = 0; k < call.count && !pending.empty(); ++k) {
                expected.push_back(pending.front());
                pending.pop_front();
            }
            if (corrupt && way->byte < expected.size()) expected[way->byte] ^= 0xFF;
            if (expected != call.bytes) {
                replay.consistent = false;
                replay.divergence = "call " + std::to_string(number) + ": read " + sim::HexBytes(call.bytes) +
                                    ", the replayed master answered " + sim::HexBytes(expected);
            }
        } else if ((call.function == "FT_Purge" || call.function == "FT_Open" || call.function == "FT_OpenEx" ||
                    call.function == "FT_Close" || call.function == "FT_ResetPort") &&
                   call.status == 0) {
            pending.clear();
        }
    }
    replay.finalId = master.children.at(0).id;
    return replay;
}

// Judges one run; returns "" when it kept every promise, else what it broke.
std::string Judge(const ToolRun& run, const Way* way, std::uint32_t faultCall, std::map<std::string, int>* tally) {
    std::string broken;
    auto fail = [&broken](const std::string& what) { broken += "\n  " + what; };
    if (run.process.timedOut) return "\n  did not end within " + std::to_string(kRunSeconds) + " s";
    const int exitCode = run.process.exitCode;
    if (exitCode < 0 || exitCode > 6) fail("exit code " + std::to_string(exitCode));

    const Replay replay = ReplayWire(run, way, faultCall);
    if (!replay.consistent) fail("the oracle's replay does not match the run: " + replay.divergence);

    // Standard output: JSON lines only; from exit 2 up exactly one error object.
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    const std::string& out = run.process.out;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const nlohmann::json line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            fail("not a JSON object: " + out.substr(start, end - start));
        } else {
            lines.push_back(line);
        }
    }
    if (start != out.size()) fail("output does not end in a line end: " + out);
    bool verified = false;
    for (const nlohmann::json& line : lines) verified = verified || line.value("verified", false);
    if (exitCode >= 2) {
        if (lines.size() != 1 || !lines[0].contains("error") || lines[0].value("exit", -1) != exitCode) {
            fail("exit " + std::to_string(exitCode) + " without its one error line: " + out);
        }
    } else if (exitCode == 0 && (lines.size() != 1 || !verified || lines[0].value("new_id", -1) != kNewId)) {
        fail("exit 0 without a verified result for ID 34: " + out);
    }

    // Success only when the child really has the new ID.
    if ((exitCode == 0 || verified) && replay.finalId != kNewId) {
        fail("reported success, but the child's ID is " + std::to_string(replay.finalId));
    }
    if (verified && exitCode != 0) fail("verified, but exit code " + std::to_string(exitCode));
    // Nothing but the child answers anywhere on this bus: no ID is ever taken.
    if (exitCode == 6) fail("an ID conflict on a bus with one module");

    // Every SET_ID carries the new ID, to the ID the child had when it went out.
    std::vector<Bytes> writes;
    for (const sim::Call& call : run.calls) {
        if (call.function == "FT_Write") writes.push_back(call.bytes);
    }
    const std::vector<kt47_run::SetIdRecord> setIds = kt47_run::SetIdsIn(writes);
    for (std::size_t i = 0; i < setIds.size(); ++i) {
        const kt47_run::SetIdRecord& record = setIds[i];
        if (record.newId != kNewId) fail("a SET_ID for ID " + std::to_string(record.newId));
        const int before = i < replay.idBeforeSetId.size() ? replay.idBeforeSetId[i] : -1;
        if (record.channel != 0 || record.addressed != before) {
            fail("a SET_ID to " + std::to_string(record.channel) + "/" + std::to_string(record.addressed) +
                 " while the child was at 0/" + std::to_string(before));
        }
    }

    // What the failures claimed, for the summary: a "did not take" while the
    // child has the new ID is a false alarm (safe, but not true).
    std::string kind = "exit " + std::to_string(exitCode);
    if (exitCode != 0 && replay.finalId == kNewId) kind += ", the child has ID 34 all the same";
    ++(*tally)[kind];
    return broken;
}

std::vector<ToolRun> RunAll(const std::vector<std::string>& buses) {
    std::vector<ToolRun> runs(buses.size());
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < buses.size();) runs[i] = kt47_run::RunKt47(buses[i], kArgs, kRunSeconds);
        });
    }
    for (std::thread& thread : threads) thread.join();
    return runs;
}

TEST(Kt47Sweep, NoSingleFailingCallMakesSetIdLieHangOrSendAWrongId) {
    const ToolRun clean = kt47_run::RunKt47(kBus, kArgs, kRunSeconds);
    ASSERT_EQ(clean.process.exitCode, 0) << clean.process.out;
    ASSERT_EQ(clean.process.out, "{\"channel\":0,\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":true}\n");
    std::map<std::string, int> cleanTally;
    ASSERT_EQ(Judge(clean, nullptr, 0, &cleanTally), "");
    ASSERT_EQ(ReplayWire(clean, nullptr, 0).finalId, kNewId) << "the oracle sees the clean run's change";
    const std::vector<sim::Call> calls = clean.DriverCalls();
    ASSERT_GE(calls.size(), 15u) << "listing, open, set-up, five exchanges, close";

    std::vector<Way> ways = {{"call-error"}, {"call-short"}, {"call-zero"}};
    for (std::uint32_t byte = 0; byte < 12; ++byte) ways.push_back({"call-corrupt", byte});
    struct Planned {
        const Way* way;
        std::uint32_t call;
    };
    std::vector<Planned> plan;
    std::vector<std::string> buses;
    // One call past the last: a fault that never fires, as a control.
    for (std::uint32_t call = 1; call <= calls.size() + 1; ++call) {
        for (const Way& way : ways) {
            plan.push_back({&way, call});
            buses.push_back(kBus + ";" + way.Item(call));
        }
    }
    const std::vector<ToolRun> runs = RunAll(buses);

    std::map<std::string, int> tally;
    int succeeded = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Planned& p = plan[i];
        const std::string what = p.call <= calls.size() ? calls[p.call - 1].function : "none";
        const std::string broken = Judge(runs[i], p.way, p.call, &tally);
        EXPECT_EQ(broken, "") << p.way->Item(p.call) << " (" << what << "):" << broken << "\n  out: "
                              << runs[i].process.out;
        succeeded += runs[i].process.exitCode == 0 ? 1 : 0;
    }
    std::cout << runs.size() << " runs over " << calls.size() << " calls:";
    for (const auto& entry : tally) std::cout << " [" << entry.first << "] " << entry.second;
    std::cout << "\n";
    // The sweep saw both: faults that broke the run, and faults on bytes that
    // nobody reads or on calls whose failure the tool rides out.
    EXPECT_GT(succeeded, 0);
    EXPECT_LT(succeeded, static_cast<int>(runs.size()));
}

}  // namespace
