// Giving IDs to module after module on a production line: wait for one
// module at ID 255, give it the lowest ID of a range that the log does not
// hold and nothing answers at, read it back, record the outcome durably, and
// wait for the module to be taken off.
//
// The log decides: an intent record is written and flushed before SET_ID is
// sent, so that a process that dies after sending never lets the ID go to
// another module; a module found at the ID that such an intent holds (set by a
// cycle that died before its record) is recorded as given rather than given
// another ID. A module found at an ID of the range that the log neither gave
// nor holds came from elsewhere (the factory's ID in the range): it is left
// alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "kt47/judgement/IdQuestion.h"
#include "kt47/master/KT47.h"

namespace bus {

// What answers at one ID of a channel, asked with GET_ID (judgement::IdQuestion).
struct IdAnswer {
    // Module: id is what it reported; Nobody; Damaged (two modules at once, a
    // bad line); Refused; LinkFailed.
    using Kind = judgement::AnswerKind;
    Kind kind = Kind::Nobody;
    std::uint8_t id = 0;
    std::string message;  // why, when not Module
};

class Assignment {
public:
    // Told of the waits, and asked whether to stop.
    class Watcher {
    public:
        // Once per poll while waiting (a spinner's step).
        virtual void OnPoll() {}
        // Something other than one module answers at ID 255 (damaged: two
        // modules at once; refused), once each time it starts.
        virtual void OnNotOneModule(const IdAnswer& answer) { (void)answer; }
        // The operator asked to stop (Ctrl-C): the wait ends.
        virtual bool StopRequested() { return false; }
        // A stop was asked for while a cycle runs: the cycle is not cut short
        // but goes on to its record for newId. Told once a cycle.
        virtual void OnFinishingCycle(int newId) { (void)newId; }
        // The label of the module whose cycle starts now (a barcode), for
        // its records; "" for none. Asked once a cycle.
        virtual std::string LabelOfModule() { return ""; }

    protected:
        ~Watcher() = default;
    };

    enum class WaitResult { Done, Stopped, LinkFailed };

    struct Cycle {
        enum class Outcome {
            Given,         // set and read back; recorded as given
            Recovered,     // it had an ID of the range that was not recorded as given: now recorded
            GivenBefore,   // it has an ID the log records as given: nothing written
            NotFromThisLog,  // it has an ID of the range that the log neither gave nor holds: nothing sent or written
            Failed,        // it did not take the ID (read back another, or kept its old one): recorded as failed
            Unknown,       // the read-back failed: the intent record stands, no outcome
            RangeUsedUp,   // no ID of the range is left; nothing sent, nothing written
            LinkFailed,    // an exchange failed before anything was sent; nothing written
            LogFailed,     // the log could not be written (before SET_ID: nothing sent)
        };
        Outcome outcome = Outcome::LinkFailed;
        int oldId = -1;
        int newId = -1;
        int readBack = -1;     // the ID the module reported at newId (Failed)
        std::string label;     // the module's, in its records ("" for none)
        std::string message;   // why, for Failed, Unknown, LinkFailed, LogFailed
        bool sent = false;     // SET_ID went out (LogFailed: the outcome's record failed, the intent stands)
        bool logReplaced = false;  // LogFailed: the log was replaced under the run; its intent stands only there
        std::string notTaken;  // why the module did not take the ID (Failed; LogFailed when that record failed)
        std::vector<int> answeringIds;  // IDs of the range skipped because something answers there
        std::uint64_t elapsedMs = 0;    // from the module found to its record
        std::size_t exchanges = 0;      // the cycle's relay exchanges
    };

    // Polls begin this often while a module is awaited or its removal: a
    // module that comes or goes is noticed within a period and one probe
    // (about 2.5 ms at the 2 ms latency kt47 sets).
    static constexpr std::uint32_t kPollPeriodMs = 30;

    // master open; log open. serial: the master's, for the records.
    // readTimeoutMs: the master's read timeout for every exchange of the
    // cycle (0: BusScan::ReadTimeoutFor one record): what a probe waits when
    // the master does not answer. pollMs: the time from one poll's start to
    // the next.
    Assignment(KT47& master, AssignmentLog& log, std::uint8_t channel, std::vector<std::uint8_t> ids,
               std::string serial, std::uint32_t readTimeoutMs = 0, std::uint32_t pollMs = kPollPeriodMs);

    // Step 1: polls ID 255 until exactly one module answers; *currentId is the ID it reported.
    WaitResult WaitForModule(Watcher& watcher, std::uint8_t* currentId);
    // Steps 2 to 4 for the module found with currentId; watcher, when not
    // null, is asked between the steps whether to stop (see OnFinishingCycle).
    Cycle AssignModule(std::uint8_t currentId, Watcher* watcher = nullptr);
    // Step 5: polls until nothing answers at id nor at 255.
    WaitResult WaitForRemoval(Watcher& watcher, std::uint8_t id);

    // What answers at id on the channel, by the one rule for silence
    // (judgement::IdQuestion): one exchange, or, after a driver failure or no
    // byte, one more and then the master's own GET_ID.
    IdAnswer Ask(std::uint8_t id);
    // The lowest ID of the range that the log leaves free, or -1.
    int LowestFree() const;

    std::size_t Exchanges() const { return exchanges_; }
    std::string errorText;  // why a wait failed

private:
    bool Record(Cycle& cycle, const char* result);
    // Tells the cycle's watcher, once, that a stop asked for now waits for
    // the record of the ID the cycle gives.
    void NoteStop(const Cycle& cycle);
    // The cycle's read timeout in force on the master.
    void UseTimeout();
    // Sleeps out what is left of the poll period that began at pollStart.
    void WaitForNextPoll(std::chrono::steady_clock::time_point pollStart) const;

    KT47& master_;
    AssignmentLog& log_;
    std::uint8_t channel_;
    judgement::MasterHabits habits_;  // what this master has shown, learnt from its replies
    judgement::IdQuestion question_{master_, habits_};
    std::vector<std::uint8_t> ids_;
    std::string serial_;
    std::uint32_t readTimeoutMs_;
    std::uint32_t pollMs_;
    std::size_t exchanges_ = 0;
    std::chrono::steady_clock::time_point foundAt_{};
    Watcher* cycleWatcher_ = nullptr;  // the running cycle's
    bool stopTold_ = false;
};

}  // namespace bus
