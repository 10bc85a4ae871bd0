// A module's Receive with any reply piece and any expected length.
// Input: expected length (LE16), checksum flag, then the piece.
//
// Callers judge the piece through status (a child's Command succeeds when it
// is 0x64), so status is judged here with the result: 0x64 or a result of 1
// only for a piece of the expected length, with a true checksum and a status
// byte of 0x64, whose data are then in the target.
#include <cstdlib>
#include <vector>

#include "kt47/module/ControlModule.h"
#include "kt47/module/Protocol.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using oracle::Require;
    FuzzInput input(data, size);
    ControlModule module;  // status 0x64 from construction: a path that forgets to set it shows
    module.expectedReplyLength = input.Le16();
    module.useChecksum = input.Byte() & 1;
    const std::size_t trailer = module.useChecksum ? 2 : 1;
    // The reply target holds exactly the reply data that the expected length
    // implies, poisoned, so that a copy past it or a copy left out shows.
    std::vector<std::uint8_t> target(module.expectedReplyLength > trailer ? module.expectedReplyLength - trailer : 0,
                                     oracle::kTargetPoison);
    module.replyTarget = target.empty() ? nullptr : target.data();
    const std::vector<std::uint8_t> piece = input.Rest();  // exactly its size: a read past it is caught
    if (piece.size() > 0xFFFF) return 0;                    // its length would not fit the argument
    const int result = module.Receive(piece.empty() ? nullptr : piece.data(), static_cast<std::uint16_t>(piece.size()));

    Require(result == 0 || result == 1, "Receive returns neither 0 nor 1");
    Require(result == (module.status == CM_STATUS_OK), "Receive's result and status disagree");
    oracle::JudgeChild(module.status, piece, module.expectedReplyLength, module.useChecksum != 0, target.data(),
                       target.size());
    if (piece.size() != module.expectedReplyLength) {
        // A piece of the wrong length records the byte where its status would
        // stand, unless that byte is 0x64, which it cannot confirm.
        if (!piece.empty()) {
            const std::uint8_t byte =
                module.useChecksum ? piece[piece.size() >= 2 ? piece.size() - 2 : 0] : piece.back();
            if (byte != CM_STATUS_OK) Require(module.status == byte, "a wrong-length piece lost its status byte");
        }
    } else if (!oracle::JudgePiece(piece, module.expectedReplyLength, module.useChecksum != 0).sumHolds &&
               piece.size() >= trailer) {
        Require(module.status == CM_STATUS_BAD_CHECKSUM, "a false checksum does not leave 0x7B");
    }
    return 0;
}
