// The export by which the simulator's FTD2XX.dll says that it is not FTDI's
// driver: the simulated DLL defines it, and a program's loader of FTD2XX.dll
// refuses every DLL that has it.
#pragma once

#define KT47_SIMULATOR_MARK KT47_SimulatedBus
#define KT47_SIMULATOR_MARK_NAME_(mark) #mark
#define KT47_SIMULATOR_MARK_NAME_OF(mark) KT47_SIMULATOR_MARK_NAME_(mark)
#define KT47_SIMULATOR_MARK_NAME KT47_SIMULATOR_MARK_NAME_OF(KT47_SIMULATOR_MARK)
