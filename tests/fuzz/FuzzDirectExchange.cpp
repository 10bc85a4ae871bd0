// The master's direct exchange with any read result. Input: reply length, the
// read's flag byte (its high nibble picks the code: 0 GET_PARAMS, n the code
// n - 1, so 9 is the relay), the most bytes that arrive (LE16), then the bytes
// the device has.
//
// A complete read succeeds whatever its status byte and hands over the reply
// data; a short read succeeds only for the relay and only when it ends in
// 0x64, handing over every byte that arrived; anything else fails, copies
// nothing and leaves no 0x64 in status.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oracle::Require;
    FuzzInput input(data, size);
    const std::uint16_t replyLength = input.Byte();
    scripted_d2xx::Reset();
    scripted_d2xx::RecordWrites(true);
    const scripted_d2xx::ReadScript read = input.ScriptNextRead();
    const std::uint8_t code = input.Flag() == 0 ? CM_CMD_GET_PARAMS : static_cast<std::uint8_t>(input.Flag() - 1);

    KT47 master;
    if (!master.Open(CM_MASTER_ID)) std::abort();
    std::vector<std::uint8_t> target(replyLength, oracle::kTargetPoison);  // exactly the reply data asked for
    const int result =
        master.Command(code, nullptr, 0, target.empty() ? nullptr : target.data(), replyLength, 1);

    Require(scripted_d2xx::Writes() == std::vector<oracle::Bytes>{{code}},
            "the direct frame on the wire is not the code");
    const std::size_t required = replyLength + 1u;
    const std::size_t arrived = std::min<std::size_t>({read.count, read.bytes.size(), required});
    std::size_t copied = 0;
    bool succeeds = false;
    if (read.status == 0 && arrived == required) {
        succeeds = true;
        copied = replyLength;
    } else if (read.status == 0 && code == CM_CMD_RELAY && arrived > 0 && read.bytes[arrived - 1] == oracle::kOk) {
        succeeds = true;
        copied = arrived;
    }
    Require(result == (succeeds ? 1 : 0), "the direct exchange's result breaks its length rules");
    if (read.status == 0) {
        if (succeeds) {
            Require(master.status == read.bytes[arrived - 1], "status is not the last byte that arrived");
        } else {
            Require(master.status != CM_STATUS_OK, "a failed direct exchange leaves 0x64 in status");
        }
    }
    for (std::size_t i = 0; i < target.size(); ++i) {
        Require(target[i] == (i < copied ? read.bytes[i] : oracle::kTargetPoison),
                "the target does not hold exactly the bytes the exchange took");
    }
    return 0;
}
