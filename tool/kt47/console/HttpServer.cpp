/*
 * Accepts connections on one Asio io_context, reads a single request from each, hands it to the
 * handler and writes back either one answer or an open-ended event stream. Incoming bytes go from
 * Read through Take to the request reader; answers and events leave through Push and Write.
 * Nothing here takes a lock: Reply::Send and Publish post their work to the io_context, while the
 * other calls touch the shared state directly. Pending callbacks hold a shared pointer to their
 * connection or to the state, so both outlive the HttpServer object if need be.
 */
#include "tool/kt47/console/HttpServer.h"

#include <array>
#include <asio.hpp>
#include <deque>
#include <set>

namespace console {

using asio::ip::tcp;

// Shared by the server, its connections and the pending callbacks. The set of connections and each
// connection's state_ point at each other; Connection::Close breaks that cycle by leaving the set.
struct HttpServer::State {
    State(asio::io_context& context, Handler h, Limits l)
        : io(context), handler(std::move(h)), limits(l), acceptor(context), heartbeat(context) {}
    asio::io_context& io;
    Handler handler;
    Limits limits;
    tcp::acceptor acceptor;
    asio::steady_timer heartbeat;
    std::set<std::shared_ptr<Connection>> connections;
    bool stopped = false;
};

class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<State> state, tcp::socket socket)
        : state_(std::move(state)), socket_(std::move(socket)), deadline_(state_->io), writeDeadline_(state_->io) {}

    void Start() {
        deadline_.expires_after(state_->limits.requestTimeout);
        // The callback holds the connection, so it lives at least until the timer fires or is
        // cancelled; a cancelled timer arrives with an error and closes nothing.
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->Close();
        });
        Read();
    }

    void Send(const HttpResponse& response) {
        if (stream_) return;
        // Set before Push, so that the write's completion, on finding the queue empty, closes the
        // connection. The backlog limit does not apply to a plain answer, whatever its size.
        closeAfterWrite_ = true;
        Push(response.Bytes());
    }

    void StartStream() {
        if (closed_ || stream_) return;
        stream_ = true;
        deadline_.cancel();
        Push(EventStreamHead());
        Read();  // to see the client go
    }

    bool Streaming() const { return stream_ && !closed_; }
    asio::any_io_executor Executor() { return socket_.get_executor(); }

    void Push(std::string bytes) {
        if (closed_) return;
        // queued_ still counts the block being written. With the default limit of 262144 bytes,
        // 262000 queued and an event of 200 make 262200, so the stream is closed instead of the
        // event being skipped.
        if (stream_ && queued_ + bytes.size() > state_->limits.maxStreamBacklog) {
            Close();  // it does not keep up: it may connect again
            return;
        }
        queued_ += bytes.size();
        queue_.push_back(std::move(bytes));
        Write();
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        writeDeadline_.cancel();
        // Drops the set's reference and frees a place under maxConnections. The queue is left
        // alone, because a write under way may still point into its front block until its callback
        // runs.
        state_->connections.erase(shared_from_this());
    }

private:
    void Read() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& error,
                                                                                   std::size_t size) {
            // Close ends a pending read, whose callback still arrives afterwards and must not
            // touch the connection further.
            if (self->closed_) return;
            if (error) {
                // The client went (or half-closed before its request was whole).
                if (self->stream_ || !self->requestDone_) self->Close();
                return;
            }
            if (self->stream_ || self->requestDone_) {
                self->Read();  // what a client sends after its request is dropped
                return;
            }
            self->Take(size);
        });
    }

    void Take(std::size_t size) {
        // The reader keeps its progress between calls: a request of 10000 bytes needs at least
        // three reads of the 4096-byte buffer, with More after each but the last. Only More asks
        // for another read here.
        switch (reader_.Feed(buffer_.data(), size)) {
            case RequestReader::State::More: Read(); return;
            case RequestReader::State::Done:
                requestDone_ = true;
                deadline_.cancel();
                // The handler may keep a copy of the Reply, which keeps this connection alive
                // until it answers. The request's deadline no longer runs by then, so the answer
                // may take longer than requestTimeout.
                state_->handler(reader_.Request(), Reply(shared_from_this()));
                return;
            case RequestReader::State::Bad:
                requestDone_ = true;
                Send(ErrorResponse(400, "not a request this server reads"));
                return;
            case RequestReader::State::TooLarge:
                requestDone_ = true;
                Send(reader_.HeadTooLarge() ? ErrorResponse(431, "the request's head is too large")
                                            : ErrorResponse(413, "the request's body is too large"));
                return;
        }
    }

    void Write() {
        // One write at a time, or the blocks could mix on the wire. A Push during a write only
        // queues; the completion below starts the next block.
        if (writing_ || closed_ || queue_.empty()) return;
        writing_ = true;
        writeDeadline_.expires_after(state_->limits.writeTimeout);
        writeDeadline_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->Close();
        });
        // The buffer points into the front string without copying it. Adding to the back of a
        // deque does not move its elements, so the string stays put until the completion pops it.
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              self->writing_ = false;
                              if (self->closed_) return;
                              self->writeDeadline_.cancel();
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (error) {
                                  self->Close();
                              } else if (!self->queue_.empty()) {
                                  self->Write();
                              } else if (self->closeAfterWrite_) {
                                  self->Close();
                              }
                          });
    }

    // Declared before the timers, since their initialisers read state_->io after the constructor's
    // parameter has been moved from.
    std::shared_ptr<State> state_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    asio::steady_timer writeDeadline_;
    std::array<char, 4096> buffer_{};
    RequestReader reader_;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool requestDone_ = false;
    bool stream_ = false;
    bool closeAfterWrite_ = false;
    bool closed_ = false;
};

