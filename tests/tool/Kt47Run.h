// The built kt47-simulated run as a process on the simulated bus, with the bus's
// log of D2XX calls read back: what the tests of kt47 judge it by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/CallLog.h"
#include "tests/support/ProcessRunner.h"

namespace kt47_run {

using Bytes = std::vector<std::uint8_t>;

struct ToolRun {
    ProcessResult process;
    bool logWritten = false;      // the bus wrote its log: some D2XX call or sleep took place
    std::vector<sim::Call> calls;  // every logged call, virtual sleeps included

    // The D2XX calls alone, in order (call N of the bus is DriverCalls()[N - 1]).
    std::vector<sim::Call> DriverCalls() const;
    // The bytes of every FT_Write as the host gave them, in upper-case hex.
    std::vector<std::string> Wire() const;
    // How many calls of this function the log holds.
    std::size_t Count(const std::string& function) const;
    // The virtual time the run slept, in milliseconds.
    std::uint64_t SleptMs() const;
};

// Runs kt47-simulated with args on the bus that description gives ("" for the
// default bus), adding its own log item.
ToolRun RunKt47(const std::string& description, const std::vector<std::string>& args, int timeoutSeconds = 30);

// The calls a simulated bus logged to path (its log=PATH item).
std::vector<sim::Call> CallsIn(const std::string& path);

// The ID of the one module that had idBefore, after the writes among calls
// that reached the master: its real state, replayed from the wire.
int RealIdAfter(const std::vector<sim::Call>& calls, int idBefore);

// A SET_ID inside a relay request: the channel and ID its record addresses,
// and the new ID it carries.
struct SetIdRecord {
    int channel;
    int addressed;
    int newId;
};
// Every SET_ID record of the relay requests in these host writes; a direct
// SET_ID to the master counts with channel and addressed -1.
std::vector<SetIdRecord> SetIdsIn(const std::vector<Bytes>& writes);

// True when any write holds a command with this code, in a relay record or
// as a direct frame.
bool AnyCommand(const std::vector<Bytes>& writes, std::uint8_t code);

}  // namespace kt47_run
