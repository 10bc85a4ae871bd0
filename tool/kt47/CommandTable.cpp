#include "tool/kt47/AssignCommand.h"
#include "tool/kt47/Command.h"

namespace tool {

const std::vector<CommandRow>& Commands() {
    static const std::vector<CommandRow> rows = {
        {"list", Setup::None, RunList, DefineNothing, CheckNothing,
         "every FTDI device: index, serial, description, location, busy, and the master's ID", false},
        {"info", Setup::Master, RunInfo, DefineNothing, CheckNothing,
         "the opened master: how it was chosen, serial, ID, timeouts, latency", false},
        {"get-id", Setup::Module, RunGetId, DefineNothing, CheckNothing, "the addressed module's ID", false},
        {"set-id", Setup::Module, RunSetId, DefineSetId, CheckSetId,
         "give the addressed module the ID NEW (0-254), refusing an ID that answers already, and read it back",
         true},
        {"check", Setup::Module, RunCheck, DefineNothing, CheckNothing, "the module's check reply", false},
        {"reset", Setup::Module, RunReset, DefineNothing, CheckNothing,
         "reset the module (the master's USB port with --master)", true},
        {"read-byte", Setup::Module, RunReadByte, DefineNothing, CheckNothing, "read the module's byte", false},
        {"write-byte", Setup::Module, RunWriteByte, DefineWriteByte, CheckWriteByte,
         "write VALUE (0-255) as the module's byte", true},
        {"params", Setup::Module, RunParams, DefineParams, CheckParams,
         "get or set the 12-byte parameter record: 8 opaque bytes and a duration in seconds", true},
        {"scan", Setup::Master, RunScan, DefineScan, CheckScan,
         "what answers at every ID of the bus, in a handful of exchanges: present, garbled or refused", false},
        {"assign", Setup::Master, RunAssign, DefineAssign, CheckAssign,
         "give IDs of RANGE to module after module on a production line, with a log that survives a crash", false},
    };
    return rows;
}

}  // namespace tool
