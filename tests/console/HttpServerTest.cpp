// The console's HTTP server in this process, on 127.0.0.1, with deadlines
// and a heartbeat short enough to be waited out: a stream hears a comment
// line each heartbeat beside its events, a request not whole by its
// deadline is closed unanswered, and a stream that stops reading is closed
// at its write deadline while the others get every event.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/LoopbackClient.h"
#include "tool/kt47/console/HttpServer.h"

namespace {

using console::HttpServer;
using std::chrono::milliseconds;

const char kAnswer[] = R"({"type":"result"})";

// The server on its own thread: /events opens a stream, anything else is answered kAnswer.
class InProcessServer {
public:
    explicit InProcessServer(HttpServer::Limits limits)
        : server_(io_, [](const console::HttpRequest& request, const HttpServer::Reply& reply) {
              if (request.path == "/events") {
                  reply.OpenStream();
              } else {
                  reply.Send(console::JsonResponse(200, kAnswer));
              }
          }, limits) {
        std::string error;
        EXPECT_TRUE(server_.Listen("127.0.0.1", 0, &error)) << error;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~InProcessServer() {
        asio::post(io_, [this] {
            server_.Stop();
            io_.stop();
        });
        thread_.join();
    }
    int Port() const { return server_.Port(); }
    void Publish(const std::string& line) { server_.Publish(line); }

private:
    asio::io_context io_;
    HttpServer server_;
    std::thread thread_;
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(HttpServer, EveryStreamHearsACommentLineEachHeartbeatBesideThePublishedEvents) {
    HttpServer::Limits limits;
    limits.heartbeat = milliseconds(50);
    InProcessServer server(limits);
    LoopbackClient stream(server.Port());
    ASSERT_TRUE(stream.Send(Get("/events")));
    std::string text;
    ASSERT_TRUE(stream.ReadUntil(":\n\n:\n\n", &text, 10000)) << text;
    server.Publish(R"({"n":1})");
    // The heartbeat goes on after the event.
    ASSERT_TRUE(stream.ReadUntil("data: {\"n\":1}\n\n:\n\n", &text, 10000)) << text;
    const std::string head = console::EventStreamHead();
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex("(:\n\n)+data: \\{\"n\":1\\}\n\n(:\n\n)+")))
        << text;
    // A plain request beside it is answered alone, without a heartbeat in it.
    LoopbackClient plain(server.Port());
    ASSERT_TRUE(plain.Send(Get("/api")));
    std::string answer;
    EXPECT_TRUE(plain.ReadToClose(&answer, 10000));
    EXPECT_EQ(answer, console::JsonResponse(200, kAnswer).Bytes());
}

TEST(HttpServer, ARequestNotWholeByItsDeadlineIsClosedUnansweredWhileOthersAreAnswered) {
    HttpServer::Limits limits;
    limits.requestTimeout = milliseconds(500);
    InProcessServer server(limits);
    LoopbackClient silent(server.Port());
    LoopbackClient half(server.Port());
    ASSERT_TRUE(half.Send("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // One that never stops sending its head, a byte at a time: the deadline
    // is for the whole request, not for each read.
    LoopbackClient trickle(server.Port());
    std::atomic<bool> stop{false};
    std::thread dripping([&trickle, &stop] {
        if (!trickle.Send("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ")) return;
        for (int i = 0; i < 400 && !stop && trickle.Send("a"); ++i) std::this_thread::sleep_for(milliseconds(25));
    });
    // A request in two pieces, whole within its deadline, is answered.
    LoopbackClient pieces(server.Port());
    ASSERT_TRUE(pieces.Send("GET /api HTTP/1.1\r\n"));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(pieces.Send("Host: 127.0.0.1\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(pieces.ReadToClose(&answer, 10000));
    EXPECT_EQ(answer, console::JsonResponse(200, kAnswer).Bytes());

    struct Stalled {
        const char* name;
        LoopbackClient& client;
    };
    const Stalled stalled[] = {{"nothing sent", silent}, {"half a request", half}, {"a head that never ends", trickle}};
    for (const Stalled& s : stalled) {
        SCOPED_TRACE(s.name);
        std::string got;
        EXPECT_TRUE(s.client.ReadToClose(&got, 10000));
        EXPECT_EQ(got, "");
    }
    stop = true;
    dripping.join();
}

TEST(HttpServer, AStreamThatStopsReadingIsClosedAtItsWriteDeadlineWhileAnotherGetsEveryEvent) {
    HttpServer::Limits limits;
    limits.writeTimeout = milliseconds(500);
    limits.maxStreamBacklog = 64u << 20;  // far beyond what is sent: only the write deadline closes it
    InProcessServer server(limits);
    const std::string head = console::EventStreamHead();
    LoopbackClient deaf(server.Port(), 4096);
    LoopbackClient reader(server.Port());
    std::string deafText, readerText;
    ASSERT_TRUE(deaf.Send(Get("/events")));
    ASSERT_TRUE(reader.Send(Get("/events")));
    ASSERT_TRUE(deaf.ReadUntil(head, &deafText, 10000));
    ASSERT_TRUE(reader.ReadUntil(head, &readerText, 10000));
    // 16 MiB of events: more than the kernel holds for a client that reads none.
    constexpr int kEvents = 256;
    const std::string filler(64 * 1024, 'x');
    bool all = false;
    std::thread reading([&reader, &readerText, &all] {
        all = reader.ReadUntil("{\"n\":" + std::to_string(kEvents - 1) + ",", &readerText, 60000);
    });
    for (int n = 0; n < kEvents; ++n) server.Publish("{\"n\":" + std::to_string(n) + ",\"f\":\"" + filler + "\"}");
    reading.join();
    EXPECT_TRUE(all);
    // The deaf one, read by nobody for longer than its write deadline, was
    // closed then: what it reads now is cut short.
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_TRUE(deaf.ReadToClose(&deafText, 30000));
    EXPECT_LT(deafText.size(), readerText.size());
    EXPECT_EQ(deafText.find("{\"n\":" + std::to_string(kEvents - 1) + ","), std::string::npos);
}

}  // namespace
