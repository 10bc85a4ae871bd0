// Reading a JSON text that must be one object whose keys each stand once:
// where a key is given twice, which value counts is decided silently by the
// parser, and another reader of the same text may decide otherwise. The
// assignment log's records and the web console's request bodies are read so.
// Header-only and not installed: it needs nlohmann/json, which the
// library's users do not.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kt47json {

// The object text holds; a discarded value when it is not one JSON object
// or when a key of the object stands twice (then *twice, when not null,
// names the first such key).
inline nlohmann::json ParseObjectEachKeyOnce(const std::string& text, std::string* twice = nullptr) {
    std::vector<std::string> keys;
    std::string repeated;
    const nlohmann::json::parser_callback_t once = [&](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            const std::string key = parsed.get<std::string>();
            for (const std::string& seen : keys) {
                if (seen == key && repeated.empty()) repeated = key;
            }
            keys.push_back(key);
        }
        return true;
    };
    nlohmann::json object = nlohmann::json::parse(text, once, false);
    if (twice != nullptr) *twice = repeated;
    if (!repeated.empty() || !object.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
    return object;
}

}  // namespace kt47json
