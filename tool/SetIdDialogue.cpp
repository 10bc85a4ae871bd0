#include "tool/SetIdDialogue.h"

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tool/IdInput.h"

namespace tool {

int RunSetIdDialogue(std::FILE* input) {
    KT47 master;
    ControlModule child;  // destroyed before the master

    std::printf("Open KT47 ");
    if (!master.Open(CM_MASTER_ID)) {
        std::printf("Error:%s\n", master.errorText);
        return 0;
    }
    std::printf("OK\n");

    std::printf("Open Child Module ");
    if (!child.Attach(&master, 0, CM_MASTER_ID)) {
        std::printf("Error:%s\n", child.errorText);
        master.Close();
        return 0;
    }
    std::printf("OK\n");

    if (!child.GetId()) {
        std::printf("Error:%s\n", child.errorText);
        master.Close();
        return 0;
    }
    std::printf("Current ID:%d\r\n", child.id);
    std::printf("Input New ID 0-254(Exit: 255):");
    std::fflush(stdout);

    int newId = 0;
    if (!ReadIdNumber(input, &newId)) {
        // Nothing but a number from 0 to 254 may reach SetId: the low byte of
        // anything else would be an ID the operator did not type.
        std::printf("Not a valid ID\r\n");
        master.Close();
        return 0;
    }
    if (newId >= CM_MASTER_ID) {
        master.Close();
        return 0;
    }

    std::printf("Set new ID ");
    // The read-back is the GET_ID frame of GetId, with a target of its own: what
    // is compared is what the module answered, never the ID that SetId stored
    // in the object to address it.
    std::uint8_t readBack = static_cast<std::uint8_t>(~newId);
    if (!child.SetId(newId) || !child.Command(CM_CMD_GET_ID, nullptr, 0, &readBack, 1, 1)) {
        std::printf("%s", child.errorText);
        master.Close();
        return 0;
    }
    child.id = readBack;
    std::printf(readBack == newId ? "OK\r\n" : "Failed\r\n");

    std::printf("Close KT47 ");
    master.Close();
    std::printf("OK\n");
    return 1;
}

}  // namespace tool
