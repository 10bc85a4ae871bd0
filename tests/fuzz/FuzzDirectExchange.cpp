// The master's direct exchange with any read result: status, bytes and the
// count the driver reports. Input: reply length, read status flag, reported
// count (LE16), then the bytes that arrive.
#include <cstdlib>
#include <vector>

#include "master/KT47.h"
#include "module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint16_t replyLength = input.Byte();
    const scripted_d2xx::ReadScript read = input.ScriptNextRead();

    KT47 master;
    if (!master.Open(CM_MASTER_ID)) std::abort();
    std::vector<std::uint8_t> target(replyLength);  // exactly the reply data asked for
    const int result = master.Command(CM_CMD_GET_PARAMS, nullptr, 0, target.empty() ? nullptr : target.data(),
                                      replyLength, 1);
    // Success needs a status byte that arrived.
    if (result && (read.status != 0 || read.reportedCount == 0 || read.reportedCount > replyLength + 1u)) std::abort();
    return 0;
}
