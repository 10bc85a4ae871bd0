// The responses of the console's server, as bytes: every one closes its
// connection, is never cached, and carries the headers that keep a page of
// another site from framing, sniffing or scripting it. No CORS header is
// ever sent, so that no other origin may read an answer.
#pragma once

#include <string>
#include <vector>

namespace console {

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::string> extraHeaders;  // whole lines without their line end

    // The response's bytes, head and body.
    std::string Bytes() const;
};

// The reason phrase of a status ("Not Found").
const char* ReasonOf(int status);

// A JSON answer; an error's body is {"type":"error","error":TEXT,"exit":null}
// unless the caller builds its own.
HttpResponse JsonResponse(int status, const std::string& json);
HttpResponse ErrorResponse(int status, const std::string& text);

// The head of a Server-Sent Events stream (the events follow as they come).
std::string EventStreamHead();

}  // namespace console
