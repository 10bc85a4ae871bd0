// The console's HTTP server, on standalone Asio: one thread runs every
// connection, none of them blocks it. Each connection has a deadline for its
// whole request and for each write, so that a slow or half-open client
// holds up nobody; the number of connections, the request's head and body,
// and what waits to be written to an event stream are bounded. One request
// per connection; the handler may answer it later, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tool/kt47/console/HttpRequest.h"
#include "tool/kt47/console/HttpResponse.h"

namespace asio {
class io_context;
}

namespace console {

class HttpServer {
public:
    struct Limits {
        std::size_t maxConnections = 64;  // more are closed at once
        std::chrono::milliseconds requestTimeout{10000};  // for the whole request, from the accept
        std::chrono::milliseconds writeTimeout{10000};    // for each write
        std::size_t maxStreamBacklog = 256 * 1024;        // an event stream further behind is closed
        // A comment line on every event stream this often, so that a client
        // gone without a word is found out by the write's failure or deadline.
        std::chrono::milliseconds heartbeat{15000};
    };

    class Connection;
    // The one answer to a request.
    class Reply {
    public:
        explicit Reply(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
        // From any thread; the connection closes once it is written.
        void Send(HttpResponse response) const;
        // Turns the connection into an event stream: every Publish reaches it
        // until the client goes. From the server's thread.
        void OpenStream() const;

    private:
        std::shared_ptr<Connection> connection_;
    };
    // Called on the server's thread for every whole request.
    using Handler = std::function<void(const HttpRequest& request, const Reply& reply)>;

    HttpServer(asio::io_context& io, Handler handler, Limits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // address is an IPv4 or IPv6 address in its usual text; loopback: one of this machine's own.
    static bool IsIpAddress(const std::string& address, bool* loopback);

    // Listens on address ("127.0.0.1", "::1", ...) and port (0: a free one).
    bool Listen(const std::string& address, std::uint16_t port, std::string* error);
    std::uint16_t Port() const;
    // From any thread: one event ("data: LINE") to every open stream. line is one line of JSON.
    void Publish(const std::string& line);
    // Closes the listening socket and every connection (from the server's thread).
    void Stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace console
