// The relay reply walk with any reply bytes and any received count. Input: the
// number of children (1 to 4) and each one's reply length, the read status
// flag, the reported count (LE16), then the bytes that arrive.
#include <cstdlib>
#include <vector>

#include "master/KT47.h"
#include "module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const int children = 1 + input.Byte() % 4;
    std::vector<std::uint16_t> replyLengths;
    for (int i = 0; i < children; ++i) replyLengths.push_back(input.Byte() % 24);
    input.ScriptNextRead();

    KT47 master;
    if (!master.Open(CM_MASTER_ID)) std::abort();
    ControlModule modules[4];
    std::vector<std::vector<std::uint8_t>> targets;
    for (int i = 0; i < children; ++i) {
        modules[i].parent = &master;
        modules[i].id = static_cast<std::uint8_t>(10 + i);
        targets.emplace_back(replyLengths[i], 0xEE);  // exactly the reply data each asks for
    }
    for (int i = 0; i < children; ++i) {
        const bool last = i == children - 1;
        modules[i].Command(CM_CMD_GET_PARAMS, nullptr, 0, targets[i].empty() ? nullptr : targets[i].data(),
                           replyLengths[i], last ? 1 : 0);
    }
    // A failed exchange keeps its queue and hands out no piece.
    if (master.pendingCount != 0) {
        for (const std::vector<std::uint8_t>& target : targets) {
            for (std::uint8_t b : target) {
                if (b != 0xEE) std::abort();
            }
        }
    }
    return 0;
}
