// Who may use the console: a request whose Host is not the server's own
// address is refused (a page of another site reached through DNS
// rebinding), an API request must carry the run's token in its
// X-KT47-Token header, and a POST must come from the server's own origin.
// No cookie carries it: a browser sends a cookie of 127.0.0.1 to every
// server there, whatever its port, so the page keeps the token itself.
#pragma once

#include <string>
#include <vector>

#include "tool/kt47/console/HttpRequest.h"

namespace console {

class Access {
public:
    // hosts: the Host values that name this server ("127.0.0.1:8080",
    // "localhost:8080"); its origins are "http://" and each of them.
    Access(std::string token, std::vector<std::string> hosts);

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
    std::string token_;
    std::vector<std::string> hosts_;
};

}  // namespace console
