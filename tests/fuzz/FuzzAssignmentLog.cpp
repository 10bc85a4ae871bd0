// The assignment log's reader: one line read as a record, a record written
// and read back, and whole log files opened. Input: a mode byte, then
//
//   mode % 4 == 0: the rest is one line (without its line end) for ParseRecord
//   mode % 4 == 1: a record: channel, old ID, new ID (% 255), result (% 3:
//                  setting, given, failed), elapsed ms (four LE16, low
//                  first), a length byte and that many bytes of time, the
//                  rest the serial number (any bytes, as a device may report)
//   mode % 4 == 2: the rest is a log file, opened with AssignmentLog in a
//                  folder of the run's own; mode bit 2: a record is then
//                  appended and the log opened again
//   mode % 4 == 3: a record's line with edits: the number of edits (% 8),
//                  each a place (LE16, modulo the line's length and one), a
//                  kind (% 3: insert, replace, erase) and a byte; then the
//                  record as for mode 1. The line is read as in mode 0.
//
// A record is accepted exactly when its line is one that this program writes:
// an accepted line is the line that its record writes (LineOf), and every
// line that LineOf writes is accepted as the record it came from (its texts
// as they were, where they were UTF-8). A log opens exactly when each of its
// complete lines is accepted, counts them as records, takes a last line
// without its line end for a record when it is one (the line end goes out
// before the next record) and else leaves it as torn bytes, and says of every
// ID what its records
// say (given once any record gives it, held while its last intent record has
// no failed after it); it is locked against a second open while open, and
// an append cuts the torn bytes off before its line. No crash, leak or file
// descriptor left open, whatever the bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kt47/bus/AssignmentLog.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/Oracle.h"

namespace {

using bus::AssignmentLog;
using bus::AssignmentRecord;
using oracle::Require;

const char* const kResults[] = {"setting", "given", "failed"};

// Whether text is UTF-8 as JSON carries it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (n - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (s[i + k] & 0x3F);
        }
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// A line is one this program writes: accepted, and the line its record writes.
bool Written(const std::string& line) {
    AssignmentRecord record;
    return bus::ParseRecord(line, &record) && bus::LineOf(record) == line + "\n";
}

void OneLine(const std::string& line) {
    AssignmentRecord record;
    if (bus::ParseRecord(line, &record)) {
        Require(bus::LineOf(record) == line + "\n", "an accepted line is not the line its record writes");
    }
}

AssignmentRecord RecordFrom(FuzzInput& input) {
    AssignmentRecord record;
    record.channel = input.Byte();
    record.oldId = input.Byte();
    record.newId = input.Byte() % 255;
    record.result = kResults[input.Byte() % 3];
    record.elapsedMs = input.Le16();
    record.elapsedMs |= static_cast<std::uint64_t>(input.Le16()) << 16;
    record.elapsedMs |= static_cast<std::uint64_t>(input.Le16()) << 32;
    record.elapsedMs |= static_cast<std::uint64_t>(input.Le16()) << 48;
    const std::vector<std::uint8_t> time = input.Bytes(input.Byte());
    // A label on one record in two (a station's barcode), none on the others.
    const std::uint8_t labelled = input.Byte();
    const std::vector<std::uint8_t> label = input.Bytes(labelled % 2 == 1 ? labelled / 2 : 0);
    const std::vector<std::uint8_t> serial = input.Rest();
    record.time.assign(time.begin(), time.end());
    record.label.assign(label.begin(), label.end());
    record.serial.assign(serial.begin(), serial.end());
    return record;
}

void OneRecord(FuzzInput& input) {
    const AssignmentRecord record = RecordFrom(input);
    const std::string line = bus::LineOf(record);
    Require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
            "a record's line is not one line with its line end");
    AssignmentRecord read;
    Require(bus::ParseRecord(line.substr(0, line.size() - 1), &read), "a line this program writes is refused");
    Require(bus::LineOf(read) == line, "a record read back writes another line");
    Require(read.channel == record.channel && read.oldId == record.oldId && read.newId == record.newId &&
                read.result == record.result && read.elapsedMs == record.elapsedMs,
            "a record read back has other numbers or another result");
    if (IsUtf8(record.time)) Require(read.time == record.time, "a record read back has another time");
    if (IsUtf8(record.serial)) Require(read.serial == record.serial, "a record read back has another serial number");
    if (IsUtf8(record.label)) Require(read.label == record.label, "a record read back has another label");
}

// A line this program writes, a few bytes changed: where a reader that takes
// more than it writes shows.
void EditedLine(FuzzInput& input) {
    struct Edit {
        std::size_t at;
        int kind;
        char byte;
    };
    std::vector<Edit> edits(input.Byte() % 8);
    for (Edit& edit : edits) {
        edit.at = input.Le16();
        edit.kind = input.Byte() % 3;
        edit.byte = static_cast<char>(input.Byte());
    }
    std::string line = bus::LineOf(RecordFrom(input));
    line.pop_back();  // its line end
    for (const Edit& edit : edits) {
        const std::size_t at = edit.at % (line.size() + 1);
        if (edit.kind == 0) {
            line.insert(at, 1, edit.byte);
        } else if (at < line.size()) {
            if (edit.kind == 1) line[at] = edit.byte;
            else line.erase(at, 1);
        }
    }
    OneLine(line);
}

