/*
 * Notes the length, first bytes and echoed address of a reply piece before the base class judges
 * it, so that these notes remain even when the base class rejects the piece.
 */
#include "kt47/master/ObservedModule.h"

#include "kt47/master/KT47.h"
#include "kt47/module/CommandTable.h"

int ObservedModule::Receive(const std::uint8_t* piece, std::uint16_t length) {
    pieceLength = length;
    pieceArrived = true;
    pieceMissing = piece == nullptr;
    addressEchoed = addressNamed = false;
    // The reply record's header stands just before its piece, inside the
    // master's reply buffer.
    const KT47* master = static_cast<const KT47*>(parent);
    // The lower bound leaves room for a whole header in front of the piece, so header cannot point
    // before relayReply. A null piece skips the block and leaves both address flags false.
    if (piece != nullptr && master != nullptr && piece >= master->relayReply + protocol::kRelayReplyHeader &&
        piece <= master->relayReply + KT47::kBufferSize) {
        const std::uint8_t* header = piece - protocol::kRelayReplyHeader;
        addressNamed = true;
        addressEchoed = header[0] == channel && header[1] == id;
    }
    for (std::size_t i = 0; i < sizeof pieceBytes; ++i) pieceBytes[i] = piece != nullptr && i < length ? piece[i] : 0;
    return ControlModule::Receive(piece, length);
}

void ObservedModule::Forget() {
    pieceArrived = pieceMissing = addressNamed = addressEchoed = false;
    pieceLength = 0;
    for (std::uint8_t& byte : pieceBytes) byte = 0;
    ForgetError();
}
