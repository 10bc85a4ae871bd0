/*
 * Joins each command name to the code that runs it and to the facts needed before it runs: the
 * setup, whether --dry-run and --force are accepted, the JSON line type and the help texts. The
 * runs and makers are declared here by hand and defined in the commands' own files, so the table
 * needs none of their classes. A row holds a function pointer, not a command: calling it makes a
 * fresh Command, which is then defined, checked and run in that order. Commands() is the one way
 * to the rows, and they are constant once built.
 */
#include "tool/kt47/Command.h"

namespace tool {

// Each command's file: a run for a command without options of its own, a
// maker for one with them.
int RunList(Context& context);
// A run declared here enters the table as the template argument of Plain, which wraps it in a
// Command with the default Define and Check. It suits a command that has nothing of its own to
// parse or keep.
int RunInfo(Context& context);
int RunGetId(Context& context);
int RunCheck(Context& context);
int RunReset(Context& context);
int RunReadByte(Context& context);
// A maker takes no arguments and returns a unique_ptr, as the make field of CommandRow demands. It
// has external linkage so that this table can reach it, while the class it makes can stay in the
// unnamed namespace of its own file, as WriteByte does. A declaration without a matching
// definition shows up only when the program is linked.
std::unique_ptr<Command> MakeList();
std::unique_ptr<Command> MakeSetId();
std::unique_ptr<Command> MakeWriteByte();
std::unique_ptr<Command> MakeParams();
std::unique_ptr<Command> MakeScan();
std::unique_ptr<Command> MakeAssign();
std::unique_ptr<Command> MakeWatch();
std::unique_ptr<Command> MakeHealth();
std::unique_ptr<Command> MakeDoctor();
std::unique_ptr<Command> MakeServe();

namespace {

// The shared options that matter to a command on one module.
#define KT47_ON_A_MODULE "--id --channel --master --serial --timeout"

}  // namespace

// Gives out a reference to the one table, so pointers to rows and to their strings stay good while
// the program runs.
const std::vector<CommandRow>& Commands() {
    // Built on the first call and kept. The values are matched to the fields of CommandRow by
    // position, so a field added or moved there must be followed in every row; the two flags side
    // by side are --dry-run, then --force, and swapping them would still compile. Only set-id
    // takes both. The last field may be left out and is then false: only doctor sets it, to run
    // without a driver. KT47_ON_A_MODULE is a macro because adjacent string literals are joined at
    // compile time: followed by " --dry-run" it gives "--id --channel --master --serial --timeout
    // --dry-run".
    static const std::vector<CommandRow> rows = {
        {"list", Setup::None, MakeList,
         "every FTDI device the driver lists: index, serial, description, location, busy (--probe: the master's ID)",
         false, false, LineType::Device, "--wait --timeout", "kt47 list", "the devices attached, nothing opened"},
        {"info", Setup::Master, Plain<RunInfo>, "the opened master: how it was chosen, serial, ID, timeouts, latency",
         false, false, LineType::Result, "--serial --location --index --master-id --latency --timeout",
         "kt47 --serial A100 info", "the master with serial number A100"},
        {"get-id", Setup::Module, Plain<RunGetId>, "the addressed module's ID", false, false, LineType::Result,
         KT47_ON_A_MODULE, "kt47 get-id", "the ID of the one module attached"},
        {"set-id", Setup::Module, MakeSetId,
         "give the addressed module the ID NEW (0-254), refusing an ID that answers already, and read it back", true,
         true, LineType::Change, KT47_ON_A_MODULE " --dry-run --force", "kt47 set-id 34",
         "give the one module attached ID 34, and read it back at 34"},
        {"check", Setup::Module, Plain<RunCheck>, "the module's check reply", false, false, LineType::Check,
         KT47_ON_A_MODULE, "kt47 --id 34 check", "whether the module at ID 34 answers its check"},
        {"reset", Setup::Module, Plain<RunReset>, "reset the module (the master's USB port with --master)", true,
         false, LineType::Change, KT47_ON_A_MODULE " --dry-run", "kt47 --id 34 reset", "reset the module at ID 34"},
        {"read-byte", Setup::Module, Plain<RunReadByte>, "read the module's byte", false, false, LineType::Result,
         KT47_ON_A_MODULE, "kt47 --id 34 read-byte", "the byte of the module at ID 34"},
        {"write-byte", Setup::Module, MakeWriteByte, "write VALUE (0-255) as the module's byte", true, false,
         LineType::Change, KT47_ON_A_MODULE " --dry-run", "kt47 --id 34 write-byte 0x7F",
         "write 127 as the byte of the module at ID 34"},
        {"params", Setup::Module, MakeParams,
         "get or set the 12-byte parameter record: 8 opaque bytes and a duration in seconds", true, false,
         LineType::Result, KT47_ON_A_MODULE " --dry-run", "kt47 --id 34 params set --duration 2.5",
         "set the duration of the module at ID 34 to 2.5 s, keep its opaque bytes, and read the record back"},
        {"scan", Setup::Master, MakeScan,
         "what answers at every ID of the bus, in a handful of exchanges: present, garbled or refused", false, false,
         LineType::Entry, "--serial --timeout", "kt47 scan --channels 0-1",
         "what answers at IDs 0 to 254 of channels 0 and 1"},
        {"assign", Setup::Master, MakeAssign,
         "give IDs of RANGE to module after module on a production line, with a log that survives a crash", false,
         false, LineType::Event, "--channel --serial --wait --timeout", "kt47 assign --ids 20-29 --log line.log",
         "give IDs 20 to 29 to each module attached in turn, recording each in line.log"},
        {"watch", Setup::Master, MakeWatch,
         "scan again and again and tell every change of what answers as it happens (Ctrl-C ends)", false, false,
         LineType::Change, "--serial --timeout", "kt47 watch --interval 500",
         "scan channel 0 twice a second and tell each module that comes or goes"},
        {"health", Setup::Master, MakeHealth,
         "N exchanges of GET_ID to the module: errors by kind and latencies, as ping -c counts them", false, false,
         LineType::Summary, "--id --channel --serial --timeout", "kt47 --id 34 health --count 1000",
         "1000 GET_IDs to the module at ID 34, its errors counted by kind and its latencies"},
        {"doctor", Setup::None, MakeDoctor,
         "check driver, devices, USB access, master, latency, the module at 255 and the link, with what to do",
         false, false, LineType::Check, "--serial --location --index --latency", "kt47 doctor",
         "every check in turn, each with what to do when it fails", true},
        {"serve", Setup::Master, MakeServe,
         "the web console: a page on this machine for the bus and the production line", false, false,
         LineType::Event, "--serial --timeout", "kt47 serve",
         "the web console on this machine, for the bus and the production line"},
    };
    return rows;
}

#undef KT47_ON_A_MODULE

}  // namespace tool
