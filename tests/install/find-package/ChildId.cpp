// One function of a shared library built on the installed static libraries:
// the ID of the one child behind the first master, or -1.
#include <kt47/master/KT47.h>
#include <kt47/module/Protocol.h>

extern "C" __attribute__((visibility("default"))) int CHILD_ID_FUNCTION() {
    KT47 master;
    ControlModule child;
    if (!master.Open(CM_MASTER_ID) || !child.Attach(&master, 0, CM_MASTER_ID) || !child.GetId()) return -1;
    return child.id;
}