void HttpServer::Reply::Send(HttpResponse response) const {
    std::shared_ptr<Connection> connection = connection_;
    // The connection's own thread writes it.
    asio::post(connection->Executor(), [connection, response = std::move(response)] { connection->Send(response); });
}

// Runs at once, not posted, so the stream's head is queued before any event published later.
void HttpServer::Reply::OpenStream() const { connection_->StartStream(); }

namespace {

void Accept(const std::shared_ptr<HttpServer::State>& state);

// Every open stream, the same bytes.
void ToStreams(const std::shared_ptr<HttpServer::State>& state, const std::string& bytes) {
    // Closing one may change the set: walk a copy.
    const std::set<std::shared_ptr<HttpServer::Connection>> connections = state->connections;
    // A connection still waiting for its answer is passed over, and so is one closed since the
    // copy was made.
    for (const std::shared_ptr<HttpServer::Connection>& connection : connections) {
        if (connection->Streaming()) connection->Push(bytes);
    }
}

void Beat(const std::shared_ptr<HttpServer::State>& state) {
    state->heartbeat.expires_after(state->limits.heartbeat);
    state->heartbeat.async_wait([state](const asio::error_code& error) {
        // Each beat arms the next one, so returning here ends the chain.
        if (error || state->stopped) return;
        ToStreams(state, ":\n\n");
        Beat(state);
    });
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, Handler handler, Limits limits)
    : state_(std::make_shared<State>(io, std::move(handler), limits)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::IsIpAddress(const std::string& address, bool* loopback) {
    asio::error_code code;
    const asio::ip::address ip = asio::ip::make_address(address, code);
    *loopback = !code && ip.is_loopback();
    return !code;
}

bool HttpServer::Listen(const std::string& address, std::uint16_t port, std::string* error) {
    asio::error_code code;
    const asio::ip::address ip = asio::ip::make_address(address, code);
    if (code) {
        *error = "'" + address + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    state_->acceptor.open(endpoint.protocol(), code);
    // "::" takes IPv4 too (as Linux does by default, Windows not), so that
    // the printed 127.0.0.1 reaches it.
    if (!code && ip.is_v6() && ip.is_unspecified()) state_->acceptor.set_option(asio::ip::v6_only(false), code);
    // Each step runs only if the ones before it succeeded, so code keeps the first failure for the
    // message. The IPv6 option has to be set before the bind.
    if (!code) state_->acceptor.bind(endpoint, code);
    if (!code) state_->acceptor.listen(16, code);
    if (code) {
        *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " + code.message();
        asio::error_code ignored;
        state_->acceptor.close(ignored);
        return false;
    }
    // These two only queue work: no connection is taken and no beat sent until the io_context
    // runs.
    Accept(state_);
    Beat(state_);
    return true;
}

// The port really bound, which is how a caller learns the number after asking for port 0. Gives 0
// when the acceptor is not open.
std::uint16_t HttpServer::Port() const {
    asio::error_code code;
    const tcp::endpoint endpoint = state_->acceptor.local_endpoint(code);
    return code ? 0 : endpoint.port();
}

void HttpServer::Publish(const std::string& line) {
    std::shared_ptr<State> state = state_;
    // The empty line ends the event, so a line break inside line would split it. The callback
    // holds the state, not this, and finds no connections if the server has stopped meanwhile.
    asio::post(state->io, [state, event = "data: " + line + "\n\n"] { ToStreams(state, event); });
}

void HttpServer::Stop() {
    // Set first, so that accept and heartbeat callbacks that still run do not start again. A
    // second call, as from the destructor after an explicit Stop, finds nothing left to close.
    state_->stopped = true;
    asio::error_code ignored;
    state_->acceptor.close(ignored);
    state_->heartbeat.cancel();
    const std::set<std::shared_ptr<Connection>> connections = state_->connections;
    for (const std::shared_ptr<Connection>& connection : connections) connection->Close();
}

namespace {

void Accept(const std::shared_ptr<HttpServer::State>& state) {
    state->acceptor.async_accept([state](const asio::error_code& error, tcp::socket socket) {
        if (state->stopped || error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, say: try again a little later, without spinning.
            auto pause = std::make_shared<asio::steady_timer>(state->io, std::chrono::milliseconds(50));
            // The callback owns its own timer, which would otherwise be destroyed, and so
            // cancelled, on leaving this block. If Stop comes during the pause, the next accept
            // fails and ends at the check above.
            pause->async_wait([state, pause](const asio::error_code&) { Accept(state); });
            return;
        }
        {
            if (state->connections.size() >= state->limits.maxConnections) {
                // Full: told so in one attempt, never waited for.
                asio::error_code ignored;
                // Without this, a client that does not read could hold up the one thread that
                // serves all the others.
                socket.non_blocking(true, ignored);
                const std::string busy = ErrorResponse(503, "too many connections").Bytes();
                socket.write_some(asio::buffer(busy), ignored);
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            } else {
                auto connection = std::make_shared<HttpServer::Connection>(state, std::move(socket));
                state->connections.insert(connection);
                connection->Start();
            }
        }
        Accept(state);
    });
}

}  // namespace

}  // namespace console
