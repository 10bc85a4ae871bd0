/*
 * Speaks TCP to a loopback port over one blocking socket that the object opens in its constructor
 * and closes in its destructor. The reading methods wait in poll before each read, so a silent
 * server ends in a timeout rather than a hang. ReadUntil and ReadToClose measure against one fixed
 * end time and append to the caller's text, so successive calls can share a buffer.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace {

// Milliseconds left until end, never below 0.
int Left(std::chrono::steady_clock::time_point end) {
    // The cast truncates, so 0.9 ms left counts as 0 and the callers take the time as used up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LoopbackClient::LoopbackClient(int port, int receiveBuffer) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

LoopbackClient::~LoopbackClient() { close(fd_); }

bool LoopbackClient::Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string LoopbackClient::ReadAll(int timeoutMs) {
    std::string text;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Each poll gets the full timeoutMs again, so a server that keeps sending can hold this
        // loop for longer than that.
        if (poll(&p, 1, timeoutMs) <= 0) return text;
        char buffer[4096];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool LoopbackClient::ReadUntil(const std::string& what, std::string* text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Only what came since the last look can complete it.
    std::size_t from = 0;
    while (text->find(what, from) == std::string::npos) {
        // A match may straddle two reads. With 10 bytes of text and a 4-byte what, the next search
        // starts at 7, since the last 3 bytes may begin it.
        from = text->size() >= what.size() ? text->size() - what.size() + 1 : 0;
        const int left = Left(end);
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buffer[65536];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) return false;
        text->append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

bool LoopbackClient::ReadToClose(std::string* text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = Left(end);
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buffer[65536];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        // Both 0 (an orderly close) and -1 (a reset, for one) count as closed.
        if (got <= 0) return true;
        text->append(buffer, static_cast<std::size_t>(got));
    }
}
