// The file under the assignment log, one implementation per platform
// (LogFilePosix.cpp, LogFileWindows.cpp): opened or created by its path,
// locked for as long as it is open, read from the start, written at an
// offset, cut back, flushed to disk, and asked whether its path still names
// it. The log's rules (what a record is, what is cut and when) are
// AssignmentLog's; this is only what the system offers for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bus {

class LogFile {
public:
    enum class OpenResult {
        Ok,
        Locked,  // another process holds it
        Failed,  // it could not be opened or locked, or is not a regular file (errorText)
    };

    LogFile() = default;
    ~LogFile() { Close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens path for reading and writing (creating it), a regular file only,
    // and locks it against every other process. errorText names path.
    OpenResult Open(const std::string& path);
    // Closes it; the lock goes with it.
    void Close();
    bool IsOpen() const;

    // Reads the next bytes from the start of the file on: up to size of them,
    // 0 at its end; false on an error (errorText).
    bool Read(char* buffer, std::size_t size, std::size_t* got);
    // Its size now, as the system has it.
    bool Size(std::uint64_t* size);
    // Writes size bytes at offset; *written: how many reached the file, also
    // when it failed (errorText: the system's reason alone).
    bool WriteAt(std::uint64_t offset, const char* data, std::size_t size, std::size_t* written);
    // Cuts it to size bytes (errorText: the system's reason alone).
    bool Truncate(std::uint64_t size);
    // Flushes its data to disk (errorText: the system's reason alone).
    bool Flush();
    // Flushes the folder that holds it, so that a file this run created
    // keeps its name after a power loss. Best effort: false if that failed.
    bool FlushFolder();
    // Whether its path still names this very file: not renamed over, moved
    // away or deleted since it was opened. False with errorText (which names
    // the path) when it does not, or when that cannot be told.
    bool StillAtPath();

    std::string errorText;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
    std::uint64_t readAt_ = 0;
#else
    int fd_ = -1;
#endif
    std::string path_;
};

}  // namespace bus
