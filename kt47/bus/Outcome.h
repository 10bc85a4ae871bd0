// What an operation came to, for every surface alike: kt47 turns it into its
// exit code, the Python module into an exception class, the web console
// into both. One list, so that no surface judges a result on its own.
#pragma once

#include "kt47/judgement/Judgement.h"

namespace bus {

enum class Outcome {
    Done,           // done, and verified where the operation verifies
    Refused,        // the module answered but refused, or a read-back differs
    NoMaster,       // no master there: none attached, none matching, the wait ran out
    CannotOpen,     // a master is there but cannot be opened (busy, permission, driver)
    Communication,  // an exchange failed, or its reply was short, cut or garbled; or whether a change took is unknown
    Conflict,       // something answers already at the ID to be given; nothing was sent
    RangeUsedUp,    // assign: no ID of the range is left
};

// The outcome of an operation that ended with this answer.
inline Outcome OutcomeOf(judgement::AnswerKind kind) {
    switch (kind) {
        case judgement::AnswerKind::Module: return Outcome::Done;
        case judgement::AnswerKind::Refused: return Outcome::Refused;
        default: return Outcome::Communication;
    }
}

}  // namespace bus
