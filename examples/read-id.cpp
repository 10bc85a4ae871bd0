// Opens the first master that opens and reads the ID of the one child behind it.
#include <cstdio>
#include <kt47/master/KT47.h>
#include <kt47/module/Protocol.h>

int main() {
    KT47 master;  // closes its device when it goes
    ControlModule child;
    if (!master.Open(CM_MASTER_ID)) {
        std::fprintf(stderr, "no master: %s", master.errorText);
        return 1;
    }
    if (!child.Attach(&master, 0, CM_MASTER_ID) || !child.GetId()) {
        std::fprintf(stderr, "the child failed (status 0x%02X): %s", child.status, child.errorText);
        return 1;
    }
    std::printf("child ID %d\n", child.id);
}
