// A parent module for tests: records every frame a child hands to Transfer and
// answers with scripted reply pieces through the child's Receive.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kt47/module/ControlModule.h"

struct RecordedTransfer {
    std::vector<std::uint8_t> frame;
    std::uint16_t expectedLength;
    int sendNow;
};

class FakeParent : public ControlModule {
public:
    int Transfer(ControlModule* module, std::uint8_t* frame, std::uint16_t frameLength, std::uint16_t expectedLength,
                 int sendNow) override {
        transfers.push_back({std::vector<std::uint8_t>(frame, frame + frameLength), expectedLength, sendNow});
        if (!transferSucceeds) return 0;
        if (!replies.empty()) {
            // Each piece lives in a buffer of its own exact size, so that a read
            // past its end is a read past an allocation.
            std::vector<std::uint8_t> piece = replies.front();
            replies.pop_front();
            module->Receive(piece.empty() ? nullptr : piece.data(), static_cast<std::uint16_t>(piece.size()));
        }
        return 1;
    }

    std::vector<RecordedTransfer> transfers;
    std::deque<std::vector<std::uint8_t>> replies;
    bool transferSucceeds = true;
};
