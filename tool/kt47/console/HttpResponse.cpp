/*
 * Turns a status, a body and optional header lines into the bytes of an HTTP/1.1 answer.
 * JsonResponse and ErrorResponse fill an HttpResponse, which the caller may still change, and
 * Bytes then writes it out with a length taken from the final body. EventStreamHead stands apart:
 * it returns a head alone, with the same common headers.
 */
#include "tool/kt47/console/HttpResponse.h"

#include <nlohmann/json.hpp>

namespace console {

namespace {

// What every answer carries.
const char kCommonHeaders[] =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'\r\n";

}  // namespace

// Returns string literals, so the pointer stays valid. A status missing here is still sent, with
// "Unknown" as its phrase.
const char* ReasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

std::string HttpResponse::Bytes() const {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
    bytes += "Content-Type: " + contentType + "\r\n";
    // Counted in bytes when the answer is written, so a body changed after JsonResponse still gets
    // its right length.
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "Connection: close\r\n";
    bytes += kCommonHeaders;
    // Each entry is copied as it stands, so it must hold no line end of its own, which would split
    // the head.
    for (const std::string& header : extraHeaders) bytes += header + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

HttpResponse JsonResponse(int status, const std::string& json) {
    HttpResponse response;
    response.status = status;
    // The line end is part of the body and counts in Content-Length.
    response.body = json + "\n";
    return response;
}

HttpResponse ErrorResponse(int status, const std::string& text) {
    // "exit" is null because no kt47 exit code belongs to this answer. The replace handler matters
    // as text may quote a request's own bytes, and invalid UTF-8 would otherwise throw.
    const nlohmann::json object = {{"type", "error"}, {"error", text}, {"exit", nullptr}};
    return JsonResponse(status, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EventStreamHead() {
    // No Content-Length, because the stream's size is unknown: it ends when the connection closes.
    // The std::string is needed, as two character pointers cannot be added.
    return std::string("HTTP/1.1 200 OK\r\n"
                       "Content-Type: text/event-stream\r\n"
                       "Connection: close\r\n") +
           kCommonHeaders + "\r\n";
}

}  // namespace console
