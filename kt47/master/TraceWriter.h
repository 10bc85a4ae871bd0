// The trace of the link (kt47 --trace): every exchange, one line per D2XX call,
// with the time since start, the direction, the bytes in hex, the decoded
// line and how long the call took.
//   [    1.204 ms] -> 08 01 00 FF 02 00 03 00 05 05 | RELAY 1 record: 0/255 GET_ID (reply 3) | 14 us
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "kt47/master/LinkObserver.h"

class TraceWriter final : public LinkObserver {
public:
    // Each line, with its line end, to stream (flushed).
    explicit TraceWriter(std::FILE* stream);
    // Each line, without line end, to sink.
    explicit TraceWriter(std::function<void(const std::string& line)> sink);
    void OnLinkEvent(const LinkEvent& event) override;

private:
    std::function<void(const std::string& line)> sink_;
    std::chrono::steady_clock::time_point start_;
    // The last request written, for decoding its reply.
    std::uint8_t request_[256];
    std::size_t requestLength_ = 0;
};

