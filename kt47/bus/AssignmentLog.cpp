#include "kt47/bus/AssignmentLog.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "kt47/json/EachKeyOnce.h"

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

// A line read where it lies, for the quick path: what a record says.
struct LineFacts {
    int channel = 0;
    int oldId = 0;
    int newId = 0;
    std::string_view result;  // one of kResults
    std::uint64_t elapsedMs = 0;
    std::string_view time;
    std::string_view serial;
    std::string_view label;  // empty: none
};

constexpr std::string_view kResults[] = {"setting", "given", "failed"};

// The bytes a text carries as they are (printable ASCII but for the quote
// and the backslash); the quick path's inner loop.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlain;

// A cursor through one line for the quick path.
class LineCursor {
public:
    explicit LineCursor(std::string_view line)
        : at_(reinterpret_cast<const unsigned char*>(line.data())), end_(at_ + line.size()) {}

    template <std::size_t N>
    bool Take(const char (&text)[N]) {
        constexpr std::size_t size = N - 1;
        if (static_cast<std::size_t>(end_ - at_) < size) return false;
        if constexpr (size >= 8 && size <= 16) {
            // Two words that overlap: the keys are 8 to 16 bytes long.
            if (Word(at_) != Word(text) || Word(at_ + size - 8) != Word(text + size - 8)) return false;
        } else if (std::memcmp(at_, text, size) != 0) {
            return false;
        }
        at_ += size;
        return true;
    }

    // A number as the log writes it: decimal, no sign, no leading zero.
    bool Number(std::uint64_t max, std::uint64_t* out) {
        const unsigned char* const start = at_;
        while (at_ < end_ && static_cast<unsigned char>(*at_ - '0') < 10) ++at_;
        const std::size_t digits = static_cast<std::size_t>(at_ - start);
        // Nineteen digits always fit in 64 bits; a twentieth may not.
        if (digits == 0 || digits > 20 || (digits > 1 && *start == '0')) return false;
        std::uint64_t number = 0;
        for (std::size_t i = 0; i + 1 < digits; ++i) number = number * 10 + (start[i] - '0');
        const std::uint64_t last = static_cast<std::uint64_t>(start[digits - 1] - '0');
        if (digits == 20 && number > (UINT64_MAX - last) / 10) return false;
        number = number * 10 + last;
        if (number > max) return false;
        *out = number;
        return true;
    }

    // One of the texts the log writes there, with its closing quote.
    template <std::size_t K>
    bool OneOf(const std::string_view (&texts)[K], std::string_view* out) {
        for (std::string_view text : texts) {
            if (static_cast<std::size_t>(end_ - at_) > text.size() && std::memcmp(at_, text.data(), text.size()) == 0 &&
                at_[text.size()] == '"') {
                at_ += text.size() + 1;
                *out = text;
                return true;
            }
        }
        return false;
    }

    // A text as the log writes it when nothing in it needs an escape:
    // printable bytes that are UTF-8 (no overlong form, no surrogate, nothing
    // past U+10FFFF), up to its closing quote, which is taken too.
    bool PlainText(std::string_view* out) {
        const unsigned char* const start = at_;
        for (;;) {
            if (!SkipPlainWords()) {
                while (at_ < end_ && kPlain.plain[*at_]) ++at_;
                if (at_ == end_) return false;
            }
            if (*at_ == '"') break;
            if (!Utf8Sequence()) return false;  // a control byte, an escape or not UTF-8
        }
        *out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
    }

    bool AtEnd() const { return at_ == end_; }

private:
    static std::uint64_t Word(const void* at) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
    }

    // Over plain bytes eight at a time, on a little-endian machine: true
    // when it stopped on the first byte that is not plain (a quote, a
    // backslash, a control byte or one past ASCII), false when fewer than
    // eight bytes are left to look at. The lowest byte that each test below
    // flags is exact (a borrow runs only upwards from a byte that is flagged).
    bool SkipPlainWords() {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
        while (end_ - at_ >= 8) {
            const std::uint64_t word = Word(at_);
            const std::uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
            const std::uint64_t stop = (word | ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                        ((backslash - kOnes) & ~backslash)) &
                                       kHighs;
            if (stop != 0) {
                at_ += __builtin_ctzll(stop) / 8;
                return true;
            }
            at_ += 8;
        }
#endif
        return false;
    }

    bool Utf8Sequence() {
        const unsigned char c = *at_;
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, code = c & 0x07u;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end_ - at_) <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((at_[k] & 0xC0) != 0x80) return false;
            code = code << 6 | (at_[k] & 0x3Fu);
        }
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at_ += extra + 1;
        return true;
    }

    const unsigned char* at_;
    const unsigned char* const end_;
};

