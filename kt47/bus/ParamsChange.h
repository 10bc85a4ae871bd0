// Setting a module's 12-byte parameter record and knowing whether it took:
// the record read (unless the caller gives it whole), the changes applied,
// SET_PARAMS, and GET_PARAMS again. Only a read-back equal to what was sent
// is a change. What kt47 params set, the Python module and programs of their
// own call.
#pragma once

#include <cstdint>

#include "kt47/bus/Operation.h"
#include "kt47/bus/Outcome.h"
#include "kt47/module/ModuleParams.h"

namespace bus {

struct ParamsChange {
    const ModuleParams* whole = nullptr;  // the record to send as it stands; else the current one, changed:
    bool setOpaque = false;               // its 8 opaque bytes to opaque
    std::uint8_t opaque[ModuleParams::kDurationOffset] = {};
    bool setDuration = false;             // its duration to durationSec
    float durationSec = 0;
    bool dryRun = false;                  // stop before SET_PARAMS; wanted says what would go out
};

struct ParamsChangeResult {
    enum class Step {
        None,      // every step went through: verified says whether the read-back equals what was sent
        Read,      // reading the current record failed; nothing was sent
        Write,     // SET_PARAMS failed
        ReadBack,  // the record was sent, reading it back failed: whether it took is unknown
    };
    Step failedAt = Step::None;
    OperationResult step;     // the failed step, judged
    bool verified = false;    // the read-back equals what was sent
    // Done: verified (or a dry run); Refused: a step was refused, or the
    // read-back differs; Communication: a step's exchange failed.
    Outcome outcome = Outcome::Done;
    // The change may have been made though a step failed: SET_PARAMS's reply
    // went missing or came back damaged, or the read-back failed.
    bool unknown = false;
    ModuleParams before{};    // as read first (when read)
    ModuleParams wanted{};    // what was (or, dry run, would be) sent
    ModuleParams after{};     // as read back
};

// On module (attached to master), or on master itself with module null.
ParamsChangeResult ChangeParams(KT47& master, ObservedModule* module, const ParamsChange& change,
                                judgement::MasterHabits& habits);

}  // namespace bus
