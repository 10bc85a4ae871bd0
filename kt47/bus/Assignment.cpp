#include "kt47/bus/Assignment.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "kt47/bus/BusScan.h"
#include "kt47/bus/UtcTime.h"
#include "kt47/platform/Platform.h"
#include "kt47/master/ObservedModule.h"
#include "kt47/module/CommandTable.h"
#include "kt47/module/ControlModule.h"
#include "kt47/module/ErrorText.h"
#include "kt47/module/Protocol.h"

namespace bus {

Assignment::Assignment(KT47& master, AssignmentLog& log, std::uint8_t channel, std::vector<std::uint8_t> ids,
                       std::string serial, std::uint32_t readTimeoutMs, std::uint32_t pollMs)
    : master_(master), log_(log), channel_(channel), ids_(std::move(ids)), serial_(std::move(serial)),
      readTimeoutMs_(readTimeoutMs != 0 ? readTimeoutMs : BusScan::ReadTimeoutFor(1, master.latencyMs)),
      pollMs_(pollMs) {}

void Assignment::UseTimeout() {
    // A driver that refuses it leaves the longer one: slower, not wrong.
    if (master_.timeoutMs != readTimeoutMs_) master_.SetTimeouts(readTimeoutMs_);
}

IdAnswer Assignment::Ask(std::uint8_t id) {
    using judgement::Reason;
    UseTimeout();
    const judgement::Answer answer = question_.Ask(channel_, id);
    exchanges_ += question_.Exchanges() + (question_.AskedTheMaster() ? 1 : 0);
    IdAnswer told;
    told.kind = answer.kind;
    told.id = answer.id;
    // The line's own words, shorter than the judgement's where the operator
    // needs no more.
    switch (answer.kind) {
        case IdAnswer::Kind::Module: break;
        case IdAnswer::Kind::LinkFailed: {
            const std::string cause = question_.MasterSilent() ? question_.Message() : ErrorLine(master_.errorText);
            told.message = "the exchange with the master failed (" + (cause.empty() ? "no reply" : cause) + ")";
            break;
        }
        case IdAnswer::Kind::Nobody:
            told.message = answer.reason == Reason::SilenceIsNobody ? question_.Message() : "no module answered";
            break;
        case IdAnswer::Kind::Damaged:
            told.message = answer.reason == Reason::CutShort ? "the reply was cut short"
                           : answer.reason == Reason::NotAddingUp || answer.reason == Reason::OtherAddress ||
                                   answer.reason == Reason::EchoOfRequest
                               ? question_.Message()
                               : "the reply was damaged";
            break;
        case IdAnswer::Kind::Refused: told.message = question_.Message(); break;
    }
    return told;
}

void Assignment::WaitForNextPoll(std::chrono::steady_clock::time_point pollStart) const {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pollStart).count();
    if (spent < 0 || static_cast<std::uint64_t>(spent) < pollMs_) {
        platform::SleepMilliseconds(pollMs_ - static_cast<std::uint32_t>(spent < 0 ? 0 : spent));
    }
}

Assignment::WaitResult Assignment::WaitForModule(Watcher& watcher, std::uint8_t* currentId) {
    errorText.clear();
    bool notOne = false;
    for (;;) {
        if (watcher.StopRequested()) return WaitResult::Stopped;
        const auto pollStart = std::chrono::steady_clock::now();
        const IdAnswer answer = Ask(CM_MASTER_ID);
        switch (answer.kind) {
            case IdAnswer::Kind::Module:
                *currentId = answer.id;
                foundAt_ = std::chrono::steady_clock::now();
                return WaitResult::Done;
            case IdAnswer::Kind::LinkFailed: errorText = answer.message; return WaitResult::LinkFailed;
            case IdAnswer::Kind::Nobody: notOne = false; break;
            default:
                // Two modules at once, or one that refuses: never written to.
                if (!notOne) watcher.OnNotOneModule(answer);
                notOne = true;
                break;
        }
        watcher.OnPoll();
        WaitForNextPoll(pollStart);
    }
}

