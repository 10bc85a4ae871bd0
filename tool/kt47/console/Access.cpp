/*
 * Decides whether a request may be served. The constructor turns the bound address and port into
 * the Host values that count as the server's own; Refusal then checks the Host, the token and, for
 * methods that change something, the Origin, in that order. Names are compared in lower case and
 * addresses in one canonical spelling. Nothing changes after construction.
 */
#include "tool/kt47/console/Access.h"

#include <asio/ip/address.hpp>

namespace console {

namespace {

// Compares without leaving the length of a matching beginning in the time taken.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Gathers the differing bits of all bytes and has no early exit, so the loop runs equally long
    // wherever the first difference lies.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string Lowered(std::string text) {
    // Changes ASCII letters alone, whatever the locale.
    for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// An IP address as a browser writes it ("0:0:0:0:0:0:0:1" is "::1"), or ""
// when text is none.
std::string CanonicalIp(const std::string& text) {
    asio::error_code code;
    // The overload with an error code does not throw, so a name that is no address is an ordinary
    // result.
    const asio::ip::address ip = asio::ip::make_address(text, code);
    return code ? "" : ip.to_string();
}

// An address with its port as a Host header gives it ("[::1]:8080").
std::string HostOf(const std::string& address, const std::string& port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + port;
}

}  // namespace

Access::Access(std::string token, const std::string& bound, std::uint16_t port) : token_(std::move(token)) {
    const std::string portText = std::to_string(port);
    const std::string address = CanonicalIp(bound).empty() ? Lowered(bound) : CanonicalIp(bound);
    asio::error_code code;
    const asio::ip::address ip = asio::ip::make_address(address, code);
    // When parsing failed, ip is a default address, and that one is unspecified too; code has to
    // be tested first, or a name would count as a wildcard bind.
    const bool anyAddress = !code && ip.is_unspecified();
    hosts_.push_back(HostOf(address, portText));
    if (anyAddress || (!code && ip.is_loopback())) hosts_.push_back("localhost:" + portText);
    if (anyAddress) anyAddressPort_ = portText;
    pageHost_ = anyAddress ? HostOf("127.0.0.1", portText) : hosts_.front();
}

bool Access::IsOurHost(const std::string& lowered) const {
    for (const std::string& ours : hosts_) {
        if (lowered == ours) return true;
    }
    if (anyAddressPort_.empty()) return false;
    // An IP literal, written as a browser writes it, with our port.
    const bool bracketed = !lowered.empty() && lowered[0] == '[';
    // In [::1]:8080 the mark is found at 4, which leaves ::1 and 8080. Without brackets the last
    // colon splits.
    const std::size_t colon = bracketed ? lowered.find("]:") : lowered.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string address = bracketed ? lowered.substr(1, colon - 1) : lowered.substr(0, colon);
    const std::string port = lowered.substr(colon + (bracketed ? 2 : 1));
    // A colon in the address and the brackets must come together: ::1:8080 without brackets is
    // refused.
    if (port != anyAddressPort_ || address.empty() || (address.find(':') != std::string::npos) != bracketed) {
        return false;
    }
    // A name gives "" here and so never matches; an address in another spelling, such as
    // 0:0:0:0:0:0:0:1, fails as well.
    return CanonicalIp(address) == address;
}

bool Access::HostIsOurs(const HttpRequest& request) const {
    const std::string* host = request.Header("host");
    return host != nullptr && IsOurHost(Lowered(*host));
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
        // Behind a wildcard bind, our origin is the one the page came from: its Host.
        const std::string asked = Lowered(*origin);
        const bool ours = asked.compare(0, 7, "http://") == 0 && IsOurHost(asked.substr(7)) &&
                          (anyAddressPort_.empty() || asked.substr(7) == Lowered(*request.Header("host")));
        return ours ? 0 : 403;
    }
    return 0;
}

}  // namespace console
