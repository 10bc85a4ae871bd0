// Who may use the console: a request whose Host is not the server's own
// address is refused (a page of another site reached through DNS
// rebinding), an API request must carry the run's token in its
// X-KT47-Token header, and a POST must come from the server's own origin.
// No cookie carries it: a browser sends a cookie of 127.0.0.1 to every
// server there, whatever its port, so the page keeps the token itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/kt47/console/HttpRequest.h"

namespace console {

class Access {
public:
    // For a server listening on bound (an IP address) at port. Its Host
    // values: the bound address with its port as a browser writes it
    // ("[::1]:8080"), and localhost:PORT for a loopback bind. A wildcard
    // bind (0.0.0.0, ::) is reached by whatever address the machine has:
    // any IP literal with our port is ours then, and localhost:PORT; a name
    // never is (DNS rebinding needs one). Our origins: "http://" and each.
    Access(std::string token, const std::string& bound, std::uint16_t port);

    // The host of the address printed to open: the bound one, or
    // 127.0.0.1:PORT for a wildcard bind.
    const std::string& PageHost() const { return pageHost_; }

    // 0 when the request may go on, else the status that refuses it: 403
    // for a Host that is not ours, 401 without the token (only for the API:
    // apiRequest), 403 for a POST from another origin. A POST may come
    // without an Origin (a script, curl): it carries the token itself.
    int Refusal(const HttpRequest& request, bool apiRequest) const;
    bool HostIsOurs(const HttpRequest& request) const;
    bool CarriesToken(const HttpRequest& request) const;
    // The token given to the page's address (?token=).
    bool IsToken(const std::string& text) const;

private:
    bool IsOurHost(const std::string& lowered) const;

    std::string token_;
    std::vector<std::string> hosts_;
    std::string pageHost_;
    std::string anyAddressPort_;  // the port, for a wildcard bind; else ""
};

}  // namespace console