// The quick path: true when the line is, byte for byte, the line LineOf
// writes for the facts read (its keys in that order, nothing between them).
// False says only that this path cannot tell (a text with an escape, say);
// the full reading then decides.
bool ReadWrittenLine(std::string_view line, LineFacts* facts) {
    LineCursor cursor(line);
    std::uint64_t channel = 0, elapsed = 0, newId = 0, oldId = 0;
    if (!cursor.Take("{\"channel\":") || !cursor.Number(255, &channel) || !cursor.Take(",\"elapsed_ms\":") ||
        !cursor.Number(UINT64_MAX, &elapsed)) {
        return false;
    }
    // The label, where there is one, stands between them in the keys' order.
    facts->label = {};
    if (cursor.Take(",\"label\":\"") && (!cursor.PlainText(&facts->label) || facts->label.empty())) return false;
    if (!cursor.Take(",\"new_id\":") || !cursor.Number(254, &newId) ||
        !cursor.Take(",\"old_id\":") || !cursor.Number(255, &oldId) || !cursor.Take(",\"result\":\"") ||
        !cursor.OneOf(kResults, &facts->result) || !cursor.Take(",\"serial\":\"") || !cursor.PlainText(&facts->serial) ||
        !cursor.Take(",\"time\":\"") || !cursor.PlainText(&facts->time) || !cursor.Take("}") || !cursor.AtEnd()) {
        return false;
    }
    facts->channel = static_cast<int>(channel);
    facts->oldId = static_cast<int>(oldId);
    facts->newId = static_cast<int>(newId);
    facts->elapsedMs = elapsed;
    return true;
}

// The full reading of a line as JSON, byte for byte the line LineOf writes.
bool ReadAnyLine(const std::string& line, AssignmentRecord* record);

}  // namespace

std::string LineOf(const AssignmentRecord& record) {
    nlohmann::json object = {{"time", record.time},     {"serial", record.serial},
                             {"channel", record.channel}, {"old_id", record.oldId},
                             {"new_id", record.newId},   {"result", record.result},
                             {"elapsed_ms", record.elapsedMs}};
    if (!record.label.empty()) object["label"] = record.label;
    // A serial number from the device need not be UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseRecord(const std::string& line, AssignmentRecord* record) {
    LineFacts facts;
    if (!ReadWrittenLine(line, &facts)) return ReadAnyLine(line, record);
    record->time.assign(facts.time);
    record->serial.assign(facts.serial);
    record->channel = facts.channel;
    record->oldId = facts.oldId;
    record->newId = facts.newId;
    record->result = facts.result;
    record->elapsedMs = facts.elapsedMs;
    record->label.assign(facts.label);
    return true;
}

namespace {

bool ReadAnyLine(const std::string& line, AssignmentRecord* record) {
    // A record is one line of JSON as this program writes it: no control
    // bytes (a NUL ends some parsers' reading early), no byte-order mark.
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) return false;
    const nlohmann::json object = kt47json::ParseObjectEachKeyOnce(line);
    if (object.is_discarded()) return false;
    // The label is the one key a record may lack.
    const bool labelled = object.contains("label");
    if (object.size() != sizeof kKeys / sizeof kKeys[0] + (labelled ? 1 : 0)) return false;
    if (labelled && !object["label"].is_string()) return false;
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
    if (labelled) read.label = object["label"].get<std::string>();
    // Byte for byte the line this program writes for it: no blank, no other
    // order of keys, no escape or number spelt another way.
    if (LineOf(read) != line + "\n") return false;
    *record = read;
    return true;
}

}  // namespace

AssignmentLog::~AssignmentLog() { Close(); }

void AssignmentLog::Close() { file_.Close(); }

void AssignmentLog::Note(int newId, std::string_view result) {
    IdState& state = states_[newId];
    ++records_;
    if (state == IdState::Given) return;
    if (result == "given") {
        state = IdState::Given;
    } else if (result == "setting") {
        state = IdState::Held;
    } else if (state == IdState::Held) {
        state = IdState::Free;  // the cycle that held it failed
    }
}

bool AssignmentLog::NoteLine(std::string_view line) {
    LineFacts facts;
    if (ReadWrittenLine(line, &facts)) {
        Note(facts.newId, facts.result);
        return true;
    }
    AssignmentRecord record;
    if (!ReadAnyLine(std::string(line), &record)) return false;
    Note(record.newId, record.result);
    return true;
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
    // Read as a stream: only a line that runs past the end of what was read
    // is kept; every other line is read where it lies.
    std::string line;
    std::size_t lineNumber = 0;
    std::uint64_t read = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::size_t got = 0;
        if (!file_.Read(buffer.data(), buffer.size(), &got)) {
            errorText = file_.errorText;
            Close();
            return OpenResult::Failed;
        }
        if (got == 0) break;
        read += got;
        const char* at = buffer.data();
        const char* const end = at + got;
        while (at < end) {
            const char* const lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (lineEnd == nullptr) {
                line.append(at, end);
                break;
            }
            std::string_view whole(at, static_cast<std::size_t>(lineEnd - at));
            if (!line.empty()) {
                line.append(at, lineEnd);
                whole = line;
            }
            at = lineEnd + 1;
            ++lineNumber;
            if (!NoteLine(whole)) {
                errorText = "line " + std::to_string(lineNumber) + " of the log " + path + " is not a valid record";
                Close();
                return OpenResult::Corrupt;
            }
            size_ += whole.size() + 1;
            line.clear();
        }
    }
    if (!line.empty()) {
        // A whole record that lacks only its line end is a record; anything
        // else there was cut short.
        if (NoteLine(line)) {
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
        Note(record.newId, record.result);
        return false;
    }
    // A log this run made: its folder's entry must survive a power loss too.
    if (!directorySynced_) directorySynced_ = file_.FlushFolder();
    size_ += bytes.size();
    lineEndMissing_ = false;
    Note(record.newId, record.result);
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
