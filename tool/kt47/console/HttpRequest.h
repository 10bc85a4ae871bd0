// One HTTP/1.1 request read from a connection's bytes, which are outside
// input: the head and the body each have a bound, every line must be whole
// and well formed, and anything else is refused before it is acted on.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace console {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // the target up to '?', as sent
    std::string query;   // after '?', as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of the header (name in lower case), or null.
    const std::string* Header(const std::string& name) const;
    // A value of the query, percent-decoded; "" and false when absent or badly encoded.
    bool Query(const std::string& name, std::string* value) const;
};

class RequestReader {
public:
    static constexpr std::size_t kMaxHead = 8192;
    static constexpr std::size_t kMaxBody = 16384;
    static constexpr std::size_t kMaxHeaders = 64;

    enum class State {
        More,      // wants more bytes
        Done,      // Request() is whole
        Bad,       // not a request this server reads (400)
        TooLarge,  // the head or the body is over its bound (431 or 413)
    };

    // Takes the next bytes; once Done, Bad or TooLarge, takes no more.
    State Feed(const char* data, std::size_t size);
    const HttpRequest& Request() const { return request_; }
    // For TooLarge: the head (431) rather than the body (413) was over its bound.
    bool HeadTooLarge() const { return headTooLarge_; }

private:
    State ParseHead(const std::string& head);

    State state_ = State::More;
    std::string buffer_;
    bool headRead_ = false;
    std::size_t bodyLength_ = 0;
    bool headTooLarge_ = false;
    HttpRequest request_;
};

// Decodes %XX (and '+' as a blank): false for a bad escape.
bool PercentDecode(const std::string& text, std::string* decoded);

}  // namespace console
