/*
 * Turns each link event into one line of text and passes it to a sink function; the stream
 * constructor only wraps its stream in such a sink. The bytes of a write are kept in request_,
 * because DescribeReply needs the request as well as the reply. A read is therefore decoded
 * against the last write seen, and events must come in the order of the calls.
 */
#include "kt47/master/TraceWriter.h"

#include <cstring>
#include <string>
#include <utility>

#include "kt47/module/FrameDecoder.h"

namespace {

using decoder::Hex;

// Switches unit at 1000: 999 gives "999 us", 1500 gives "1.5 ms".
std::string Duration(std::uint32_t microseconds) {
    char text[32];
    if (microseconds < 1000) {
        std::snprintf(text, sizeof text, "%u us", static_cast<unsigned>(microseconds));
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", microseconds / 1000.0);
    }
    return text;
}

std::string Status(FT_STATUS status) { return status == FT_OK ? "ok" : "status " + std::to_string(status); }

}  // namespace

// The lambda keeps the bare stream pointer and nothing here closes it, so the stream must stay
// open for as long as events can arrive.
TraceWriter::TraceWriter(std::FILE* stream)
    : TraceWriter([stream](const std::string& line) {
          const std::string text = line + "\n";  // one write a line
          std::fwrite(text.data(), 1, text.size(), stream);
          std::fflush(stream);
      }) {}

TraceWriter::TraceWriter(std::function<void(const std::string& line)> sink)
    : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

void TraceWriter::OnLinkEvent(const LinkEvent& event) {
    const double sinceStartMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%9.3f ms] ", sinceStartMs);
    std::string line = stamp;
    char decoded[512];
    switch (event.kind) {
        case LinkEvent::Kind::Open:
            if (event.how == LinkEvent::How::Serial) {
                line += "open serial \"" + std::string(event.text != nullptr ? event.text : "") + "\"";
            } else if (event.how == LinkEvent::How::Location) {
                char location[16];
                std::snprintf(location, sizeof location, "0x%X", static_cast<unsigned>(event.index));
                line += std::string("open location ") + location;
            } else {
                line += "open index " + std::to_string(event.index);
            }
            line += ": " + Status(event.status);
            break;
        case LinkEvent::Kind::Close: line += "close: " + Status(event.status); break;
        case LinkEvent::Kind::Purge: line += "purge receive buffer: " + Status(event.status); break;
        case LinkEvent::Kind::Write: {
            // A refused write shows the bytes it was asked to send, since its count need not cover
            // them; a successful one shows only what the driver took. The copy is then cut to the
            // size of request_, so a longer write is traced by its first 256 bytes.
            const std::size_t shown = event.status == FT_OK ? event.count : event.asked;
            requestLength_ = shown < sizeof request_ ? shown : sizeof request_;
            if (event.bytes != nullptr) std::memcpy(request_, event.bytes, requestLength_);
            decoder::DescribeRequest(request_, requestLength_, decoded, sizeof decoded);
            line += "-> " + Hex(request_, requestLength_) + " | " + decoded;
            if (event.status != FT_OK) line += " | FT_Write " + Status(event.status);
            break;
        }
        case LinkEvent::Kind::Read:
            // A failed read is not decoded, and request_ stays as it was.
            if (event.status != FT_OK) {
                line += "<- FT_Read " + Status(event.status);
                break;
            }
            decoder::DescribeReply(request_, requestLength_, event.bytes, event.count, decoded, sizeof decoded);
            line += "<- " + Hex(event.bytes, event.count) + " | " + decoded;
            // A short read still gets its decoded text, with an ending such as "2 of 3 bytes".
            if (event.count < event.asked) {
                line += " | " + std::to_string(event.count) + " of " + std::to_string(event.asked) + " bytes";
            }
            break;
    }
    line += " | " + Duration(event.microseconds);
    sink_(line);
}

