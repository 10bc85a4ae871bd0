// Gives the one module behind the first master the ID on the command line,
// through the library's verified change: the new ID asked free, SET_ID, then
// the read-back at the new ID with the old one gone quiet. Exit 0 only then.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <kt47/bus/IdChange.h>
#include <kt47/bus/MasterChoice.h>
#include <kt47/bus/Operation.h>
#include <kt47/module/Protocol.h>

int main(int argc, char** argv) {
    const char* text = argc == 2 ? argv[1] : "";
    const std::size_t digits = std::strspn(text, "0123456789");
    const int newId = digits > 0 && digits <= 3 && text[digits] == '\0' ? std::atoi(text) : -1;
    if (newId < 0 || newId > 254) {
        std::fprintf(stderr, "usage: set-id NEW (0 to 254)\n");
        return 2;
    }
    KT47 master;                     // closes its device when it goes
    ObservedModule module;           // notes each reply piece, for the judgement
    judgement::MasterHabits habits;  // what the master's replies show of its ways
    const bus::OpenedMaster opened = bus::OpenChosenMaster(master, bus::MasterChoice{}, nullptr);
    if (opened.outcome != bus::Outcome::Done) {
        std::fprintf(stderr, "%s\n", opened.message.c_str());
        return 1;
    }
    const bus::OperationResult attached = bus::PerformOn(
        master, &module, habits, [&master](ControlModule& m) { return m.Attach(&master, 0, CM_MASTER_ID); });
    if (!attached.Ok()) {
        std::fprintf(stderr, "no module: %s\n", attached.message.c_str());
        return 1;
    }
    bus::IdChange change;  // the one attached child (ID 255) on channel 0
    change.newId = static_cast<std::uint8_t>(newId);
    change.forceOption = "IdChange::force";  // how its messages name the override
    const bus::IdChangeResult result = bus::ChangeId(master, &module, change, habits);
    switch (result.kind) {
        case bus::IdChangeResult::Kind::Changed:
            std::printf("module %d is now %d\n", result.oldId, newId);
            return 0;
        case bus::IdChangeResult::Kind::Unchanged:
            std::printf("the module has ID %d already\n", newId);
            return 0;
        default:
            std::fprintf(stderr, "not changed: %s\n", result.message.c_str());
            return 1;
    }
}
