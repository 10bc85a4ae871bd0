// A trace observer that notes what the last exchange came to (how many bytes
// its read brought, whether the driver refused a call or cut a write short)
// and passes every event on to the observer that was set before it.
#pragma once

#include <cstdint>

#include "kt47/master/LinkObserver.h"

class LinkWatch : public LinkObserver {
public:
    void OnLinkEvent(const LinkEvent& event) override {
        if (event.kind == LinkEvent::Kind::Read) lastRead = event.status == FT_OK ? event.count : 0;
        if (event.status != FT_OK || (event.kind == LinkEvent::Kind::Write && event.count < event.asked)) {
            driverFailed = true;
        }
        if (forward != nullptr) forward->OnLinkEvent(event);
    }
    // Before an exchange.
    void Clear() {
        lastRead = 0;
        driverFailed = false;
    }

    LinkObserver* forward = nullptr;
    std::uint32_t lastRead = 0;
    // The driver refused a call, or a write moved less than it was given:
    // the request may never have reached the master.
    bool driverFailed = false;
};
