/*
 * Builds one HttpRequest from bytes that arrive in pieces of any size. Feed gathers them until the
 * blank line, has ParseHead check and split the head, then waits for exactly the Content-Length it
 * found. The state moves from More to one of three final states and stays there, so a reader
 * serves one request. Request() is whole only at Done, since ParseHead fills it as it goes and may
 * stop halfway. Query and PercentDecode work later, on the query kept as it was sent.
 */
#include "tool/kt47/console/HttpRequest.h"

#include <cstring>

namespace console {

namespace {

// The characters of an HTTP token. strchr also finds the terminating zero, so a NUL would pass
// here; ParseHead has refused control bytes before it asks.
bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// ASCII only and independent of the locale, unlike tolower.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// An exact comparison, so name must be in lower case. Of repeated headers the first is given. The
// pointer is into headers and lasts only while that vector is unchanged.
const std::string* HttpRequest::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (header.first == name) return &header.second;
    }
    return nullptr;
}

bool PercentDecode(const std::string& text, std::string* decoded) {
    decoded->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            *decoded += ' ';
        } else if (c == '%') {
            // Two digits must follow: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65,
            // 'A'.
            if (i + 2 >= text.size()) return false;
            const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            *decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            *decoded += c;
        }
    }
    return true;
}

bool HttpRequest::Query(const std::string& name, std::string* value) const {
    value->clear();
    std::size_t start = 0;
    // With <=, an empty query gets one pass over an empty item; the step past the last '&' or the
    // end then finishes the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        std::string key;
        // A key with a bad escape is passed over and the search goes on. Without '=' the whole
        // item is the key.
        if (PercentDecode(item.substr(0, equals), &key) && key == name) {
            // The first match decides, even if the name comes again later. "a=" is found with an
            // empty value, whereas a bare "a" returns false.
            return equals != std::string::npos && PercentDecode(item.substr(equals + 1), value);
        }
        start = end + 1;
    }
    return false;
}

RequestReader::State RequestReader::Feed(const char* data, std::size_t size) {
    if (state_ != State::More) return state_;
    buffer_.append(data, size);
    if (!headRead_) {
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Exactly kMaxHead bytes may still wait for their end; one more ends it, which bounds
            // what an unfinished head can hold in memory.
            if (buffer_.size() > kMaxHead) {
                headTooLarge_ = true;
                return state_ = State::TooLarge;
            }
            return state_;
        }
        // Needed as well, because a single large piece can bring an overlong head together with
        // its end.
        if (end + 4 > kMaxHead) {
            headTooLarge_ = true;
            return state_ = State::TooLarge;
        }
        // Keeps the last line's CRLF, since ParseHead expects one after every line. For "GET /
        // HTTP/1.1", "Host: a" and the blank line, end is 23: 25 bytes are parsed and 27 erased.
        state_ = ParseHead(buffer_.substr(0, end + 2));
        if (state_ != State::More) return state_;
        headRead_ = true;
        buffer_.erase(0, end + 4);
    }
    // Reached in the same call that read the head, so a request without a body is Done at once
    // with both sizes 0.
    if (buffer_.size() > bodyLength_) return state_ = State::Bad;  // bytes past the body: no pipelining here
    if (buffer_.size() < bodyLength_) return state_;
    request_.body = buffer_;
    buffer_.clear();
    return state_ = State::Done;
}

RequestReader::State RequestReader::ParseHead(const std::string& head) {
    // Lines each end in CRLF; no other control byte may stand in them.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < head.size();) {
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        for (char c : line) {
            const unsigned char byte = static_cast<unsigned char>(c);
            // A CR or LF standing alone is caught here too, so no later step can take it for a
            // line end.
            if ((byte < 0x20 && c != '\t') || byte == 0x7F) return State::Bad;
        }
        lines.push_back(line);
        start = end + 2;
    }
    if (lines.empty()) return State::Bad;
    // METHOD SP TARGET SP HTTP/1.x
    const std::string& first = lines[0];
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = space1 == std::string::npos ? std::string::npos : first.find(' ', space1 + 1);
    // Exactly two blanks: a third, or a doubled one, makes the request line ambiguous and is
    // refused.
    if (space1 == std::string::npos || space2 == std::string::npos || first.find(' ', space2 + 1) != std::string::npos) {
        return State::Bad;
    }
    request_.method = first.substr(0, space1);
    const std::string target = first.substr(space1 + 1, space2 - space1 - 1);
    const std::string version = first.substr(space2 + 1);
    if (request_.method.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return State::Bad;
    for (char c : request_.method) {
        if (c < 'A' || c > 'Z') return State::Bad;
    }
    if (target.empty() || target[0] != '/') return State::Bad;
    for (char c : target) {
        if (c == '\t' || static_cast<unsigned char>(c) > 0x7E) return State::Bad;
    }
    const std::size_t question = target.find('?');
    request_.path = target.substr(0, question);
    request_.query = question == std::string::npos ? "" : target.substr(question + 1);

    bool lengthSeen = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return State::Bad;  // folded or nameless lines included
        std::string name;
        for (std::size_t k = 0; k < colon; ++k) {
            // Also refuses a blank before the colon, as in "Host : a", and a folded line that
            // happens to hold a colon.
            if (!IsTokenChar(line[k])) return State::Bad;
            name += Lower(line[k]);
        }
        std::size_t from = colon + 1, to = line.size();
        while (from < to && (line[from] == ' ' || line[from] == '\t')) ++from;
        while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
        const std::string value = line.substr(from, to - from);
        if (name == "transfer-encoding") return State::Bad;  // only Content-Length bodies are read
        // Looks at the headers stored so far, so it must run before this one is added.
        if (name == "host" && request_.Header("host") != nullptr) return State::Bad;
        if (name == "content-length") {
            // Nine digits at most keep stoul within range even for a 32-bit long: 999999999 fits.
            // A longer number is surely over kMaxBody, hence TooLarge; a second or empty length is
            // Bad.
            if (lengthSeen || value.empty() || value.size() > 9) return value.size() > 9 ? State::TooLarge : State::Bad;
            for (char c : value) {
                if (c < '0' || c > '9') return State::Bad;
            }
            bodyLength_ = static_cast<std::size_t>(std::stoul(value));
            // headTooLarge_ stays false here, which is how the caller tells 413 from 431.
            if (bodyLength_ > kMaxBody) return State::TooLarge;
            lengthSeen = true;
        }
        if (request_.headers.size() >= kMaxHeaders) {
            headTooLarge_ = true;
            return State::TooLarge;
        }
        request_.headers.emplace_back(name, value);
    }
    // HTTP/1.1 requires its Host.
    if (request_.Header("host") == nullptr) return State::Bad;
    // More means that the head is good and Feed may go on to the body.
    return State::More;
}

}  // namespace console
