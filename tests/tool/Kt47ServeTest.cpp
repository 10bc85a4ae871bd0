// kt47 serve run as a process on the simulated bus, spoken to over loopback
// as a browser or a script would: the refusals, the API's answers (checked
// against the modules' real IDs, replayed from the wire), the event stream
// over a station run, and clients that crowd or stall it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "tests/support/JsonLineTypes.h"
#include "tests/support/LogFiles.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/tool/Kt47Run.h"

namespace {

using nlohmann::json;

using Client = LoopbackClient;

// A response taken apart. Status stays 0 when the response does not begin with an HTTP/1.1 status
// line, for example when the server closed without a word.
struct Answer {
    int status = 0;
    std::string head;
    json body;
};

// Splits a response at the blank line that ends its head. Without that line, find gives npos, the
// whole text becomes the head, and the body stays null.
Answer Parse(const std::string& response) {
    Answer answer;
    const std::size_t end = response.find("\r\n\r\n");
    answer.head = response.substr(0, end);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9:
    // "HTTP/1.1 200 OK" gives 200.
    if (response.compare(0, 9, "HTTP/1.1 ") == 0) answer.status = std::stoi(response.substr(9, 3));
    // The last argument turns exceptions off: a body that is not JSON, such as the page's HTML,
    // gives a discarded value instead of ending the test.
    if (end != std::string::npos) answer.body = json::parse(response.substr(end + 4), nullptr, false);
    return answer;
}

// kt47-simulated serve on a bus, with its call log.
class Server {
public:
    // options: kt47's own, before serve; serveOptions: serve's.
    explicit Server(const std::string& bus, const std::string& name, std::vector<std::string> options = {},
                    const std::vector<std::string>& serveOptions = {})
        : calls_(log_files::TempPath("kt47-serve-calls-", name)),
          logDir_(::testing::TempDir()),
          process_(KT47_SIMULATED, Arguments(std::move(options), logDir_, serveOptions),
                   {"KT47_SIM=" + bus + ";log=" + calls_}) {
        // Waiting for this line does two jobs: the server is listening once it is printed, and the
        // line is where the test learns the port and the token.
        const std::string line = process_.ReadOutputLine(20000);
        std::smatch match;
        const std::regex printed("kt47 console: http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})");
        // regex_match wants the whole line to fit, so extra text around the address fails as well.
        EXPECT_TRUE(std::regex_match(line, match, printed)) << line;
        // Without a match the port stays 0 and the token empty; reading match[1] as a number would
        // throw.
        if (!match.empty()) {
            port_ = std::stoi(match[1]);
            token_ = match[2];
        }
    }
    int Port() const { return port_; }
    const std::string& Token() const { return token_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& LogDir() const { return logDir_; }

    // A request with the token in its header and our own Host, unless extra says them.
    std::string Request(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& extra = "", bool token = true, bool host = true) const {
        // With token or host set to false, a test can leave that header out or give one of its own
        // through extra, without sending the header twice.
        std::string request = method + " " + target + " HTTP/1.1\r\n";
        if (host) request += "Host: " + Host() + "\r\n";
        if (token) request += "X-KT47-Token: " + token_ + "\r\n";
        request += extra;
        // An empty body gets no Content headers at all. The test of a wrong content type relies on
        // this: it passes its own headers in extra and appends the body itself.
        if (!body.empty()) {
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return request + "\r\n" + body;
    }
    // Opens a new connection for each request. It reads nothing of the server but port_, which is
    // fixed once the constructor is done, so several threads can ask through one Server.
    Answer Ask(const std::string& request) const {
        Client client(port_);
        EXPECT_TRUE(client.Connected());
        client.Send(request);
        const Answer answer = Parse(client.ReadAll());
        EXPECT_EQ(answer.head.find("Set-Cookie"), std::string::npos) << "no cookie is ever set";
        return answer;
    }
    // Ends the server (as Ctrl-C would); the bus's calls, as it logged them.
    std::vector<sim::Call> Stop() {
        // The order matters: the log is read after the process has ended, so calls made while it
        // shuts down are in it. Exit 0 is part of what is expected of a server told to end. No
        // request can be sent after this.
        process_.Signal(SIGTERM);
        EXPECT_EQ(process_.WaitExit(20000), 0) << process_.Error(0);
        return kt47_run::CallsIn(calls_);
    }

private:
    // Static because it runs in the initialiser list, before the object is complete. kt47's own
    // options go before the word serve and serve's options after it.
    static std::vector<std::string> Arguments(std::vector<std::string> options, const std::string& logDir,
                                              const std::vector<std::string>& serveOptions) {
        options.insert(options.end(), {"serve", "--log-dir", logDir});
        options.insert(options.end(), serveOptions.begin(), serveOptions.end());
        return options;
    }

    // Members are built in the order they are declared. The initialiser of process_ uses calls_
    // and logDir_, so both must stay above it.
    std::string calls_;
    std::string logDir_;
    SpawnedProcess process_;
    int port_ = 0;
    std::string token_;
};

std::vector<kt47_run::Bytes> Writes(const std::vector<sim::Call>& calls) {
    std::vector<kt47_run::Bytes> writes;
    for (const sim::Call& call : calls) {
        // Writes that the driver failed are left out, so what SetIdsIn finds in the result are
        // commands that went out.
        if (call.function == "FT_Write" && call.status == 0) writes.push_back(call.bytes);
    }
    return writes;
}

// The data lines of an event stream, as JSON.
std::vector<json> EventsIn(const std::string& stream) {
    std::vector<json> lines;
    // The tag "data: " is six characters long, which is the 6 in each sum. For "data: {}\n" at 0
    // the line break is at 8, and substr(6, 8 - 0 - 6) gives "{}". Stepping on by 6 keeps the next
    // search from finding the same tag again.
    for (std::size_t at = 0; (at = stream.find("data: ", at)) != std::string::npos; at += 6) {
        // This parse throws on text that is not JSON, so a broken event ends the test at once.
        lines.push_back(json::parse(stream.substr(at + 6, stream.find('\n', at) - at - 6)));
    }
    return lines;
}

// The tests count on this layout: IDs 0 to 20 hold two modules, 12 is taken when 3 is to be moved,
// and 40 and 41 are free.
const char kBus[] = "master=1,serial:A100;child=3;child=12";

TEST(Kt47Serve, RefusesRequestsWithoutTheTokenFromAnotherHostOrAnotherOrigin) {
    Server server(kBus, "refusals");
    // A body that would be carried out if it got through: module 3 exists and 40 is free. A
    // refusal below is therefore due to the headers, and a request let through would show as a
    // SET_ID in the log.
    const std::string setId = R"({"channel":0,"id":3,"new_id":40})";
    const std::string cookie = "Cookie: kt47_session=" + server.Token() + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // A missing or wrong token gives 401, a foreign Host or Origin 403, and a body that is not
    // declared as JSON 415. The foreign hosts come with the right token and are refused all the
    // same, so the token does not make up for the Host. The page at / needs no token, yet its Host
    // is checked too.
    const Case cases[] = {
        {"no token", server.Request("GET", "/api/scan", "", "", false), 401},
        {"a wrong token", server.Request("GET", "/api/scan", "", "X-KT47-Token: 0123456789abcdef0123456789abcdef\r\n", false),
         401},
        // A cookie carries no token: the browser would send it to every server on this host.
        {"the token in the old cookie only", server.Request("GET", "/api/scan", "", cookie, false), 401},
        {"the token in a cookie of any name",
         server.Request("GET", "/api/station", "", "Cookie: token=" + server.Token() + "\r\n", false), 401},
        {"another host (DNS rebinding)", server.Request("GET", "/api/scan", "", "Host: evil.example:" +
                                                                                   std::to_string(server.Port()) + "\r\n",
                                                         true, false),
         403},
        {"our address on another port", server.Request("GET", "/api/scan", "", "Host: 127.0.0.1:1\r\n", true, false), 403},
        {"the page itself from another host", server.Request("GET", "/", "", "Host: evil.example\r\n", true, false), 403},
        {"a POST from another origin", server.Request("POST", "/api/set-id", setId, "Origin: http://evil.example\r\n"),
         403},
        {"a POST by the cookie from our origin",
         server.Request("POST", "/api/set-id", setId, cookie + "Origin: http://" + server.Host() + "\r\n", false), 401},
        {"a POST without a JSON body's type",
         server.Request("POST", "/api/set-id", "", "Content-Type: text/plain\r\nContent-Length: 2\r\n") + "{}", 415},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = server.Ask(c.request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body["type"], "error");
        // Without an Access-Control header, a browser does not let a script from another origin
        // read the answer.
        EXPECT_EQ(answer.head.find("Access-Control"), std::string::npos);
    }
    // localhost with our port is ours; the token's header with our Origin too.
    EXPECT_EQ(server.Ask(server.Request("GET", "/api/station", "", "Host: localhost:" + std::to_string(server.Port()) +
                                                                       "\r\n", true, false)).status,
              200);
    const std::string origin = "Origin: http://" + server.Host() + "\r\n";
    // The positive counterpart of the foreign origin above: the same kind of POST, with the
    // server's own Origin and the token in its header, goes through.
    const Answer answer = server.Ask(server.Request("POST", "/api/station/stop", "{}", origin));
    EXPECT_EQ(answer.status, 200);
    // "stopping" is false because no station runs; asking to stop is still no error.
    EXPECT_EQ(answer.body, json({{"type", "result"}, {"stopping", false}}));
    // None of them sent a SET_ID.
    EXPECT_TRUE(kt47_run::SetIdsIn(Writes(server.Stop())).empty());
}

TEST(Kt47Serve, ThePageIsServedWithTheTokenOrWithoutAndNoCookieIsSet) {
    Server server(kBus, "page");
    // The printed address, and a reload of / (the page's script keeps the token).
    for (const std::string& target : {"/?token=" + server.Token(), std::string("/")}) {
        SCOPED_TRACE(target);
        Client client(server.Port());
        // The token header is left out on purpose: a browser that opens an address sends no header
        // of ours.
        client.Send(server.Request("GET", target, "", "", false));
        const std::string page = client.ReadAll();
        // Fifteen characters are the whole of "HTTP/1.1 200 OK".
        EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0);
        EXPECT_NE(page.find("<title>kt47 console</title>"), std::string::npos);
        // This policy limits the page to loading from its own origin.
        EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
        // The printed address has the token in its query; with no-referrer the browser does not
        // pass that address on in a Referer header.
        EXPECT_NE(page.find("Referrer-Policy: no-referrer"), std::string::npos);
        EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
    }
    // Leaving the token out is fine for the page, but giving a wrong one is refused.
    const Answer wrong = server.Ask(server.Request("GET", "/?token=00", "", "", false));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.head.find("Set-Cookie"), std::string::npos);
    // The event stream wants the header too.
    EXPECT_EQ(server.Ask(server.Request("GET", "/api/events", "", "Cookie: kt47_session=" + server.Token() + "\r\n",
                                        false)).status,
              401);
}

TEST(Kt47Serve, ScanAndSetIdAnswerAsKt47WithItsExitCodes) {
    Server server(kBus, "api");
    const Answer scan = server.Ask(server.Request("GET", "/api/scan?channels=0&ids=0-20"));
    EXPECT_EQ(scan.status, 200);
    EXPECT_EQ(scan.body["exit"], 0);
    // An assertion that stops the test, because the lines below index into the array.
    ASSERT_EQ(scan.body["entries"].size(), 2u);
    EXPECT_EQ(scan.body["entries"][0], json({{"type", "entry"}, {"channel", 0}, {"id", 3}, {"verdict", "present"}, {"status", 100}}));
    EXPECT_EQ(scan.body["entries"][1]["id"], 12);
    // The range includes both ends, so 0-20 is 21 IDs.
    EXPECT_EQ(scan.body["summary"]["asked"], 21);
    EXPECT_EQ(scan.body["summary"]["type"], "summary");

    // Onto a taken ID: exit 6, nothing sent.
    const Answer taken = server.Ask(server.Request("POST", "/api/set-id", R"({"channel":0,"id":3,"new_id":12})"));
    // The HTTP status says that the request was understood and carried to kt47; how the command
    // ended is in "exit". An ID that is taken is therefore 200 with exit 6, whereas a malformed
    // field is 400.
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, json({{"type", "error"},
                                {"exit", 6},
                                {"error", "set-id: ID 12 is taken on channel 0 (a module answers there with ID 12); "
                                          "nothing was sent. Give another ID, or --force to share it"}}));
    // A free one: exit 0, read back.
    const Answer given = server.Ask(server.Request("POST", "/api/set-id", R"({"channel":0,"id":3,"new_id":"41"})"));
    // new_id came as the string "41" and is answered as the number 41: both spellings are
    // accepted.
    EXPECT_EQ(given.body, json({{"type", "change"}, {"exit", 0}, {"channel", 0}, {"old_id", 3}, {"new_id", 41},
                                {"verified", true}}));
    // Bad fields never reach the bus: kt47's own usage error, or the API's.
    const Answer bad = server.Ask(server.Request("POST", "/api/set-id", R"({"channel":0,"id":41,"new_id":255})"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["exit"], 2);
    EXPECT_EQ(bad.body["error"], "set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not '255'");
    // A word shaped like an option is stopped by the API's own check, whose message names the JSON
    // field and not kt47's argument.
    const Answer option = server.Ask(server.Request("POST", "/api/set-id", R"({"channel":0,"id":41,"new_id":"--master"})"));
    EXPECT_EQ(option.status, 400);
    EXPECT_EQ(option.body["error"], "new_id takes a number from 0 to 254");
    const Answer module = server.Ask(server.Request("GET", "/api/module?channel=0&id=41"));
    // Asks the module itself at its new ID, in a request of its own, instead of relying on what
    // the set-id answered.
    EXPECT_EQ(module.body["get_id"], json({{"type", "result"}, {"exit", 0}, {"channel", 0}, {"id", 41}}));
    // kt47 health's row, bounded for a bus that is shared.
    const Answer health = server.Ask(server.Request("GET", "/api/health?channel=0&id=41&count=20"));
    EXPECT_EQ(health.body["exit"], 0);
    ASSERT_EQ(health.body["rows"].size(), 1u);
    EXPECT_EQ(health.body["rows"][0]["type"], "row");
    EXPECT_EQ(health.body["rows"][0]["answered"], 20);
    // One past the count that the API allows for a single request.
    EXPECT_EQ(server.Ask(server.Request("GET", "/api/health?channel=0&id=41&count=1001")).status, 400);
    // Without a count: the page's 100.
    const Answer hundred = server.Ask(server.Request("GET", "/api/health?channel=0&id=41"));
    EXPECT_EQ(hundred.body["exit"], 0);
    ASSERT_EQ(hundred.body["rows"].size(), 1u);
    EXPECT_EQ(hundred.body["rows"][0]["sent"], 100);

    const std::vector<sim::Call> calls = server.Stop();
    const std::vector<kt47_run::SetIdRecord> sets = kt47_run::SetIdsIn(Writes(calls));
    // Four set-id requests were made and one SET_ID went out: the taken ID and the two bad values
    // sent none.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].addressed, 3);
    EXPECT_EQ(sets[0].newId, 41);
    // The replay starts a lone module at 3 and lets the logged writes act on it, so this tests the
    // module's state and not the server's report of it.
    EXPECT_EQ(kt47_run::RealIdAfter(calls, 3), 41);
}

// An operation's answer is the very line kt47 --json prints for the same
// command on the same bus, with its type ("change", "error"), plus the exit
// kt47 ends with.
TEST(Kt47Serve, AnOperationAnswersTheLineKt47PrintsWithItsType) {
    // One operation said in two ways: as an API request and as a kt47 command line.
    struct Case {
        const char* path;
        const char* body;
        std::vector<std::string> command;  // kt47's, after --channel 0 --id 3
    };
    const Case cases[] = {
        {"/api/set-id", R"({"channel":0,"id":3,"new_id":41})", {"set-id", "41"}},
        {"/api/set-id", R"({"channel":0,"id":3,"new_id":3})", {"set-id", "3"}},
        {"/api/set-id", R"({"channel":0,"id":3,"new_id":12})", {"set-id", "12"}},
        {"/api/write-byte", R"({"channel":0,"id":3,"value":7})", {"write-byte", "7"}},
        {"/api/params", R"({"channel":0,"id":3,"opaque":"0011223344556677","duration":"2.5"})",
         {"params", "set", "--opaque", "0011223344556677", "--duration", "2.5"}},
        {"/api/reset", R"({"channel":0,"id":3})", {"reset"}},
        {"/api/reset", R"({"channel":0,"id":4})", {"reset"}},  // nobody at 4: kt47's error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The ID is read from the body, so that both sides address the same module; the last case
        // uses 4 where the others use 3.
        std::vector<std::string> args = {"--json", "--channel", "0", "--id", json::parse(c.body)["id"].dump()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        // kt47 and the server each get a bus of their own from the same description. Both start
        // from the same state, which matters because set-id and the like change the modules.
        const kt47_run::ToolRun run = kt47_run::RunKt47(kBus, args);
        std::string last, line;
        std::istringstream out(run.process.out);
        while (std::getline(out, line)) last = line;
        // The last line printed is the result. Parsing without exceptions lets the assertion below
        // show the whole output when it is not JSON.
        json printed = json::parse(last, nullptr, false);
        ASSERT_TRUE(printed.is_object()) << run.process.out;

        Server server(kBus, "types");
        const Answer answer = server.Ask(server.Request("POST", c.path, c.body));
        EXPECT_EQ(answer.body["type"], printed["type"]);
        printed["exit"] = run.process.exitCode;  // a failure's line carries it already, the same
        // The whole objects are compared, so a key that only one side gives fails the case.
        EXPECT_EQ(answer.body, printed);
    }
}

// Every field of a request, malformed: refused with 400 before anything
// goes on the wire, whatever the field's spelling.
TEST(Kt47Serve, MalformedFieldsAreRefusedAndNothingIsSent) {
    // One server takes all the bodies in turn, so a refused one must also leave it able to answer
    // the next.
    Server server(kBus, "malformed");
    struct Case {
        const char* body;
        const char* error;  // the answer's "error"
    };
    // Two readers refuse in turn, and the message tells which one did. The API looks at the
    // field's form: -1, 40.0, 1e3 and 18446744073709551616 (2 to the power of 64, one more than 64
    // bits hold) fail there, and the message names the JSON field. A value whose form passes goes
    // on to kt47: the channel 256 is a plain number, so it is kt47 that refuses it, naming
    // --channel.
    const Case cases[] = {
        // A key given twice: which one counts is the reader's guess.
        {R"({"channel":0,"id":3,"new_id":40,"new_id":41})", "the body gives \"new_id\" twice"},
        {R"({"channel":0,"channel":1,"id":3,"new_id":40})", "the body gives \"channel\" twice"},
        {R"({"channel":0,"id":3,"new_id":-1})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":40.0})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":1e3})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":18446744073709551616})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":[40]})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":{"n":40}})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":null})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":"4 0"})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3,"new_id":"--force"})", "new_id takes a number from 0 to 254"},
        {R"({"channel":0,"id":3})", "new_id takes a number from 0 to 254"},
        {R"({"id":3,"new_id":40})", "channel takes a number from 0 to 255"},
        {R"({"channel":true,"id":3,"new_id":40})", "channel takes a number from 0 to 255"},
        {R"({"channel":0,"id":-3,"new_id":40})", "id takes a number from 0 to 255"},
        {R"({"channel":0,"id":3,"new_id":40,"force":"yes"})", "force takes true or false"},
        {R"([{"channel":0,"id":3,"new_id":40}])", "the body must be one JSON object"},
        {R"({"channel":0,"id":3,"new_id":40)", "the body must be one JSON object"},
        // Words that kt47's own reader refuses: its usage error.
        {R"({"channel":0,"id":3,"new_id":"40.5"})", "set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not '40.5'"},
        {R"({"channel":0,"id":3,"new_id":"help"})", "set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not 'help'"},
        {R"({"channel":"0x0","id":3,"new_id":40})", "--channel takes a number from 0 to 255, not '0x0'"},
        {R"({"channel":0,"id":"3,12","new_id":40})", "--id takes a number from 0 to 255, not '3,12'"},
        {R"({"channel":256,"id":3,"new_id":40})", "--channel takes a number from 0 to 255, not '256'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Answer answer = server.Ask(server.Request("POST", "/api/set-id", c.body));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body["type"], "error");
        EXPECT_EQ(answer.body["error"], c.error);
    }
    // The method a route takes, named as it is.
    Answer put = server.Ask(server.Request("PUT", "/api/set-id", R"({"channel":0,"id":3,"new_id":40})"));
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body["error"], "this API takes POST here");
    EXPECT_EQ(server.Ask(server.Request("POST", "/api/scan", "{}")).body["error"], "this API takes GET here");
    // Nothing of it reached the bus.
    for (const sim::Call& call : server.Stop()) EXPECT_NE(call.function, "FT_Write");
}

