#include "tool/kt47/console/Access.h"

namespace console {

namespace {

// Compares without leaving the length of a matching beginning in the time taken.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string Lowered(std::string text) {
    for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

}  // namespace

Access::Access(std::string token, std::vector<std::string> hosts) : token_(std::move(token)) {
    for (std::string& host : hosts) hosts_.push_back(Lowered(host));
}

bool Access::HostIsOurs(const HttpRequest& request) const {
    const std::string* host = request.Header("host");
    if (host == nullptr) return false;
    const std::string asked = Lowered(*host);
    for (const std::string& ours : hosts_) {
        if (asked == ours) return true;
    }
    return false;
}

bool Access::IsToken(const std::string& text) const { return SameSecret(text, token_); }

bool Access::CarriesToken(const HttpRequest& request) const {
    const std::string* header = request.Header("x-kt47-token");
    return header != nullptr && IsToken(*header);
}

int Access::Refusal(const HttpRequest& request, bool apiRequest) const {
    if (!HostIsOurs(request)) return 403;
    if (!apiRequest) return 0;
    if (!CarriesToken(request)) return 401;
    if (request.method != "GET" && request.method != "HEAD") {
        const std::string* origin = request.Header("origin");
        if (origin == nullptr) return 0;
        const std::string asked = Lowered(*origin);
        for (const std::string& host : hosts_) {
            if (asked == "http://" + host) return 0;
        }
        return 403;
    }
    return 0;
}

}  // namespace console
