#include "tool/common/Output.h"

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tool {

namespace {

void Write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

template <typename Json>
std::string LineOf(const Json& object) {
    // Strings from a device (a serial number, say) need not be UTF-8.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

void Output::Line(const nlohmann::json& object) const {
    if (sink_) {
        sink_(object);
    } else {
        Write(stdout, LineOf(object));
    }
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool StdoutTakesCursorMoves() {
    if (!IsTerminal(stdout)) return false;
#ifdef _WIN32
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

void Output::Result(const nlohmann::json& object, const std::string& text) const {
    if (json_) {
        Line(object);
    } else {
        Write(stdout, text);
    }
}

void Output::OrderedResult(const nlohmann::ordered_json& object, const std::string& text) const {
    if (!json_) {
        Write(stdout, text);
    } else if (sink_) {
        sink_(nlohmann::json(object));  // a sink takes the object, its keys in no order
    } else {
        Write(stdout, LineOf(object));
    }
}

int Output::Fail(int exitCode, const std::string& message) const {
    if (json_) {
        Line({{"error", message}, {"exit", exitCode}});
    } else {
        Write(stderr, "kt47: " + Printable(message) + "\n");
    }
    return exitCode;
}

void Output::Note(const std::string& text) const {
    if (!json_) Write(stderr, "kt47: " + Printable(text) + "\n");
}

std::string Printable(const std::string& text) {
    std::string printable;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            printable += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            printable += escaped;
        }
    }
    return printable;
}

void SurviveClosedOutput() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
    // A file size limit makes a write to the log fail, with its message,
    // instead of killing the process between SET_ID and its record.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}


}  // namespace tool