TEST(Kt47Serve, ASetIdWhoseReadBackIsLostIsExit5AndUnknown) {
    // The fault spoils a reply and not the write, so the module takes its new ID while kt47 loses
    // the answer that would confirm it.
    Server server("master=1,serial:A100;child=12;fault=cut:6@5", "lost");
    const Answer lost = server.Ask(server.Request("POST", "/api/set-id", R"({"channel":0,"id":12,"new_id":34})"));
    EXPECT_EQ(lost.body["exit"], 5);
    EXPECT_EQ(lost.body["error"],
              "set-id: the read-back at ID 34 failed, so whether the module took it is unknown: the reply was cut short "
              "(Rx data size mismatch 3 0)");
    // The replay shows the module at 34 although the answer was exit 5. This is why the message
    // calls the outcome unknown: "not changed" would be wrong here.
    EXPECT_EQ(kt47_run::RealIdAfter(server.Stop(), 12), 34);
}

// Follows one station run in three places that must agree: the event stream, the station's log,
// and the writes on the wire.
TEST(Kt47Serve, TheStationGivesFiveArrivingModulesTheirIdsOnTheEventStreamAndInTheLog) {
    std::string bus = "master=1,serial:A100";
    // The first comes late enough for its label to be given first.
    for (int i = 0; i < 5; ++i) {
        // The five modules take turns on the line, all of them arriving with ID 12. The first is
        // there from 40000 until 42000, the second from 44000 until 46000, the last from 56000
        // until 58000. The gaps of 2000 between them keep two from answering together.
        bus += ";child=12,from:" + std::to_string(40000 + 4000 * i) + ",until:" + std::to_string(42000 + 4000 * i);
    }
    Server server(bus, "station");
    // The folder is shared by test processes that run side by side; the PID gives each its own
    // file.
    const std::string logName = "station-" + std::to_string(getpid()) + ".log";
    // The records are compared with an exact list further down, so a file left by an earlier run
    // must not add to them.
    std::remove((server.LogDir() + logName).c_str());
    Client events(server.Port());
    std::string stream;
    events.Send(server.Request("GET", "/api/events"));
    // Having the head of the response means that the stream is open before the station starts.
    // Otherwise its first event could be missed.
    ASSERT_TRUE(events.ReadUntil("\r\n\r\n", &stream, 5000));
    EXPECT_EQ(stream.compare(0, 15, "HTTP/1.1 200 OK"), 0);
    EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos);

    // A path in the log's name is refused: the log folder is the server's.
    for (const char* name : {"../x.log", "/etc/x.log", "a/b.log", ".hidden", ""}) {
        // The names try a step up, an absolute path, a subfolder, a hidden file and an empty name.
        // None of them may start the station, or the start below would be answered with 409.
        const Answer refused = server.Ask(server.Request(
            "POST", "/api/station/start", json({{"ids", "20-29"}, {"log", name}}).dump()));
        EXPECT_EQ(refused.status, 400) << name;
    }
    const Answer started = server.Ask(server.Request(
        "POST", "/api/station/start", json({{"ids", "20-29"}, {"log", logName}, {"channel", 0}}).dump()));
    // 202 and not 200: the station goes on running after this answer, and its results come on the
    // event stream.
    EXPECT_EQ(started.status, 202);
    // Other IDs and another log do not help: a second station is refused while one runs.
    const Answer again = server.Ask(server.Request(
        "POST", "/api/station/start", json({{"ids", "30-39"}, {"log", logName + "2"}}).dump()));
    EXPECT_EQ(again.status, 409);
    // The quotes in the label test its way through JSON and into the log and back. The label is
    // meant for the next module, which is why the first arrival must still be to come.
    const Answer labelled = server.Ask(server.Request("POST", "/api/station/label", R"({"label":"SN \"7\""})"));
    EXPECT_EQ(labelled.body, json({{"type", "result"}, {"label", "SN \"7\""}}));
    // A log record is one line, so a label with a line break is refused.
    EXPECT_EQ(server.Ask(server.Request("POST", "/api/station/label", R"({"label":"a\nb"})")).status, 400);
    // 24 is the fifth ID from 20, so this waits for the last of the five modules.
    ASSERT_TRUE(events.ReadUntil("\"new_id\":24", &stream, 30000)) << stream;
    // Between its polls, the bus serves others.
    EXPECT_EQ(server.Ask(server.Request("GET", "/api/module?channel=0&id=24")).body["get_id"]["id"], 24);
    // The counterpart of the "stopping": false that a server without a running station gives.
    EXPECT_EQ(server.Ask(server.Request("POST", "/api/station/stop", "{}")).body["stopping"], true);
    ASSERT_TRUE(events.ReadUntil("station_ended", &stream, 10000)) << stream;

    const std::vector<json> lines = EventsIn(stream);
    // Each a JSON line of a documented type with its documented keys.
    for (const json& line : lines) EXPECT_EQ(json_lines::Problem(line.dump()), "");
    std::vector<std::string> seen;
    for (const json& line : lines) {
        if (line.contains("event") && line["event"] == "cycle") {
            EXPECT_EQ(line["type"], "event");
            // Turns a cycle into a short text such as "given 21", with the label added when the
            // event has one, so that one comparison covers results, IDs, labels and their order.
            seen.push_back(line["result"].get<std::string>() + " " + std::to_string(line["new_id"].get<int>()) +
                           (line.contains("label") ? " " + line["label"].get<std::string>() : ""));
        }
    }
    // The label shows up on 20 alone: it is used up by the first module and does not stick to
    // those after it.
    EXPECT_EQ(seen, (std::vector<std::string>{"given 20 SN \"7\"", "given 21", "given 22", "given 23", "given 24"}));
    ASSERT_GE(lines.size(), 3u);
    // The first event is the start itself, so the stream missed nothing before it.
    EXPECT_EQ(lines.front()["event"], "station_started");
    // The end comes in a fixed order: the summary, then station_ended as the last event.
    EXPECT_EQ(lines[lines.size() - 2], json({{"type", "summary"}, {"event", "summary"}, {"given", 5}, {"failed", 0},
                                             {"ids", {20, 21, 22, 23, 24}}}));
    EXPECT_EQ(lines.back(), json({{"type", "event"}, {"event", "station_ended"}, {"exit", 0}}));

    // The log, as kt47 assign writes it: whole records, an intent before each outcome.
    const std::string log = log_files::Content(server.LogDir() + logName);
    std::vector<std::string> outcomes;
    std::size_t start = 0;
    // Each turn takes the text up to the next line break and moves start past it.
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        bus::AssignmentRecord record;
        EXPECT_TRUE(bus::ParseRecord(log.substr(start, end - start), &record));
        EXPECT_EQ(record.serial, "A100");
        outcomes.push_back(record.result + " " + std::to_string(record.oldId) + "->" + std::to_string(record.newId) +
                           (record.label.empty() ? "" : " " + record.label));
    }
    // After the loop, start is just behind the last line break. That this is the end of the file
    // proves that no half-written record follows.
    EXPECT_EQ(start, log.size());
    // Ten records for five modules: a "setting" stands before each "given", so a run cut off
    // between the two would still leave a trace of the ID it was about to write.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"setting 12->20 SN \"7\"", "given 12->20 SN \"7\"", "setting 12->21", "given 12->21",
                                                  "setting 12->22", "given 12->22", "setting 12->23", "given 12->23",
                                                  "setting 12->24", "given 12->24"}));
    const std::vector<kt47_run::SetIdRecord> sets = kt47_run::SetIdsIn(Writes(server.Stop()));
    // Five SET_ID commands for five modules: no module was written twice.
    ASSERT_EQ(sets.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sets[static_cast<std::size_t>(i)].newId, 20 + i);
    std::remove((server.LogDir() + logName).c_str());
}

