#include "tests/support/StreamPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // where there is no such flag, a closed connection may raise SIGPIPE
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A socket that programs the test starts do not inherit.
int NewSocket(int family) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

bool UnixAddress(const std::string& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // One byte must remain for the terminating zero, already there from the clearing above: with
    // the 108 bytes Linux gives sun_path, 107 is the longest path accepted.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

template <typename Address>
int ConnectWithRetry(int family, const Address& address, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Each attempt takes a new socket, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        const int fd = NewSocket(family);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        // Tested after the attempt, so a timeout of 0 still tries once.
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

StreamPeer StreamPeer::ConnectUnix(const std::string& path, int timeoutMs) {
    sockaddr_un address;
    if (!UnixAddress(path, &address)) return StreamPeer();
    return StreamPeer(ConnectWithRetry(AF_UNIX, address, timeoutMs));
}

StreamPeer StreamPeer::ConnectTcp(int port, int timeoutMs) {
    return StreamPeer(ConnectWithRetry(AF_INET, LoopbackAddress(port), timeoutMs));
}

StreamPeer& StreamPeer::operator=(StreamPeer&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten; the self-assignment test
        // keeps this from closing the one to be kept.
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool StreamPeer::Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return fd_ >= 0;
}

StreamPeer::Bytes StreamPeer::Receive(std::size_t count, int timeoutMs) {
    Bytes received;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0 && received.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watch{fd_, POLLIN, 0};
        if (poll(&watch, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) break;
        std::uint8_t chunk[256];
        // Asking for no more than is missing leaves later bytes queued for the next call: a count
        // of 300 takes at most 256, then 44.
        const std::size_t want = std::min(sizeof chunk, count - received.size());
        const ssize_t got = recv(fd_, chunk, want, 0);
        if (got <= 0) break;
        received.insert(received.end(), chunk, chunk + got);
    }
    return received;
}

bool StreamPeer::ClosedByServer(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    if (poll(&watch, 1, timeoutMs) <= 0) return false;
    std::uint8_t byte = 0;
    // recv gives 0 here only at an orderly end; a waiting byte gives 1, is consumed, and makes the
    // answer false.
    return recv(fd_, &byte, 1, 0) == 0;
}

void StreamPeer::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

namespace loopback {

int FreeTcpPort() {
    int port = 0;
    const int fd = ListenTcp(0, &port);
    if (fd < 0) return 0;
    // Released so that the caller can bind the port; nothing reserves it from here on.
    close(fd);
    return port;
}

int ListenTcp(int port, int* boundPort) {
    const int fd = NewSocket(AF_INET);
    if (fd < 0) return -1;
    sockaddr_in address = LoopbackAddress(port);
    socklen_t length = sizeof address;
    // With port 0 bind lets the kernel pick, and getsockname then overwrites address with the port
    // actually chosen.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *boundPort = ntohs(address.sin_port);
    return fd;
}

int ListenUnix(const std::string& path) {
    sockaddr_un address;
    if (!UnixAddress(path, &address)) return -1;
    const int fd = NewSocket(AF_UNIX);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool MakeStaleUnixSocket(const std::string& path) {
    sockaddr_un address;
    if (!UnixAddress(path, &address)) return false;
    const int fd = NewSocket(AF_UNIX);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Closing does not unlink the file, so path still exists but a connect to it is refused.
    close(fd);
    return bound;
}

}  // namespace loopback