Assignment::WaitResult Assignment::WaitForRemoval(Watcher& watcher, std::uint8_t id) {
    errorText.clear();
    for (;;) {
        if (watcher.StopRequested()) return WaitResult::Stopped;
        const auto pollStart = std::chrono::steady_clock::now();
        bool gone = true;
        for (std::uint8_t at : {id, CM_MASTER_ID}) {
            const IdAnswer answer = Ask(at);
            if (answer.kind == IdAnswer::Kind::LinkFailed) {
                errorText = answer.message;
                return WaitResult::LinkFailed;
            }
            if (answer.kind != IdAnswer::Kind::Nobody) {
                gone = false;
                break;
            }
        }
        if (gone) return WaitResult::Done;
        watcher.OnPoll();
        WaitForNextPoll(pollStart);
    }
}

int Assignment::LowestFree() const {
    for (std::uint8_t id : ids_) {
        if (log_.StateOf(id) == AssignmentLog::IdState::Free) return id;
    }
    return -1;
}

void Assignment::NoteStop(const Cycle& cycle) {
    if (cycleWatcher_ == nullptr || stopTold_ || cycle.newId < 0 || !cycleWatcher_->StopRequested()) return;
    stopTold_ = true;
    cycleWatcher_->OnFinishingCycle(cycle.newId);
}

bool Assignment::Record(Cycle& cycle, const char* result) {
    NoteStop(cycle);
    AssignmentRecord record;
    record.time = UtcNow();
    record.serial = serial_;
    record.channel = channel_;
    record.oldId = cycle.oldId;
    record.newId = cycle.newId;
    record.result = result;
    cycle.elapsedMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - foundAt_).count());
    record.elapsedMs = cycle.elapsedMs;
    record.label = cycle.label;
    if (log_.Append(record)) return true;
    cycle.message = log_.errorText;
    cycle.logReplaced = log_.Replaced();
    return false;
}