// A set-id from the panel beside a running station would give an ID of the
// station's range that its log does not know: the module it went to leaves
// the line, and the station gives the same ID to the next one.
TEST(Kt47Serve, ASetIdWhileTheStationRunsIsRefusedAndNoIdIsGivenTwice) {
    // Two modules on the line (nothing answers at 255) until the one at 12 is taken off.
    Server server("master=1,serial:A100;child=3;child=12,until:20000", "beside-station");
    const std::string logName = "beside-station-" + std::to_string(getpid()) + ".log";
    std::remove((server.LogDir() + logName).c_str());
    Client events(server.Port());
    std::string stream;
    events.Send(server.Request("GET", "/api/events"));
    ASSERT_TRUE(events.ReadUntil("\r\n\r\n", &stream, 5000));
    ASSERT_EQ(server.Ask(server.Request("POST", "/api/station/start",
                                        json({{"ids", "20-29"}, {"log", logName}}).dump())).status,
              202);
    // The set-id below must arrive while the station is at work, and this event shows that it is.
    ASSERT_TRUE(events.ReadUntil("\"waiting\"", &stream, 10000)) << stream;
    Answer beside = server.Ask(server.Request("POST", "/api/set-id", R"({"channel":0,"id":12,"new_id":20})"));
    // 409 and not 400: the request is well formed and would be taken once the station has stopped.
    // The ID asked for, 20, is the very one the station gives next.
    EXPECT_EQ(beside.status, 409);
    EXPECT_EQ(beside.body["type"], "error");
    EXPECT_EQ(beside.body["error"], "set-id: the station runs: stop it first (an ID given beside it is not in its log)");
    // The module at 3, left alone on the line, gets the station's first ID.
    ASSERT_TRUE(events.ReadUntil("\"event\":\"cycle\"", &stream, 60000)) << stream;
    EXPECT_EQ(server.Ask(server.Request("POST", "/api/station/stop", "{}")).body["stopping"], true);
    ASSERT_TRUE(events.ReadUntil("station_ended", &stream, 10000)) << stream;
    const std::vector<kt47_run::SetIdRecord> sets = kt47_run::SetIdsIn(Writes(server.Stop()));
    // A single SET_ID on the wire shows both halves: the refused request sent nothing, and 20 was
    // given once.
    ASSERT_EQ(sets.size(), 1u);
    // The record addresses 3, the ID the module had, and not 255.
    EXPECT_EQ(sets[0].addressed, 3);
    EXPECT_EQ(sets[0].newId, 20);
    std::remove((server.LogDir() + logName).c_str());
}

