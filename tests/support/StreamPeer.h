// One connection to a byte-stream server on this machine (a unix socket or a
// loopback TCP port), as a test's peer: sends bytes and collects what comes
// back within a bounded time. Closed when destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class StreamPeer {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Connects, trying again until timeoutMs has passed (the server may still
    // be starting). Connected() says whether it worked.
    static StreamPeer ConnectUnix(const std::string& path, int timeoutMs);
    static StreamPeer ConnectTcp(int port, int timeoutMs);

    StreamPeer() = default;
    StreamPeer(StreamPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StreamPeer& operator=(StreamPeer&& other) noexcept;
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;
    ~StreamPeer() { Close(); }

    bool Connected() const { return fd_ >= 0; }
    bool Send(const Bytes& bytes);
    // Up to count bytes: what arrived before timeoutMs passed or the server closed the connection.
    Bytes Receive(std::size_t count, int timeoutMs);
    // True when the server closed the connection within timeoutMs (no byte came first).
    bool ClosedByServer(int timeoutMs);
    void Close();

private:
    explicit StreamPeer(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Loopback sockets a test sets up itself, to stand at a path or on a port.
namespace loopback {

// A port of 127.0.0.1 that nothing listened on a moment ago, or 0.
int FreeTcpPort();
// A socket listening on 127.0.0.1 (port 0: any free one); -1 on failure.
int ListenTcp(int port, int* boundPort);
// A unix socket bound at path and listening; -1 on failure.
int ListenUnix(const std::string& path);
// A socket file at path that nobody listens on: bound, then closed.
bool MakeStaleUnixSocket(const std::string& path);

}  // namespace loopback