// A folder of the process's own, named by its process ID, on a memory file
// system where there is one (each append is flushed to disk); removed when
// the process ends, and, since a finding aborts it, the folders of processes
// that are gone are removed when the next one starts.
std::string folder;
void RemoveFolder(const std::string& path) {
    std::remove((path + "/line.log").c_str());
    rmdir(path.c_str());
}
const std::string& Folder() {
    if (folder.empty()) {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        const std::string parent = base != nullptr ? base : "/tmp";
        const std::string prefix = "kt47-fuzz-log-";
        if (DIR* dir = opendir(parent.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.compare(0, prefix.size(), prefix) != 0) continue;
                const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
                if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) RemoveFolder(parent + "/" + name);
            }
            closedir(dir);
        }
        folder = parent + "/" + prefix + std::to_string(getpid());
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) oracle::Fail("no folder for the log");
        std::atexit([] { RemoveFolder(folder); });
    }
    return folder;
}

std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The lowest free file descriptor: an open left behind moves it.
int LowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

void OneFile(const std::string& content, bool append) {
    const std::string path = Folder() + "/line.log";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const int freeBefore = LowestFreeDescriptor();

    // What the lines say, judged one by one.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(content.substr(start, end - start));
    }
    std::size_t whole = start;  // bytes of complete lines
    std::size_t firstBad = 0;   // 1-based, 0: none
    for (std::size_t i = 0; i < lines.size() && firstBad == 0; ++i) {
        if (!Written(lines[i])) firstBad = i + 1;
    }
    // A last line without its line end that is a whole record is one.
    const std::string tail = content.substr(whole);
    const bool unterminatedRecord = !tail.empty() && Written(tail);
    if (unterminatedRecord) {
        lines.push_back(tail);
        whole = content.size();
    }
    {
        AssignmentLog log;
        const AssignmentLog::OpenResult opened = log.Open(path);
        Require(opened == AssignmentLog::OpenResult::Ok || opened == AssignmentLog::OpenResult::Corrupt,
                "a log in a folder of its own neither opens nor is corrupt");
        if (firstBad != 0) {
            Require(opened == AssignmentLog::OpenResult::Corrupt, "a log with a line this program never writes opens");
            Require(log.errorText.find("line " + std::to_string(firstBad) + " ") != std::string::npos,
                    "a corrupt log's message does not name its first bad line");
        } else {
            Require(opened == AssignmentLog::OpenResult::Ok, "a log of lines this program writes does not open");
        }
        if (opened == AssignmentLog::OpenResult::Ok) {
            Require(log.RecordCount() == lines.size(), "the log counts another number of records than its lines");
            Require(log.TornBytes() == content.size() - whole, "the log's torn bytes are not its last line's");
            Require(log.LastLineEndMissing() == unterminatedRecord,
                    "the log does not know whether its last record lacks its line end");
            std::vector<AssignmentRecord> records(lines.size());
            for (std::size_t i = 0; i < lines.size(); ++i) bus::ParseRecord(lines[i], &records[i]);
            for (int id = 0; id < 256; ++id) {
                bool given = false, held = false;
                for (const AssignmentRecord& r : records) {
                    if (r.newId != id) continue;
                    given = given || r.result == "given";
                    if (r.result == "setting") held = true;
                    if (r.result == "failed") held = false;
                }
                const AssignmentLog::IdState expected = given  ? AssignmentLog::IdState::Given
                                                        : held ? AssignmentLog::IdState::Held
                                                               : AssignmentLog::IdState::Free;
                Require(log.StateOf(id) == expected, "the log says of an ID other than its records say");
            }
            AssignmentLog second;
            Require(second.Open(path) == AssignmentLog::OpenResult::Locked, "an open log is not locked");
            if (append) {
                AssignmentRecord record;
                record.time = "2026-12-18T17:51:14.977Z";
                record.serial = "A100";
                record.newId = 20;
                record.oldId = 12;
                record.result = "setting";
                Require(log.Append(record), "an append to an open log failed");
                Require(Contents(path) == content.substr(0, whole) + (unterminatedRecord ? "\n" : "") +
                                              bus::LineOf(record),
                        "an append did not cut the torn bytes off, or end the last record, before its line");
                Require(log.TornBytes() == 0 && log.RecordCount() == lines.size() + 1 &&
                            (log.StateOf(20) == AssignmentLog::IdState::Given ||
                             log.StateOf(20) == AssignmentLog::IdState::Held),
                        "an appended intent record does not count");
            }
        }
    }
    if (append && firstBad == 0) {
        AssignmentLog again;
        Require(again.Open(path) == AssignmentLog::OpenResult::Ok && again.RecordCount() == lines.size() + 1 &&
                    again.TornBytes() == 0,
                "a log opened again after an append is not the records it was left with");
    }
    Require(LowestFreeDescriptor() == freeBefore, "the log left a file descriptor open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t mode = input.Byte();
    if (mode % 4 == 1) {
        OneRecord(input);
    } else if (mode % 4 == 3) {
        EditedLine(input);
    } else {
        const std::vector<std::uint8_t> rest = input.Rest();
        const std::string bytes(rest.begin(), rest.end());
        if (mode % 4 == 0) {
            OneLine(bytes);
        } else {
            OneFile(bytes, (mode & 4) != 0);
        }
    }
    return 0;
}
