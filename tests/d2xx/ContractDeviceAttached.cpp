// For backends whose device is there already: the emulated chip in the guest,
// the bus that KT47_SIM describes, the simulated FTD2XX.dll.
#include "tests/d2xx/ContractDevice.h"

namespace d2xx_contract {

void PrepareDevice(std::uint8_t) {}

}  // namespace d2xx_contract
