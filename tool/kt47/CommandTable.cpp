#include "tool/kt47/Command.h"

namespace tool {

// Each command's file: a run for a command without options of its own, a
// maker for one with them.
int RunList(Context& context);
int RunInfo(Context& context);
int RunGetId(Context& context);
int RunCheck(Context& context);
int RunReset(Context& context);
int RunReadByte(Context& context);
std::unique_ptr<Command> MakeSetId();
std::unique_ptr<Command> MakeWriteByte();
std::unique_ptr<Command> MakeParams();
std::unique_ptr<Command> MakeScan();
std::unique_ptr<Command> MakeAssign();
std::unique_ptr<Command> MakeWatch();
std::unique_ptr<Command> MakeHealth();
std::unique_ptr<Command> MakeDoctor();
std::unique_ptr<Command> MakeServe();

const std::vector<CommandRow>& Commands() {
    static const std::vector<CommandRow> rows = {
        {"list", Setup::None, Plain<RunList>,
         "every FTDI device: index, serial, description, location, busy, and the master's ID", false, false},
        {"info", Setup::Master, Plain<RunInfo>, "the opened master: how it was chosen, serial, ID, timeouts, latency",
         false, false},
        {"get-id", Setup::Module, Plain<RunGetId>, "the addressed module's ID", false, false},
        {"set-id", Setup::Module, MakeSetId,
         "give the addressed module the ID NEW (0-254), refusing an ID that answers already, and read it back", true,
         true},
        {"check", Setup::Module, Plain<RunCheck>, "the module's check reply", false, false},
        {"reset", Setup::Module, Plain<RunReset>, "reset the module (the master's USB port with --master)", true,
         false},
        {"read-byte", Setup::Module, Plain<RunReadByte>, "read the module's byte", false, false},
        {"write-byte", Setup::Module, MakeWriteByte, "write VALUE (0-255) as the module's byte", true, false},
        {"params", Setup::Module, MakeParams,
         "get or set the 12-byte parameter record: 8 opaque bytes and a duration in seconds", true, false},
        {"scan", Setup::Master, MakeScan,
         "what answers at every ID of the bus, in a handful of exchanges: present, garbled or refused", false, false},
        {"assign", Setup::Master, MakeAssign,
         "give IDs of RANGE to module after module on a production line, with a log that survives a crash", false,
         false},
        {"watch", Setup::Master, MakeWatch,
         "scan again and again and tell every change of what answers as it happens (Ctrl-C ends)", false, false},
        {"health", Setup::Master, MakeHealth,
         "N exchanges of GET_ID to the module: errors by kind and latencies, as ping -c counts them", false, false},
        {"doctor", Setup::None, MakeDoctor,
         "check driver, devices, USB access, master, latency, the module at 255 and the link, with what to do",
         false, false, true},
        {"serve", Setup::Master, MakeServe,
         "the web console: a page on this machine for the bus and the production line", false, false},
    };
    return rows;
}

}  // namespace tool
