// A TCP connection to a server on 127.0.0.1, as the console's tests speak
// to it: bytes out, bytes in until a text comes or the server closes.
#pragma once

#include <string>

class LoopbackClient {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's), set before connecting.
    explicit LoopbackClient(int port, int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return connected_; }
    // False when not all of bytes went (the server closed, say); never raises SIGPIPE.
    bool Send(const std::string& bytes);
    // What comes until the server closes, or timeoutMs passes without a byte.
    std::string ReadAll(int timeoutMs = 10000);
    // Reads until text holds what; false when it did not come within timeoutMs.
    bool ReadUntil(const std::string& what, std::string* text, int timeoutMs);
    // Reads until the server closes (or resets) the connection, appending to
    // text: false when it is still open after timeoutMs.
    bool ReadToClose(std::string* text, int timeoutMs);

private:
    int fd_ = -1;
    bool connected_ = false;
};
