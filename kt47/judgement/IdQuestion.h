// "What answers at this ID?": one GET_ID on a channel, judged, by the one
// rule for what silence means. A driver that refused a call or cut a write
// short says nothing of the module, nor does one lost reply: either is asked
// again (three times at most). Twice no byte is "nobody there" only from a
// master that has not shown that it gives a missing child an empty piece, and
// only while the master itself still answers its own GET_ID. A reply that
// came short is no silence: bytes came. The reply's ID is the caller's to
// compare with the one asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kt47/judgement/Judgement.h"

namespace judgement {

class IdQuestion {
public:
    IdQuestion(KT47& master, MasterHabits& habits) : master_(master), habits_(habits) {}
    IdQuestion(const IdQuestion&) = delete;
    IdQuestion& operator=(const IdQuestion&) = delete;

    // What answers at id on channel. The master's timeouts are the caller's.
    Answer Ask(std::uint8_t channel, std::uint8_t id);

    // For a caller that asks the master's own GET_ID itself once it is done
    // (the scan): once the master has shown that it leaves a request for a
    // missing child unanswered, twice silence is "nobody" without asking it.
    void CheckTheMasterAtTheEnd(bool atTheEnd) { checkAtTheEnd_ = atTheEnd; }

    // The last answer in one line (Describe), "" for a module.
    const std::string& Message() const { return message_; }
    // The last Ask's relay exchanges, and whether it asked the master's own GET_ID.
    std::size_t Exchanges() const { return exchanges_; }
    bool AskedTheMaster() const { return askedMaster_; }
    // ... and the master did not answer it: the master stopped answering.
    bool MasterSilent() const { return masterSilent_; }

private:
    Answer Once(std::uint8_t channel, std::uint8_t id);

    KT47& master_;
    MasterHabits& habits_;
    ObservedModule asker_;
    std::string message_;
    std::size_t exchanges_ = 0;
    bool askedMaster_ = false;
    bool masterSilent_ = false;
    bool checkAtTheEnd_ = false;
};

}  // namespace judgement