Assignment::Cycle Assignment::AssignModule(std::uint8_t currentId, Watcher* watcher) {
    using Outcome = Cycle::Outcome;
    using Kind = IdAnswer::Kind;
    Cycle cycle;
    const std::size_t exchangesBefore = exchanges_;
    cycle.oldId = currentId;
    cycleWatcher_ = watcher;
    stopTold_ = false;
    if (watcher != nullptr) cycle.label = watcher->LabelOfModule();
    auto done = [&cycle, this, exchangesBefore](Outcome outcome) {
        cycle.outcome = outcome;
        cycle.exchanges = exchanges_ - exchangesBefore;
        cycleWatcher_ = nullptr;
        return cycle;
    };
    bool inRange = false;
    for (std::uint8_t id : ids_) inRange = inRange || id == currentId;

    // What the log holds for the ID the module has, whatever the range this
    // run was given: recorded as given is a module commissioned before; held
    // by an intent without outcome is a module that a cycle set but did not
    // record (the one way this program leaves a module at an ID it did not
    // record); in the range and neither is a module this log never set.
    const AssignmentLog::IdState state = log_.StateOf(currentId);
    if (state == AssignmentLog::IdState::Given) {
        cycle.newId = currentId;
        return done(Outcome::GivenBefore);
    }
    if (state == AssignmentLog::IdState::Free && inRange) {
        cycle.newId = currentId;
        return done(Outcome::NotFromThisLog);
    }
    if (state == AssignmentLog::IdState::Held) {
        // Set by a cycle that ended between its intent record and its
        // outcome: it keeps that ID, now recorded, once it answers there.
        cycle.newId = currentId;
        const IdAnswer there = Ask(currentId);
        if (there.kind != Kind::Module || there.id != currentId) {
            cycle.message = "the module reported ID " + std::to_string(currentId) + " at 255, but at ID " +
                            std::to_string(currentId) + ": " +
                            (there.kind == Kind::Module ? "ID " + std::to_string(there.id) : there.message);
            return done(Outcome::LinkFailed);
        }
        return done(Record(cycle, "given") ? Outcome::Recovered : Outcome::LogFailed);
    }

    // The lowest ID that the log leaves free and that nothing answers at.
    for (std::uint8_t id : ids_) {
        if (log_.StateOf(id) != AssignmentLog::IdState::Free) continue;
        const IdAnswer answer = Ask(id);
        if (answer.kind == Kind::LinkFailed) {
            cycle.message = "asking whether ID " + std::to_string(id) + " is free failed: " + answer.message;
            return done(Outcome::LinkFailed);
        }
        if (answer.kind == Kind::Nobody) {
            cycle.newId = id;
            break;
        }
        cycle.answeringIds.push_back(id);
    }
    if (cycle.newId < 0) return done(Outcome::RangeUsedUp);
    NoteStop(cycle);

    // Exactly one module at its current ID, or the SET_ID would rename every
    // module that holds it.
    const IdAnswer alone = Ask(currentId);
    if (alone.kind != Kind::Module || alone.id != currentId) {
        cycle.message = "the module reported ID " + std::to_string(currentId) + " at 255, but asked at ID " +
                        std::to_string(currentId) + ": " +
                        (alone.kind == Kind::Module ? "ID " + std::to_string(alone.id) : alone.message) +
                        " (more than one module may hold it)";
        cycle.newId = -1;
        return done(Outcome::LinkFailed);
    }

    // The intent first, on disk: from here on the ID is never another module's.
    if (!Record(cycle, "setting")) return done(Outcome::LogFailed);
    NoteStop(cycle);
    ControlModule module;
    module.parent = &master_;
    module.channel = channel_;
    module.id = currentId;
    UseTimeout();
    cycle.sent = true;
    module.SetId(cycle.newId);  // whatever its own exchange says, the read-back decides
    ++exchanges_;
    NoteStop(cycle);

    const IdAnswer after = Ask(static_cast<std::uint8_t>(cycle.newId));
    NoteStop(cycle);
    if (after.kind == Kind::Module && after.id == cycle.newId) {
        // The module answers at the new ID; it is this module only if its old
        // ID has gone quiet (a SET_ID that went astray renames another one).
        const IdAnswer old = Ask(currentId);
        if (old.kind == Kind::Nobody) return done(Record(cycle, "given") ? Outcome::Given : Outcome::LogFailed);
        if (old.kind == Kind::Module && old.id == currentId) {
            cycle.notTaken = "ID " + std::to_string(cycle.newId) + " answers, but the module still has ID " +
                             std::to_string(currentId) + " (another module may hold ID " +
                             std::to_string(cycle.newId) + " now)";
            cycle.message = cycle.notTaken;
            return done(Record(cycle, "failed") ? Outcome::Failed : Outcome::LogFailed);
        }
        cycle.message = "ID " + std::to_string(cycle.newId) + " reads back, but asking whether the old ID " +
                        std::to_string(currentId) + " has gone quiet failed: " + old.message;
        return done(Outcome::Unknown);
    }
    if (after.kind == Kind::Module) {
        cycle.readBack = after.id;
        cycle.notTaken = "at ID " + std::to_string(cycle.newId) + " it reads back ID " + std::to_string(after.id);
        cycle.message = cycle.notTaken;
        return done(Record(cycle, "failed") ? Outcome::Failed : Outcome::LogFailed);
    }
    if (after.kind == Kind::Nobody) {
        // Not at the new ID: still at its old one means it did not take it;
        // gone altogether says nothing.
        const IdAnswer old = Ask(currentId);
        if (old.kind == Kind::Module && old.id == currentId) {
            cycle.notTaken = "nothing answers at ID " + std::to_string(cycle.newId) + "; it still has ID " +
                             std::to_string(currentId);
            cycle.message = cycle.notTaken;
            return done(Record(cycle, "failed") ? Outcome::Failed : Outcome::LogFailed);
        }
        cycle.message = "nothing answers at ID " + std::to_string(cycle.newId) + " nor at its old ID " +
                        std::to_string(currentId) + " (" + old.message + ")";
        return done(Outcome::Unknown);
    }
    cycle.message = after.message;
    return done(Outcome::Unknown);
}

}  // namespace bus
