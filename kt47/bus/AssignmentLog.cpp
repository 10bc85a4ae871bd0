#include "kt47/bus/AssignmentLog.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

namespace bus {

namespace {

const char* const kKeys[] = {"time", "serial", "channel", "old_id", "new_id", "result", "elapsed_ms"};

bool WholeNumber(const nlohmann::json& value, std::uint64_t max, std::uint64_t* out) {
    if (!value.is_number_unsigned() && !value.is_number_integer()) return false;
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) return false;
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > max) return false;
    *out = number;
    return true;
}

}  // namespace

std::string UtcNow() {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

std::string LineOf(const AssignmentRecord& record) {
    const nlohmann::json object = {{"time", record.time},     {"serial", record.serial},
                                   {"channel", record.channel}, {"old_id", record.oldId},
                                   {"new_id", record.newId},   {"result", record.result},
                                   {"elapsed_ms", record.elapsedMs}};
    // A serial number from the device need not be UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseRecord(const std::string& line, AssignmentRecord* record) {
    // A record is one line of JSON as this program writes it: no control
    // bytes (a NUL ends some parsers' reading early), no byte-order mark.
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) return false;
    // Each key once: a second one would decide silently which value counts.
    std::vector<std::string> keys;
    bool duplicate = false;
    const nlohmann::json::parser_callback_t once = [&](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            const std::string key = parsed.get<std::string>();
            for (const std::string& seen : keys) duplicate = duplicate || seen == key;
            keys.push_back(key);
        }
        return true;
    };
    const nlohmann::json object = nlohmann::json::parse(line, once, false);
    if (duplicate) return false;
    if (object.is_discarded() || !object.is_object() || object.size() != sizeof kKeys / sizeof kKeys[0]) return false;
    for (const char* key : kKeys) {
        if (!object.contains(key)) return false;
    }
    if (!object["time"].is_string() || !object["serial"].is_string() || !object["result"].is_string()) return false;
    std::uint64_t channel = 0, oldId = 0, newId = 0, elapsed = 0;
    if (!WholeNumber(object["channel"], 255, &channel) || !WholeNumber(object["old_id"], 255, &oldId) ||
        !WholeNumber(object["new_id"], 254, &newId) || !WholeNumber(object["elapsed_ms"], UINT64_MAX, &elapsed)) {
        return false;
    }
    const std::string result = object["result"].get<std::string>();
    if (result != "setting" && result != "given" && result != "failed") return false;
    AssignmentRecord read;
    read.time = object["time"].get<std::string>();
    read.serial = object["serial"].get<std::string>();
    read.channel = static_cast<int>(channel);
    read.oldId = static_cast<int>(oldId);
    read.newId = static_cast<int>(newId);
    read.result = result;
    read.elapsedMs = elapsed;
    // Byte for byte the line this program writes for it: no blank, no other
    // order of keys, no escape or number spelt another way.
    if (LineOf(read) != line + "\n") return false;
    *record = read;
    return true;
}

AssignmentLog::~AssignmentLog() { Close(); }

void AssignmentLog::Close() { file_.Close(); }

void AssignmentLog::Note(const AssignmentRecord& record) {
    IdState& state = states_[record.newId];
    ++records_;
    if (state == IdState::Given) return;
    if (record.result == "given") {
        state = IdState::Given;
    } else if (record.result == "setting") {
        state = IdState::Held;
    } else if (state == IdState::Held) {
        state = IdState::Free;  // the cycle that held it failed
    }
}

std::vector<int> AssignmentLog::HeldIds() const {
    std::vector<int> held;
    for (int id = 0; id < 256; ++id) {
        if (states_[id] == IdState::Held) held.push_back(id);
    }
    return held;
}

