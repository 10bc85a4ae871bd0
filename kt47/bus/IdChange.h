// Giving a module a new ID, and knowing whether it took: its current ID read,
// the new ID asked whether anything answers there already, the SET_ID, then
// the read-back at the new ID with the old ID gone quiet. Only that makes a
// change; anything unclear is a failure that says so. What kt47 set-id, the
// Python module and programs of their own call.
#pragma once

#include <cstdint>
#include <string>

#include "kt47/bus/Outcome.h"
#include "kt47/judgement/Judgement.h"
#include "kt47/master/KT47.h"
#include "kt47/master/ObservedModule.h"

namespace bus {

struct IdChange {
    bool onMaster = false;        // the master itself, over the direct exchange
    std::uint8_t channel = 0;     // the module's address, as it was attached
    std::uint8_t idAsked = 255;   // (255: the one attached child)
    std::uint8_t newId = 0;
    bool force = false;           // give it even when something answers at newId
    bool dryRun = false;          // stop before the SET_ID
    bool timeoutGiven = false;    // the caller chose the link's timeout: the probes keep it
    const char* forceOption = "--force";  // how the caller's user says force, for the messages
};

struct IdChangeResult {
    enum class Kind {
        Changed,    // read back at newId, the old ID quiet (Outcome::Done)
        Unchanged,  // the module had newId already; nothing was sent (Done)
        DryRun,     // stopped before the SET_ID; taken and takenBy say what answers at newId (Done)
        NotTaken,   // the module answered, but did not take it (Refused); message says why
        Failed,     // outcome and message say why: a conflict, a failed step, an unknown outcome
    };
    Kind kind = Kind::Failed;
    Outcome outcome = Outcome::Done;
    std::string message;  // one line, without the command's name
    int oldId = -1;       // the current ID that was read (-1: none)
    bool taken = false;   // something answered at newId before the SET_ID
    std::string takenBy;  // ... what
};

// Changes the ID of module (attached to master), or of master itself when
// change.onMaster (module may then be null). habits: what is known of the
// master; it learns from the replies.
IdChangeResult ChangeId(KT47& master, ObservedModule* module, const IdChange& change,
                        judgement::MasterHabits& habits);

// "module 12 on channel 0", or "the master".
std::string TargetNameOf(bool onMaster, std::uint8_t channel, std::uint8_t id);

}  // namespace bus