TEST(Kt47Serve, WatchsChangesComeOnTheEventStreamInTheOrderOfTheBusTimeline) {
    // The timeline gives the order to expect: 3 is there from the start, 12 comes at 4000, 40 at
    // 6000, and 12 leaves at 8000.
    Server server("master=1,serial:A100;child=3;child=12,from:4000,until:8000;child=40,from:6000", "watch");
    Client events(server.Port());
    std::string stream;
    events.Send(server.Request("GET", "/api/events"));
    ASSERT_TRUE(events.ReadUntil("\r\n\r\n", &stream, 5000));
    const Answer started = server.Ask(server.Request("POST", "/api/watch/start", R"({"ids":"0-50","interval":500})"));
    EXPECT_EQ(started.status, 202);
    // An empty body has no fault that would be reported first: a watch that is already running is
    // answered with 409.
    EXPECT_EQ(server.Ask(server.Request("POST", "/api/watch/start", "{}")).status, 409);
    // The departure of 12 is the last change of the timeline. The text relies on the keys being
    // printed in alphabetical order, "from" before "id", as nlohmann's default object type does.
    ASSERT_TRUE(events.ReadUntil("\"from\":\"present\",\"id\":12", &stream, 30000)) << stream;
    // Between its scans, the bus serves others.
    EXPECT_EQ(server.Ask(server.Request("GET", "/api/module?channel=0&id=40")).body["get_id"]["id"], 40);
    EXPECT_EQ(server.Ask(server.Request("POST", "/api/watch/stop", "{}")).body["stopping"], true);
    ASSERT_TRUE(events.ReadUntil("watch_ended", &stream, 10000)) << stream;
    std::vector<std::string> changes;
    for (const json& line : EventsIn(stream)) {
        EXPECT_EQ(json_lines::Problem(line.dump()), "");
        // The stream also carries events and a summary; those have no from and to.
        if (line["type"] == "change") {
            changes.push_back(std::to_string(line["id"].get<int>()) + " " + line["from"].get<std::string>() + "->" +
                              line["to"].get<std::string>());
        }
    }
    // The modules found by the first scan count as changes from absent, which is how 3 gets its
    // line.
    EXPECT_EQ(changes, (std::vector<std::string>{"3 absent->present", "12 absent->present", "40 absent->present",
                                                 "12 present->absent"}));
    const std::vector<json> lines = EventsIn(stream);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2]["type"], "summary");
    // The summary says why the watch ended; here it was asked to.
    EXPECT_EQ(lines[lines.size() - 2]["end"], "stopped");
    EXPECT_EQ(lines.back(), json({{"type", "event"}, {"event", "watch_ended"}, {"exit", 0}}));
}