AssignmentLog::OpenResult AssignmentLog::Open(const std::string& path) {
    Close();
    errorText.clear();
    size_ = 0;
    tornBytes_ = 0;
    lineEndMissing_ = false;
    records_ = 0;
    for (IdState& state : states_) state = IdState::Free;
    switch (file_.Open(path)) {
        case LogFile::OpenResult::Ok: break;
        case LogFile::OpenResult::Locked: errorText = file_.errorText; return OpenResult::Locked;
        case LogFile::OpenResult::Failed: errorText = file_.errorText; return OpenResult::Failed;
    }
    // Read as a stream: only the line not yet ended is kept.
    std::string line;
    std::size_t lineNumber = 0;
    std::uint64_t read = 0;
    char buffer[65536];
    for (;;) {
        std::size_t got = 0;
        if (!file_.Read(buffer, sizeof buffer, &got)) {
            errorText = file_.errorText;
            Close();
            return OpenResult::Failed;
        }
        if (got == 0) break;
        read += got;
        const char* at = buffer;
        const char* const end = at + got;
        while (at < end) {
            const char* const lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (lineEnd == nullptr) {
                line.append(at, end);
                break;
            }
            line.append(at, lineEnd);
            at = lineEnd + 1;
            ++lineNumber;
            AssignmentRecord record;
            if (!ParseRecord(line, &record)) {
                errorText = "line " + std::to_string(lineNumber) + " of the log " + path + " is not a valid record";
                Close();
                return OpenResult::Corrupt;
            }
            Note(record);
            size_ += line.size() + 1;
            line.clear();
        }
    }
    if (!line.empty()) {
        // A whole record that lacks only its line end is a record; anything
        // else there was cut short.
        AssignmentRecord record;
        if (ParseRecord(line, &record)) {
            Note(record);
            size_ += line.size();
            lineEndMissing_ = true;
        } else {
            tornBytes_ = line.size();
        }
    }
    directorySynced_ = read > 0;  // a log with bytes in it was there before
    return OpenResult::Ok;
}

bool AssignmentLog::Append(const AssignmentRecord& record) {
    errorText.clear();
    if (!file_.IsOpen()) {
        errorText = "the log is not open";
        return false;
    }
    // Written where no other run would look, the record could not keep its
    // ID from being given again.
    if (!file_.StillAtPath()) {
        errorText = file_.errorText + "; nothing written";
        replaced_ = true;
        return false;
    }
    // Another writer (the lock keeps out only other runs) must not have a
    // complete line of its own overwritten: the log must be as it was read.
    std::uint64_t now = 0;
    if (!file_.Size(&now)) {
        errorText = "cannot read the size of the log: " + file_.errorText + "; nothing written";
        return false;
    }
    if (now != size_ + tornBytes_) {
        errorText = "the log changed under this run (its size is not what was read and written); nothing written";
        return false;
    }
    if (tornBytes_ > 0) {
        if (!file_.Truncate(size_)) {
            errorText = "cannot cut the torn last line off the log: " + file_.errorText;
            return false;
        }
        tornBytes_ = 0;
    }
    // A last record without its line end gets it in the same write.
    const std::string bytes = (lineEndMissing_ ? "\n" : "") + LineOf(record);
    std::size_t written = 0;
    if (!file_.WriteAt(size_, bytes.data(), bytes.size(), &written)) {
        errorText = "writing the log failed: " + file_.errorText;
        // Not a record: what part of it reached the file goes again.
        if (!file_.Truncate(size_)) tornBytes_ = written;
        return false;
    }
    if (!file_.Flush()) {
        errorText = "flushing the log to disk failed: " + file_.errorText;
        // Whether it reached the disk is unknown; the line stands as written.
        size_ += bytes.size();
        lineEndMissing_ = false;
        Note(record);
        return false;
    }
    // A log this run made: its folder's entry must survive a power loss too.
    if (!directorySynced_) directorySynced_ = file_.FlushFolder();
    size_ += bytes.size();
    lineEndMissing_ = false;
    Note(record);
    // Replaced while the record was written: it is in the file held, which
    // no other run reads.
    if (!file_.StillAtPath()) {
        errorText = file_.errorText + "; the record went to the file that was replaced, which no other run reads";
        replaced_ = true;
        return false;
    }
    return true;
}

}  // namespace bus
