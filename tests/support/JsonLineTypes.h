// The JSON lines of kt47 as docs/json.md documents them: for each "type",
// the keys every such line has and the keys it may have besides. Every run
// of kt47 with --json that the tests make is checked against this table
// (kt47_run::RunKt47), and the table against docs/json.md (DocsTest), so
// that a key printed but not documented, or documented but gone, fails.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace json_lines {

struct LineType {
    std::string type;
    std::set<std::string> always;    // besides "type"
    std::set<std::string> sometimes;
};

inline const std::vector<LineType>& Types() {
    static const std::vector<LineType> types = {
        {"result",
         {},
         {"channel", "id", "master", "ok", "status", "message", "value", "opaque", "duration_sec", "chosen_by",
          "index", "serial", "location", "master_id", "timeout_ms", "latency_ms", "latency_asked_ms",
          "latency_taken"}},
        {"change",
         {},
         {"channel", "id", "master", "ok", "message", "old_id", "new_id", "verified", "changed", "conflict",
          "dry_run", "frames", "value", "opaque", "duration_sec", "time", "from", "to"}},
        {"check", {}, {"channel", "id", "ok", "master", "message", "name", "detail", "hint"}},
        {"device", {"index", "serial", "description", "location", "busy", "probed", "master_id"}, {"held_by"}},
        {"entry", {"channel", "id", "verdict", "status"}, {"module_id"}},
        {"summary",
         {},
         {"asked", "present", "garbled", "refused", "echoed", "exchanges", "elapsed_ms", "diagnosis", "event",
          "given", "failed", "ids", "scans", "changes", "end", "sent", "answered", "errors", "latency_ms"}},
        {"event",
         {"event"},
         {"file", "records", "torn_bytes", "held", "channel", "old_id", "new_id", "elapsed_ms", "exchanges",
          "result", "skipped", "read_back", "message", "label", "exit"}},
        {"row", {"channel", "id", "sent", "answered", "loss_pct", "errors", "last", "avg", "best", "worst"}, {}},
        {"error", {}, {"error", "exit", "hint", "n", "kind", "ms"}},
    };
    return types;
}

// "" when line is a JSON object of a documented type with its keys, else what is wrong.
inline std::string Problem(const std::string& line) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) return "not a JSON object: " + line;
    if (!object.contains("type") || !object["type"].is_string()) return "no \"type\": " + line;
    for (const LineType& type : Types()) {
        if (type.type != object["type"].get<std::string>()) continue;
        for (const std::string& key : type.always) {
            if (!object.contains(key)) return "no \"" + key + "\" in a line of type " + type.type + ": " + line;
        }
        for (const auto& item : object.items()) {
            if (item.key() != "type" && type.always.count(item.key()) == 0 && type.sometimes.count(item.key()) == 0) {
                return "\"" + item.key() + "\" is no key of type " + type.type + ": " + line;
            }
        }
        return "";
    }
    return "undocumented type: " + line;
}

}  // namespace json_lines