// Runs the same checks twice, through the console that holds the master and through a kt47 doctor
// of its own, and compares them check by check.
TEST(Kt47Serve, DoctorChecksTheMasterHeldAsKt47DoctorChecksItsOwnWithTheSameExitCode) {
    struct Case {
        const char* name;
        std::string bus;
        std::string checks;  // each check's name, "!" before one that is not ok
        int exitCode;
        std::vector<std::string> options;  // kt47's, for serve and for doctor alike
    };
    // A master that does not answer ends the list, as there is no way to reach a child through it.
    // With children at both 1 and 2, two modules answer at 255, so the check for a lone child
    // fails while the health check still runs. In the last case the driver ignores the latency
    // asked for.
    const Case cases[] = {
        {"a healthy bus", "master=1,serial:A100;child=12", "backend devices open latency master child health", 0, {}},
        {"a silent master", "master=1,serial:A100;child=12;fault=silent", "backend devices open latency !master", 5, {}},
        {"no child alone at 255", "master=1,serial:A100;child=1;child=2",
         "backend devices open latency master !child health", 5, {}},
        {"a driver that keeps 16 ms where 5 are asked", "master=1,serial:A100,keeplatency;child=12",
         "backend devices open !latency master child health", 5, {"--latency", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.bus, "doctor", c.options);
        const Answer answer = server.Ask(server.Request("GET", "/api/doctor"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["type"], "result");
        EXPECT_EQ(answer.body["exit"], c.exitCode);
        const json& held = answer.body["checks"];
        // kt47 doctor itself on the same bus, opening the master on its own.
        std::vector<json> own;
        std::vector<std::string> args = c.options;
        // The case's options go before --json doctor, in the same place that Server puts them
        // before serve.
        args.insert(args.end(), {"--json", "doctor"});
        const kt47_run::ToolRun run = kt47_run::RunKt47(c.bus, args);
        EXPECT_EQ(run.process.exitCode, c.exitCode);
        std::istringstream lines(run.process.out);
        for (std::string line; std::getline(lines, line);) own.push_back(json::parse(line));
        // Has to stop the test on a difference, since the loop below reads both lists by the same
        // index.
        ASSERT_EQ(held.size(), own.size()) << answer.body.dump();
        std::string checks;
        for (std::size_t i = 0; i < own.size(); ++i) {
            const json& check = held[i];
            SCOPED_TRACE(check.dump());
            EXPECT_EQ(check["type"], "check");
            EXPECT_EQ(check["name"], own[i]["name"]);
            EXPECT_EQ(check["ok"], own[i]["ok"]);
            EXPECT_EQ(check["hint"], own[i]["hint"]);
            // A hint is given exactly when the check is not ok.
            EXPECT_EQ(check["hint"].get<std::string>().empty(), check["ok"].get<bool>());
            const std::string name = check["name"];
            // These checks have been compared with kt47's own just above. Leaving them out here
            // means that the fixed list of names need not say whether they are present.
            if (name.rfind("usb", 0) == 0 || name == "udev_rule") continue;
            // Builds the list in the form of Case::checks: a failed latency check after "open"
            // adds " !latency".
            checks += (checks.empty() ? "" : " ") + std::string(check["ok"] ? "" : "!") + name;
            // What differs is what the console holds: the master, open and busy.
            if (name == "open") {
                EXPECT_EQ(check["detail"], "the web console holds the master open (chosen by first), serial A100");
                EXPECT_EQ(own[i]["detail"], "opened the master (chosen by first), serial A100");
            } else if (name == "devices") {
                // The device is busy because the server has it open itself.
                EXPECT_EQ(check["detail"], "1 device: A100 (busy)");
            } else if (name != "health") {
                // For health, the name, the verdict and the hint must agree, but the wording of
                // its detail is not compared.
                EXPECT_EQ(check["detail"], own[i]["detail"]);
            }
            if (name == "latency" && !c.options.empty()) {
                EXPECT_EQ(check["detail"], "asked for 5 ms; the driver keeps 16 ms");
            }
        }
        EXPECT_EQ(checks, c.checks);
        // The master stays held: the bus serves on after the doctor.
        if (c.exitCode == 0) {
            // One entry, the module at 12: the doctor has not closed the master or left it
            // unusable for the requests after it.
            EXPECT_EQ(server.Ask(server.Request("GET", "/api/scan?ids=0-20")).body["entries"].size(), 1u);
            // The channel asked is the one looked at; a bad one is kt47's usage error.
            const Answer other = server.Ask(server.Request("GET", "/api/doctor?channel=1"));
            EXPECT_EQ(other.body["exit"], 0);
            // The child check is the last but one in the list, with health behind it.
            EXPECT_EQ(other.body["checks"][other.body["checks"].size() - 2]["detail"],
                      "one module answers at 255 on channel 1: ID 12");
            const Answer bad = server.Ask(server.Request("GET", "/api/doctor?channel=300"));
            EXPECT_EQ(bad.status, 400);
            EXPECT_EQ(bad.body["exit"], 2);
            EXPECT_EQ(bad.body["error"], "--channel takes a number from 0 to 255, not '300'");
        }
        // Called for its own expectation: the server must still end with exit 0 after each case.
        server.Stop();
    }
}

TEST(Kt47Serve, ManyClientsAndStalledOnesHoldUpNobody) {
    Server server(kBus, "crowd");
    // Clients that send half a request and stall, and one that sends nothing.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<Client>(server.Port()));
        // The blank line that ends a head is missing, so the server has to keep waiting for the
        // rest of these requests.
        stalled.back()->Send("GET /api/scan HTTP/1.1\r\nHost: " + server.Host() + "\r\n");
    }
    stalled.push_back(std::make_unique<Client>(server.Port()));
    // An event stream that never reads.
    Client deaf(server.Port());
    // Nothing is read from this client again, so what the server sends it stays unread while the
    // others are served.
    deaf.Send(server.Request("GET", "/api/events"));
    // Many at once, each answered whole and alike.
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes its own element, and the vector does not
    // move while they run.
    std::vector<Answer> answers(16);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // i is captured by value, since the loop goes on changing it while the thread runs.
        threads.emplace_back([&server, &answers, i] {
            answers[i] = server.Ask(server.Request("GET", "/api/scan?ids=0-20"));
        });
    }
    // The answers may be read once the threads writing them have been joined.
    for (std::thread& thread : threads) thread.join();
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["entries"].size(), 2u);
    }
    // Over the bounds: a head or body too large, a request cut short by the deadline.
    EXPECT_EQ(server.Ask("GET /api/scan HTTP/1.1\r\nHost: " + server.Host() + "\r\nX: " + std::string(9000, 'a') +
                         "\r\n\r\n").status,
              431);
    // The body is announced but not sent: the refusal comes from the Content-Length alone. These
    // requests carry no token and still do not get 401, so the bounds are checked before the
    // token.
    EXPECT_EQ(server.Ask("POST /api/set-id HTTP/1.1\r\nHost: " + server.Host() + "\r\nContent-Length: 20000\r\n\r\n").status,
              413);
    EXPECT_EQ(server.Ask("GET /api/scan HTTP/1.1\r\nHost: " + server.Host() + "\r\nTransfer-Encoding: chunked\r\n\r\n").status,
              400);
    // A first line that is no HTTP request line is answered with 400 instead of a silent close.
    EXPECT_EQ(server.Ask("GARBAGE\r\n\r\n").status, 400);
    // The stalled ones are closed at their deadline, without an answer.
    for (auto& client : stalled) {
        std::string got;
        EXPECT_TRUE(client->ReadToClose(&got, 15000));
        // Nothing at all was sent to them, not even an error, because no whole request ever came.
        EXPECT_EQ(got, "");
    }
}

