// What kt47 prints: results as text or as one JSON object per line, and
// failures as one line ("kt47: ..." on standard error, or {"error", "exit"}
// on standard output with --json). Writing never kills the process: a closed
// or broken standard output loses the text, not the operation's exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "kt47/module/FrameDecoder.h"

namespace tool {

class Output {
public:
    // Takes each JSON line in place of standard output.
    using Sink = std::function<void(const nlohmann::json& line)>;

    explicit Output(bool json, Sink sink = {}) : json_(json), sink_(std::move(sink)) {}

    bool Json() const { return json_; }
    void SetJson(bool json) { json_ = json; }
    // One result: its JSON object, or its text (which carries its own line ends).
    void Result(const nlohmann::json& object, const std::string& text) const;
    // The same with the object's keys in the order given (a typed line whose
    // "type" comes first).
    void OrderedResult(const nlohmann::ordered_json& object, const std::string& text) const;
    // A failure from exit code 2 up: prints it and returns exitCode.
    int Fail(int exitCode, const std::string& message) const;
    // A note for the operator on standard error (text mode only).
    void Note(const std::string& text) const;

private:
    // One JSON line, to the sink or to standard output.
    void Line(const nlohmann::json& object) const;

    bool json_;
    Sink sink_;
};

// Whether the stream is a terminal (a live display goes there; a pipe or a
// file gets plain lines).
bool IsTerminal(std::FILE* stream);
// Whether standard output is a terminal that moves its cursor as escape
// sequences say (on Windows: a console, switched to do so).
bool StdoutTakesCursorMoves();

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
