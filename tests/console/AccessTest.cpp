// Who may use the console, judged in process (no socket): the Host a
// browser sends for each way the server can be bound, and a POST's Origin.
// A wildcard bind is reached by whatever address the machine has, so its
// cases are checked here rather than by listening on every address.
#include "tool/kt47/console/Access.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kToken = "5f0c1e2a9b8d47c6a1e3f9b2c4d6e8a0";

console::HttpRequest Request(const std::string& method, const std::string& host, const std::string& origin = "") {
    console::HttpRequest request;
    request.method = method;
    request.path = "/api/station";
    request.headers.push_back({"host", host});
    request.headers.push_back({"x-kt47-token", kToken});
    if (!origin.empty()) request.headers.push_back({"origin", origin});
    return request;
}

// A wildcard bind: any IP literal with our port, as a browser writes it, and
// localhost; a name never (DNS rebinding needs one); the page's address is 127.0.0.1's.
TEST(ConsoleAccess, AWildcardBindTakesAnyIpLiteralWithItsPortAndNoName) {
    for (const std::string bind : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(bind);
        const console::Access access(kToken, bind, 40127);
        EXPECT_EQ(access.PageHost(), "127.0.0.1:40127");
        const struct {
            const char* host;
            int refusal;
        } cases[] = {
            {"192.168.1.5:40127", 0},
            {"10.0.0.7:40127", 0},
            {"127.0.0.1:40127", 0},
            {"localhost:40127", 0},
            {"[::1]:40127", 0},
            {"[fe80::1]:40127", 0},
            {"evil.example:40127", 403},
            {"localhost.evil.example:40127", 403},
            {"192.168.1.5:1", 403},
            {"192.168.1.5:040127", 403},
            {"192.168.1.5", 403},
            {"192.168.001.5:40127", 403},
            {"192.168.1.5.:40127", 403},
            {"3232235781:40127", 403},
            {"[0:0:0:0:0:0:0:1]:40127", 403},
            {"::1:40127", 403},
            {"[192.168.1.5]:40127", 403},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.host);
            EXPECT_EQ(access.Refusal(Request("GET", c.host), true), c.refusal);
        }
        // A POST's Origin is the page's own: the one its Host names.
        EXPECT_EQ(access.Refusal(Request("POST", "192.168.1.5:40127", "http://192.168.1.5:40127"), true), 0);
        EXPECT_EQ(access.Refusal(Request("POST", "192.168.1.5:40127", "http://10.0.0.7:40127"), true), 403);
        EXPECT_EQ(access.Refusal(Request("POST", "192.168.1.5:40127", "http://evil.example:40127"), true), 403);
    }
}

// A loopback bind takes its own address and localhost, no other.
TEST(ConsoleAccess, ALoopbackBindTakesOnlyItsOwnAddressAndLocalhost) {
    const console::Access access(kToken, "127.0.0.1", 40127);
    EXPECT_EQ(access.PageHost(), "127.0.0.1:40127");
    EXPECT_EQ(access.Refusal(Request("GET", "127.0.0.1:40127"), true), 0);
    EXPECT_EQ(access.Refusal(Request("GET", "localhost:40127"), true), 0);
    EXPECT_EQ(access.Refusal(Request("GET", "192.168.1.5:40127"), true), 403);
    EXPECT_EQ(access.Refusal(Request("GET", "[::1]:40127"), true), 403);
}

}  // namespace