TEST(Kt47Serve, ConnectionsPastTheBoundAreRefusedAndTheServerGoesOn) {
    Server server(kBus, "bound");
    std::vector<std::unique_ptr<Client>> idle;
    // These connections send nothing and stay open, and together they fill the bound.
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(server.Port()));
    // A connection counts as made for the client as soon as the system has queued it; the pause
    // lets the server accept the 64 before the next one comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client over(server.Port());
    over.Send(server.Request("GET", "/api/station"));
    // The connection too many gets a proper answer, so a client can tell a full server from a dead
    // one.
    EXPECT_EQ(Parse(over.ReadAll()).status, 503);
    // Destroying the clients closes their connections; the pause after it gives the server time to
    // notice and free the places.
    idle.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Ask(server.Request("GET", "/api/station")).status, 200);
}

// An address spelt another way than a browser writes it: the printed
// address and the Host check take the browser's spelling, so the page
// opened from the printed address is served.
TEST(Kt47Serve, AnAddressBoundInAnotherSpellingIsPrintedAndCheckedAsABrowserWritesIt) {
    // Started directly and not through Server, whose constructor expects a printed address on
    // 127.0.0.1.
    SpawnedProcess process(KT47_SIMULATED, {"serve", "--bind", "0:0:0:0:0:0:0:1"}, {"KT47_SIM=master=1;child=3"});
    const std::string line = process.ReadOutputLine(20000);
    // Without IPv6 loopback the server cannot listen there and ends with exit 2 before it prints
    // an address. That says nothing about the spelling, so the test is skipped.
    if (line.empty() && process.WaitExit(5000) == 2) GTEST_SKIP() << "no IPv6 loopback here: " << process.Error(0);
    std::smatch match;
    // The long form that was given must come back as [::1], in the brackets that an address in a
    // URL needs.
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(kt47 console: http://\[::1\]:([0-9]+)/\?token=([0-9a-f]{32}))")))
        << line;
    const int port = std::stoi(match[1]);
    for (const std::string& host : {"[::1]:" + match[1].str(), "localhost:" + match[1].str()}) {
        SCOPED_TRACE(host);
        // Client is given a port and no address, so the connection to ::1 is made by hand.
        const int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The same connection is tried under both names a browser could send for it, the bracketed
        // address and localhost.
        const std::string request =
            "GET /api/station HTTP/1.1\r\nHost: " + host + "\r\nX-KT47-Token: " + match[2].str() + "\r\n\r\n";
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string response;
        char buffer[4096];
        // Reads until the other side closes, so it relies on the server closing the connection
        // after its answer.
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<std::size_t>(got));
        close(fd);
        EXPECT_EQ(Parse(response).status, 200) << response;
    }
    process.Signal(SIGTERM);
    EXPECT_EQ(process.WaitExit(20000), 0);
}

