// The log of a production line's ID assignments: one JSON object per line,
// appended in one write each and made durable (fsync) before anything is
// announced. It is the truth about which IDs were given: an ID recorded as
// given, or held by an intent record ("setting") that no "failed" followed,
// is never given to another module.
//
// The file is locked for as long as the log is open, so that a second process
// on the same log is refused; before and after every append the log checks
// that its path still names the file it holds (an editor's save by rename, a
// move or a delete would leave this run writing where no other run looks),
// and the append fails if not. The file is read as a stream: what stays in
// memory is each ID's state and the counts, not the records.
//
// A last line without its line end that is one whole, valid record (an
// editor saved the log without its final newline) is a record: its line end
// is added before the first append. Any other last line without its line end
// (a crash or a power loss in the middle of an append) is not a record: it is
// reported, and cut off before the first append. Any other line that is not
// a valid record makes the log unusable. No complete line is ever rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kt47/bus/LogFile.h"

namespace bus {

struct AssignmentRecord {
    std::string time;    // UTC, ISO 8601 ("2026-12-18T17:40:01.250Z")
    std::string serial;  // the master's serial number
    int channel = 0;
    int oldId = 0;
    int newId = 0;
    std::string result;  // "setting", "given" or "failed"
    std::uint64_t elapsedMs = 0;
    // The module's label (a barcode read at the station), or "" for none:
    // the line then has no "label" key, as the lines of logs before it.
    std::string label;
};

// The record as its one line, line end included.
std::string LineOf(const AssignmentRecord& record);
// Reads one line (without its line end): true for a valid record.
bool ParseRecord(const std::string& line, AssignmentRecord* record);

class AssignmentLog {
public:
    enum class OpenResult {
        Ok,
        Locked,   // another process holds the log
        Corrupt,  // a complete line is not a valid record (errorText names it)
        Failed,   // the file could not be opened, locked or read
    };
    enum class IdState {
        Free,
        Held,   // an intent record without outcome stands for it
        Given,  // recorded as given
    };

    AssignmentLog() = default;
    ~AssignmentLog();
    AssignmentLog(const AssignmentLog&) = delete;
    AssignmentLog& operator=(const AssignmentLog&) = delete;

    // Opens path (creating it), locks it and reads every record.
    OpenResult Open(const std::string& path);
    // Appends one record in one write and flushes it to disk; before the first
    // append, cuts off a torn last line, or adds the line end that a whole
    // last record lacks. False when that failed (errorText), also when the
    // path no longer names the file this log holds (nothing is written then).
    bool Append(const AssignmentRecord& record);

    IdState StateOf(int id) const { return id >= 0 && id < 256 ? states_[id] : IdState::Free; }
    std::size_t RecordCount() const { return records_; }
    // Bytes of a last line cut short, not yet cut off (0: none).
    std::size_t TornBytes() const { return tornBytes_; }
    // The last record stands without its line end, not yet added.
    bool LastLineEndMissing() const { return lineEndMissing_; }
    // The IDs that intent records without outcome hold, lowest first.
    std::vector<int> HeldIds() const;
    // An append failed because the path no longer names the file held: what
    // this run wrote stands in the file that was replaced, not at the path.
    bool Replaced() const { return replaced_; }

    std::string errorText;

private:
    void Note(int newId, std::string_view result);
    // Notes one line (without its line end) that is a record: false if not.
    bool NoteLine(std::string_view line);
    void Close();

    LogFile file_;
    bool directorySynced_ = false;  // the file's name is on disk too
    std::uint64_t size_ = 0;  // bytes of whole records
    std::size_t tornBytes_ = 0;
    bool lineEndMissing_ = false;  // the last record, at the end of size_, lacks its line end
    bool replaced_ = false;
    std::size_t records_ = 0;
    IdState states_[256] = {};
};

}  // namespace bus
