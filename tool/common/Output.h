// What kt47 prints: results as text or as one JSON object per line, and
// failures as one line ("kt47: ..." on standard error, or a line of type
// "error" on standard output with --json), with a second line that says what
// to do where there is one. Writing never kills the process: a closed or
// broken standard output loses the text, not the operation's exit code.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "kt47/module/FrameDecoder.h"

namespace tool {

// What a JSON line is: its "type" key, the same name for the same shape of
// line whichever command prints it (docs/json.md has the keys of each).
enum class LineType {
    Result,   // what a command read: get-id, read-byte, params get, info
    Change,   // what a command changed or would change (set-id, write-byte, params set, reset); a change watch saw
    Check,    // the check command's answer; one check of doctor
    Device,   // one device of list
    Entry,    // one (channel, ID) of a scan that answered
    Summary,  // the totals that end a scan, an assign run, a watch or a health run
    Event,    // one step of an assign run: the log read, one module's cycle
    Row,      // one module of health --ids
    Error,    // a failure from exit 2 up; one failed exchange of health
};

struct LineTypeRow {
    LineType type;
    const char* name;
    const char* meaning;
};
// Every line type, in the order of LineType.
extern const LineTypeRow kLineTypes[];
extern const std::size_t kLineTypeCount;
const char* NameOf(LineType type);

// Whether to colour verdicts and results: on a terminal (auto), always or never.
enum class Colour { Auto, Always, Never };

class Output {
public:
    // Takes each JSON line in place of standard output.
    using Sink = std::function<void(const nlohmann::json& line)>;

    explicit Output(bool json, Colour colour = Colour::Never, Sink sink = {});
    // Each JSON line to sink, never coloured.
    Output(bool json, Sink sink) : Output(json, Colour::Never, std::move(sink)) {}

    bool Json() const { return json_; }
    void SetJson(bool json) { json_ = json; }
    // Colour as asked, where standard output takes it (never with JSON or a sink).
    void SetColour(Colour colour);
    // One result: its JSON object with its "type", or its text (which carries
    // its own line ends).
    void Result(LineType type, nlohmann::json object, const std::string& text) const;
    // The same with the object's keys in the order given, its "type" among
    // them (the lines of watch, health and doctor put it first).
    void OrderedResult(const nlohmann::ordered_json& object, const std::string& text) const;
    // A failure from exit code 2 up: prints it, and the hint (what to do) when
    // there is one, and returns exitCode.
    int Fail(int exitCode, const std::string& message, const std::string& hint = "") const;
    // A note for the operator on standard error (text mode only).
    void Note(const std::string& text) const;
    // text in the colour of a good (green), bad (red) or doubtful (yellow)
    // answer when standard output is coloured, else text as it is.
    enum class Tone { Good, Bad, Doubtful };
    std::string Painted(const std::string& text, Tone tone) const;

private:
    // One JSON line, to the sink or to standard output.
    void Line(const nlohmann::json& object) const;

    bool json_;
    bool colour_;
    Sink sink_;
};

// Whether the stream is a terminal (a live display goes there; a pipe or a
// file gets plain lines).
bool IsTerminal(std::FILE* stream);
// Whether standard output is a terminal that moves its cursor as escape
// sequences say (on Windows: a console, switched to do so).
bool StdoutTakesCursorMoves();
// Whether colour is wanted on a stream: always, never, or (auto) when the
// stream is a terminal and NO_COLOR is unset or empty.
bool ColourWanted(Colour colour, std::FILE* stream);

// Ignores SIGPIPE and SIGXFSZ where there are such, so that a closed pipe on
// standard output or error, or a file size limit, makes writes fail instead
// of ending the process.
void SurviveClosedOutput();


// Text from outside (a serial number, a device's description, a typed
// argument) made safe for one line of a terminal: control characters and
// bytes outside ASCII as \xNN.
std::string Printable(const std::string& text);

// Bytes as upper-case hex pairs separated by spaces: "08 01 00".
using decoder::Hex;

}  // namespace tool