// serve listens before it opens the master: a port that cannot be had is
// a usage error (exit 2) with nothing opened, as exit 2 says.
TEST(Kt47Serve, APortThatCannotBeListenedOnIsExitTwoWithNothingOpened) {
    // The test holds a port itself. The address below has port 0, for which the system picks a
    // free one, so no fixed number can clash with something else on the machine.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t size = sizeof address;
    // Writes the port that the system chose into address; until here it is still 0.
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // The socket must stay open until this returns, or kt47 would get the port and go on serving.
    const kt47_run::ToolRun run = kt47_run::RunKt47(kBus, {"serve", "--port", port});
    close(held);
    EXPECT_EQ(run.process.exitCode, 2);
    EXPECT_EQ(run.process.out, "");
    // Only the start is compared, since what follows the colon is the reason for the failure.
    EXPECT_EQ(run.process.err.rfind("kt47: serve: cannot listen on 127.0.0.1 port " + port + ": ", 0), 0u)
        << run.process.err;
    for (const sim::Call& call : run.DriverCalls()) {
        // The prefix test catches FT_OpenEx as well as FT_Open.
        EXPECT_NE(call.function.rfind("FT_Open", 0), 0u) << "the master was opened";
        EXPECT_NE(call.function, "FT_Write");
    }
}

}  // namespace
