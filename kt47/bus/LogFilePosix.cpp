// The log's file on POSIX systems: open(2), an flock(2) lock on the open
// file, pwrite(2), ftruncate(2), fsync(2).
//
// The lock holds the file, not its name: a program that writes a new file
// and renames it over the log (as many editors save), or that moves or
// deletes the log, leaves this run writing to a file no other run sees,
// while a second run on the path finds a new file, unlocked. So every append
// first asks whether the path still names the file held (StillAtPath).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kt47/bus/LogFile.h"

namespace bus {

namespace {

std::string SystemError() { return std::strerror(errno); }

}  // namespace

LogFile::OpenResult LogFile::Open(const std::string& path) {
    Close();
    errorText.clear();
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
    path_ = path;
    return OpenResult::Ok;
}

void LogFile::Close() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with it
    fd_ = -1;
}

bool LogFile::IsOpen() const { return fd_ >= 0; }

bool LogFile::Read(char* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errorText = "cannot read the log " + path_ + ": " + SystemError();
            return false;
        }
        *got = static_cast<std::size_t>(n);
        return true;
    }
}

bool LogFile::Size(std::uint64_t* size) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        errorText = SystemError();
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool LogFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size, std::size_t* written) {
    *written = 0;
    while (*written < size) {
        const ssize_t n = ::pwrite(fd_, data + *written, size - *written, static_cast<off_t>(offset + *written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            errorText = n < 0 ? SystemError() : "no byte written";
            return false;
        }
        *written += static_cast<std::size_t>(n);
    }
    return true;
}

bool LogFile::Truncate(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
    errorText = SystemError();
    return false;
}

bool LogFile::Flush() {
    if (::fsync(fd_) == 0) return true;
    errorText = SystemError();
    return false;
}

bool LogFile::FlushFolder() {
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool flushed = ::fsync(dir) == 0;
    ::close(dir);
    return flushed;
}

bool LogFile::StillAtPath() {
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0) {
        errorText = "cannot check the log " + path_ + ": " + SystemError();
        return false;
    }
    const bool found = ::stat(path_.c_str(), &named) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) {
        errorText = "cannot check that " + path_ + " is still the log this run opened: " + SystemError();
        return false;
    }
    if (!found || named.st_dev != held.st_dev || named.st_ino != held.st_ino || held.st_nlink == 0) {
        errorText = "the log " + path_ +
                    " was replaced under this run (the name now stands for another file or none: it was saved over, "
                    "moved or deleted)";
        return false;
    }
    return true;
}

}  // namespace bus
