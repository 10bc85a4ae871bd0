/*
 * Runs the simulated kt47 as a child process and turns what it leaves behind into values that
 * tests can assert on. RunKt47 passes the bus description through the KT47_SIM variable, then
 * reads the bus's log into ToolRun::calls, which the filters and counters of ToolRun work on.
 * RealIdAfter replays logged writes on a second bus model inside the test process, while SetIdsIn
 * and AnyCommand take written bytes apart through Frames. RunKt47 removes the log before it
 * returns, so the calls it read are what remains of the bus traffic.
 */
#include "tests/tool/Kt47Run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "kt47/module/Protocol.h"
#include "sim/Bus.h"
#include "tests/support/JsonLineTypes.h"

namespace kt47_run {

std::vector<sim::Call> ToolRun::DriverCalls() const {
    std::vector<sim::Call> driver;
    for (const sim::Call& call : calls) {
        if (call.function != "Sleep") driver.push_back(call);
    }
    return driver;
}

std::vector<std::string> ToolRun::Wire() const {
    std::vector<std::string> wire;
    for (const sim::Call& call : calls) {
        // The status is not looked at, so a write that the driver failed is listed too;
        // RealIdAfter skips such a write.
        if (call.function == "FT_Write") wire.push_back(sim::HexBytes(call.bytes));
    }
    return wire;
}

std::size_t ToolRun::Count(const std::string& function) const {
    std::size_t count = 0;
    for (const sim::Call& call : calls) count += call.function == function ? 1 : 0;
    return count;
}

std::uint64_t ToolRun::SleptMs() const {
    std::uint64_t ms = 0;
    for (const sim::Call& call : calls) {
        // The duration is the call's first argument; the check for empty keeps a Sleep logged
        // without one from reading past the vector's end.
        if (call.function == "Sleep" && !call.args.empty()) ms += call.args[0];
    }
    return ms;
}

ToolRun RunKt47(const std::string& description, const std::vector<std::string>& args, int timeoutSeconds) {
    static std::atomic<int> counter{0};
    // Test cases run in parallel processes, and the sweep in threads: the PID
    // and a counter keep their logs apart.
    const std::string log = ::testing::TempDir() + "kt47-cli-" + std::to_string(getpid()) + "-" +
                            std::to_string(++counter) + ".log";
    // PIDs come round again, and a log left by an earlier process would set logWritten for a run
    // that opened nothing.
    std::remove(log.c_str());
    ToolRun run;
    // The semicolon is added only between two items: "child=3" becomes "child=3;log=PATH" and ""
    // becomes "log=PATH".
    const std::string bus = description.empty() ? "log=" + log : description + ";log=" + log;
    run.process = RunProcess(KT47_SIMULATED, args, "", {"KT47_SIM=" + bus}, timeoutSeconds);
    if (std::FILE* file = std::fopen(log.c_str(), "r")) {
        run.logWritten = true;
        std::fclose(file);
    }
    // The log must be read before the removal below; a run that made no log gives no calls.
    run.calls = CallsIn(log);
    std::remove(log.c_str());
    // Every JSON line any test makes kt47 print is one of the documented types.
    bool json = false;
    for (const std::string& arg : args) {
        // What follows "--" is no longer an option, so a "--json" there does not ask for JSON.
        if (arg == "--") break;
        // Help and version print plain text even beside `--json`. The run is already complete
        // here, so returning early skips nothing but the JSON check.
        if (arg == "--help" || arg == "-h" || arg == "help" || arg == "--version" || arg == "-V") return run;
        json = json || arg == "--json";
    }
    std::istringstream lines(run.process.out);
    for (std::string line; json && std::getline(lines, line);) {
        const std::string problem = json_lines::Problem(line);
        // ADD_FAILURE marks the running test as failed and goes on, so the caller still gets its
        // run.
        if (!problem.empty()) ADD_FAILURE() << problem;
    }
    return run;
}

std::vector<sim::Call> CallsIn(const std::string& path) {
    std::vector<sim::Call> calls;
    std::istringstream lines(ReadWholeFile(path));
    for (std::string line; std::getline(lines, line);) {
        sim::Call call;
        // A line that FromLine does not take is left out without a failure.
        if (sim::Call::FromLine(line, &call)) calls.push_back(call);
    }
    return calls;
}

// Starts a model with one module at idBefore and feeds it the writes in their order. With idBefore
// 12 and a SET_ID to 34 among the writes, the model's module ends at 34, whatever kt47 said of it.
int RealIdAfter(const std::vector<sim::Call>& calls, int idBefore) {
    sim::Bus model;
    std::string error;
    EXPECT_TRUE(model.Describe("child=" + std::to_string(idBefore), &error)) << error;
    std::uint32_t exchange = 0;
    for (const sim::Call& call : calls) {
        // A write with a status other than 0 did not reach the master, so replaying it would
        // change the model where the real run changed nothing.
        if (call.function != "FT_Write" || call.bytes.empty() || call.status != 0) continue;
        model.Master(0).Exchange(call.bytes.data(), call.bytes.size(), ++exchange);
    }
    return model.Master(0).children.at(0).id;
}

namespace {

// Calls back for every module frame in a relay request (channel, ID, frame)
// or for a direct frame (-1, -1, frame).
template <typename Visit>
void Frames(const Bytes& b, Visit visit) {
    if (b.empty()) return;
    if (b[0] != CM_CMD_RELAY) {
        visit(-1, -1, b.data(), b.size());
        return;
    }
    if (b.size() < 2) return;
    std::size_t at = 2;
    // A record is six bytes of header and then its frame, and the walk ends at the count in b[1]
    // or where the bytes run out. With a 2-byte frame in the first record, the header is at 2 to
    // 7, the frame at 8 and 9, and the next record at 10.
    for (int record = 0; record < b[1] && at + 6 <= b.size(); ++record) {
        // The length is stored low byte first: 0x02 then 0x01 gives 258.
        const std::size_t length = b[at + 2] | (b[at + 3] << 8);
        // A record that claims more bytes than are left ends the walk, so visit gets no pointer to
        // bytes outside the write.
        if (at + 6 + length > b.size()) break;
        visit(b[at], b[at + 1], b.data() + at + 6, length);
        at += 6 + length;
    }
}

}  // namespace

std::vector<SetIdRecord> SetIdsIn(const std::vector<Bytes>& writes) {
    std::vector<SetIdRecord> found;
    for (const Bytes& write : writes) {
        Frames(write, [&found](int channel, int addressed, const std::uint8_t* frame, std::size_t length) {
            // The length is tested first because a frame may be empty or a single byte, and
            // frame[1] is read here.
            if (length >= 2 && frame[0] == CM_CMD_SET_ID) found.push_back({channel, addressed, frame[1]});
        });
    }
    return found;
}

bool AnyCommand(const std::vector<Bytes>& writes, std::uint8_t code) {
    bool any = false;
    for (const Bytes& write : writes) {
        Frames(write, [&any, code](int, int, const std::uint8_t* frame, std::size_t length) {
            any = any || (length >= 1 && frame[0] == code);
        });
    }
    return any;
}

}  // namespace kt47_run
