#include "kt47/bus/AssignmentLog.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

#ifndef _WIN32
std::string SystemError() { return std::strerror(errno); }
#else
std::string SystemError() { return "Windows error " + std::to_string(GetLastError()); }
#endif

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

void AssignmentLog::Close() {
#ifdef _WIN32
    if (file_ != nullptr) CloseHandle(static_cast<HANDLE>(file_));
    file_ = nullptr;
#else
    if (fd_ >= 0) ::close(fd_);  // the lock goes with it
    fd_ = -1;
#endif
}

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
    records_ = 0;
    for (IdState& state : states_) state = IdState::Free;
    std::string content;
#ifdef _WIN32
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errorText = "cannot open the log " + path + ": " + SystemError();
        return OpenResult::Failed;
    }
    file_ = file;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        errorText = "the log " + path + " is not a regular file";
        Close();
        return OpenResult::Failed;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        Close();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            errorText = "the log " + path + " is in use by another process";
            return OpenResult::Locked;
        }
        errorText = "cannot lock the log " + path + ": Windows error " + std::to_string(error);
        return OpenResult::Failed;
    }
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            errorText = "cannot read the log " + path + ": " + SystemError();
            Close();
            return OpenResult::Failed;
        }
        if (got == 0) break;
        content.append(buffer, got);
    }
#else
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        errorText = "cannot open the log " + path + ": " + SystemError();
        return OpenResult::Failed;
    }
    fd_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        errorText = "the log " + path + " is not a regular file";
        Close();
        return OpenResult::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        Close();
        if (error == EWOULDBLOCK) {
            errorText = "the log " + path + " is in use by another process";
            return OpenResult::Locked;
        }
        errorText = "cannot lock the log " + path + ": " + std::strerror(error);
        return OpenResult::Failed;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            errorText = "cannot read the log " + path + ": " + SystemError();
            Close();
            return OpenResult::Failed;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
#endif
    std::size_t start = 0;
    std::size_t lineNumber = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        ++lineNumber;
        AssignmentRecord record;
        if (!ParseRecord(content.substr(start, end - start), &record)) {
            errorText = "line " + std::to_string(lineNumber) + " of the log " + path + " is not a valid record";
            Close();
            return OpenResult::Corrupt;
        }
        Note(record);
    }
    size_ = start;
    tornBytes_ = content.size() - start;
    path_ = path;
    directorySynced_ = !content.empty();  // a log with bytes in it was there before
    return OpenResult::Ok;
}

bool AssignmentLog::Append(const AssignmentRecord& record) {
    errorText.clear();
    const std::string line = LineOf(record);
#ifdef _WIN32
    HANDLE file = static_cast<HANDLE>(file_);
    if (file == nullptr) {
        errorText = "the log is not open";
        return false;
    }
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size_);
    // Cuts off a torn last line, and whatever a failed append left.
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        errorText = "cannot cut the log back to its last whole record: " + SystemError();
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size()) {
        errorText = "writing the log failed: " + SystemError();
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
        return false;
    }
    if (!FlushFileBuffers(file)) {
        errorText = "flushing the log to disk failed: " + SystemError();
        return false;
    }
#else
    if (fd_ < 0) {
        errorText = "the log is not open";
        return false;
    }
    // Another writer (the lock keeps out only other runs) must not have a
    // complete line of its own overwritten: the log must be as it was read.
    struct stat now {};
    if (::fstat(fd_, &now) != 0 || static_cast<std::size_t>(now.st_size) != size_ + tornBytes_) {
        errorText = "the log changed under this run (its size is not what was read and written); nothing written";
        return false;
    }
    if (tornBytes_ > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        errorText = "cannot cut the torn last line off the log: " + SystemError();
        return false;
    }
    tornBytes_ = 0;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, static_cast<off_t>(size_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            errorText = "writing the log failed: " + (n < 0 ? SystemError() : std::string("no byte written"));
            // Not a record: what part of it reached the file goes again.
            if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) tornBytes_ = done;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_) != 0) {
        errorText = "flushing the log to disk failed: " + SystemError();
        // Whether it reached the disk is unknown; the line stands as written.
        size_ += line.size();
        Note(record);
        return false;
    }
    if (!directorySynced_) {
        // A log this run made: its directory entry must survive a power loss too.
        const std::size_t slash = path_.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        const int dir = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
        if (dir >= 0) {
            directorySynced_ = ::fsync(dir) == 0;
            ::close(dir);
        }
    }
#endif
    tornBytes_ = 0;
    size_ += line.size();
    Note(record);
    return true;
}

}  // namespace bus
