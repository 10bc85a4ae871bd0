/*
 * Sends each thing a command reports down one of two paths, chosen by json_. In JSON mode the
 * object goes to the sink, or is serialised to standard output; in text mode only the prepared
 * text is written, with failures and notes on standard error. Colour is settled beforehand by
 * SetColour and merely read by Painted.
 */
#include "tool/common/Output.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tool {

const LineTypeRow kLineTypes[] = {
    {LineType::Result, "result", "what a command read: get-id, read-byte, params get, info"},
    {LineType::Change, "change", "what a command changed, or with --dry-run would change: set-id, write-byte, "
                                 "params set, reset; a change that watch saw"},
    {LineType::Check, "check", "the answer of check; one check of doctor"},
    {LineType::Device, "device", "one FTDI device of list"},
    {LineType::Entry, "entry", "one channel and ID of a scan where something answered"},
    {LineType::Summary, "summary", "the totals that end a scan, an assign run, a watch or a health run"},
    {LineType::Event, "event", "one step of an assign run: the log read, one module's cycle"},
    {LineType::Row, "row", "one module of health --ids"},
    {LineType::Error, "error", "a failure from exit code 2 up, the last line of the run; one failed exchange of health"},
};
const std::size_t kLineTypeCount = sizeof kLineTypes / sizeof kLineTypes[0];

const char* NameOf(LineType type) {
    // The enum value is the row number: Row is 7 and picks the eighth row, so inserting in one
    // list alone shifts the names.
    const std::size_t index = static_cast<std::size_t>(type);
    return index < kLineTypeCount ? kLineTypes[index].name : "error";
}

namespace {

void Write(std::FILE* stream, const std::string& text) {
    // The result is ignored, so a failed write leaves the exit code alone. Flushing each time lets
    // a pipe's reader see lines as they come.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Indent -1 keeps the object on one line, and line breaks inside strings are escaped. Without the
// replace handler, dump throws on invalid UTF-8.
template <typename Json>
std::string LineOf(const Json& object) {
    // Strings from a device (a serial number, say) need not be UTF-8.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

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
    // _isatty also accepts character devices such as NUL; GetConsoleMode fails for those.
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

bool ColourWanted(Colour colour, std::FILE* stream) {
    switch (colour) {
        // An explicit choice returns before NO_COLOR is looked at, so it outranks the environment.
        case Colour::Always: return true;
        case Colour::Never: return false;
        case Colour::Auto: break;
    }
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0') return false;
    return IsTerminal(stream);
}

Output::Output(bool json, Colour colour, Sink sink) : json_(json), colour_(false), sink_(std::move(sink)) {
    SetColour(colour);
}

// Reads json_ as it stands now: after SetJson, call this again.
void Output::SetColour(Colour colour) { colour_ = !json_ && !sink_ && ColourWanted(colour, stdout); }

void Output::Line(const nlohmann::json& object) const {
    if (sink_) {
        sink_(object);
    } else {
        Write(stdout, LineOf(object));
    }
}

void Output::Result(LineType type, nlohmann::json object, const std::string& text) const {
    // Text mode bypasses the sink even when one is set.
    if (!json_) {
        Write(stdout, text);
        return;
    }
    object["type"] = NameOf(type);
    Line(object);
}

void Output::OrderedResult(const nlohmann::ordered_json& object, const std::string& text) const {
    if (!json_) {
        Write(stdout, text);
    } else if (sink_) {
        sink_(nlohmann::json(object));  // a sink takes the object, its keys in no order
    } else {
        // Going through Line would convert to nlohmann::json and sort the keys.
        Write(stdout, LineOf(object));
    }
}

int Output::Fail(int exitCode, const std::string& message, const std::string& hint) const {
    if (json_) {
        nlohmann::json object = {{"type", NameOf(LineType::Error)}, {"error", message}, {"exit", exitCode}};
        if (!hint.empty()) object["hint"] = hint;
        Line(object);
    } else {
        // Printable turns a line break inside the message into \x0A, so the failure stays one
        // line; the real line ends are added afterwards.
        Write(stderr, "kt47: " + Printable(message) + "\n" + (hint.empty() ? "" : "kt47: hint: " + Printable(hint) + "\n"));
    }
    return exitCode;
}

void Output::Note(const std::string& text) const {
    if (!json_) Write(stderr, "kt47: " + Printable(text) + "\n");
}

std::string Output::Painted(const std::string& text, Tone tone) const {
    if (!colour_) return text;
    const char* start = tone == Tone::Good ? "\x1b[32m" : tone == Tone::Bad ? "\x1b[31m" : "\x1b[33m";
    return start + text + "\x1b[0m";
}

std::string Printable(const std::string& text) {
    std::string printable;
    for (char c : text) {
        // Where char is signed, byte 0xE9 would be negative and print as FFFFFFE9; unsigned, it
        // gives \xE9.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            printable += c;
        } else {
            // Backslash, x, two digits and the terminating null.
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
