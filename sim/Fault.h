// Faults that a test or a bus description switches on for one simulated
// master unit.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class FaultKind {
    WriteError,     // FT_Write returns `value` (an FT_STATUS) and sends nothing
    ReadError,      // FT_Read returns `value` and delivers nothing (`nth`: in the n-th exchange, counted by FT_Write)
    TimeoutsError,  // FT_SetTimeouts returns `value`
    ResetError,     // FT_ResetPort returns `value`
    Silent,         // the master does not answer the exchange
    CutReply,       // the answer stops after `value` bytes
    WrongStatus,    // the master's final status byte becomes `value`
    BadChecksum,    // every child piece in the answer carries a wrong checksum
    LyingLength,    // the first relay reply record states `value` as its piece length
    Echo,           // the line echoes the request: it comes back in place of the answer

    // Faults of the n-th D2XX call on the whole bus, whatever it is:
    CallError,    // it returns FT_IO_ERROR and does nothing
    CallShort,    // a write or read moves only half of its bytes
    CallZero,     // a write or read moves no byte (a listing finds no device)
    CallCorrupt,  // byte `value` of a write or read is inverted (a listing finds one device more)
    CallKill,     // the process is killed (SIGKILL) as the call begins: nothing of it takes place
};

inline bool IsCallFault(FaultKind kind) {
    return kind == FaultKind::CallError || kind == FaultKind::CallShort || kind == FaultKind::CallZero ||
           kind == FaultKind::CallCorrupt || kind == FaultKind::CallKill;
}

struct Fault {
    FaultKind kind;
    std::uint32_t value = 0;
    // 0: every time; n: only the n-th call of the function it affects (for the
    // answer faults, the n-th exchange, counted by FT_Write; for the call
    // faults, the n-th D2XX call on the bus).
    std::uint32_t nth = 0;

    bool AppliesTo(std::uint32_t count) const { return nth == 0 || nth == count; }
};

}  // namespace sim
