// The simulated FTD2XX.dll's mark: programs built for FTDI's driver find it
// and refuse to take the simulated bus for real hardware.
#include "kt47/d2xx/ftd2xx/SimulatorMark.h"

extern "C" __declspec(dllexport) const char* KT47_SIMULATOR_MARK() { return "KT47 simulated bus"; }
