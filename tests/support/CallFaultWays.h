// The ways the simulator can make one D2XX call fail, for the fault sweeps:
// an error status, half the bytes, no byte, and one inverted byte at each
// position asked for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sim/Fault.h"

struct CallFaultWay {
    sim::FaultKind kind;
    std::uint32_t byte;

    // The fault of this way on the call-th D2XX call of the bus.
    sim::Fault At(std::uint32_t call) const {
        sim::Fault fault{kind};
        fault.value = byte;
        fault.nth = call;
        return fault;
    }
    std::string Name() const { return std::to_string(static_cast<int>(kind)) + "/" + std::to_string(byte); }
};

// corrupted: ranges of byte positions [first, last] to invert, one run each.
inline std::vector<CallFaultWay> CallFaultWays(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> corrupted) {
    std::vector<CallFaultWay> ways = {
        {sim::FaultKind::CallError, 0}, {sim::FaultKind::CallShort, 0}, {sim::FaultKind::CallZero, 0}};
    for (const auto& [first, last] : corrupted) {
        for (std::uint32_t byte = first; byte <= last; ++byte) ways.push_back({sim::FaultKind::CallCorrupt, byte});
    }
    return ways;
}
