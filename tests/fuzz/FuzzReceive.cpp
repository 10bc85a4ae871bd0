// A module's Receive with any reply piece and any expected length.
// Input: expected length (LE16), checksum flag, then the piece.
#include <cstdlib>
#include <vector>

#include "module/ControlModule.h"
#include "module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    ControlModule module;
    module.expectedReplyLength = input.Le16();
    module.useChecksum = input.Byte() & 1;
    // The reply target holds exactly the reply data that the expected length implies.
    const int overhead = module.useChecksum ? 2 : 1;
    std::vector<std::uint8_t> target(module.expectedReplyLength > overhead ? module.expectedReplyLength - overhead : 0);
    module.replyTarget = target.empty() ? nullptr : target.data();
    std::vector<std::uint8_t> piece = input.Rest();  // exactly its size: a read past it is caught
    const int result = module.Receive(piece.empty() ? nullptr : piece.data(), static_cast<std::uint16_t>(piece.size()));
    if (result && module.status != CM_STATUS_OK) std::abort();
    if (piece.empty() && module.status == CM_STATUS_OK) std::abort();
    return 0;
}
