// The log's file on Windows: CreateFileA, a LockFileEx lock over the whole
// file, WriteFile at an offset, SetEndOfFile, FlushFileBuffers.
//
// What keeps the log from being replaced under a run is the sharing mode it
// is opened with: FILE_SHARE_READ | FILE_SHARE_WRITE, without
// FILE_SHARE_DELETE. While the run holds it, a rename over it (an editor's
// save by rename, MoveFileEx with MOVEFILE_REPLACE_EXISTING), a move of it
// and its deletion all fail with a sharing violation. StillAtPath checks
// anyway (the same file ID at the path, a link count above 0), for file
// systems that do not keep to the sharing mode.
#include <windows.h>

#include "kt47/bus/LogFile.h"

namespace bus {

namespace {

std::string SystemError() { return "Windows error " + std::to_string(GetLastError()); }

}  // namespace

LogFile::OpenResult LogFile::Open(const std::string& path) {
    Close();
    errorText.clear();
    readAt_ = 0;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errorText = "cannot open the log " + path + ": " + SystemError();
        return OpenResult::Failed;
    }
    handle_ = file;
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
    path_ = path;
    return OpenResult::Ok;
}

void LogFile::Close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));  // the lock goes with it
    handle_ = nullptr;
}

bool LogFile::IsOpen() const { return handle_ != nullptr; }

bool LogFile::Read(char* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(readAt_);
    at.OffsetHigh = static_cast<DWORD>(readAt_ >> 32);
    const DWORD ask = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), buffer, ask, &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return true;
        errorText = "cannot read the log " + path_ + ": " + SystemError();
        return false;
    }
    readAt_ += n;
    *got = n;
    return true;
}

bool LogFile::Size(std::uint64_t* size) {
    LARGE_INTEGER now;
    if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &now)) {
        errorText = SystemError();
        return false;
    }
    *size = static_cast<std::uint64_t>(now.QuadPart);
    return true;
}

bool LogFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size, std::size_t* written) {
    *written = 0;
    while (*written < size) {
        const std::uint64_t to = offset + *written;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(to);
        at.OffsetHigh = static_cast<DWORD>(to >> 32);
        const std::size_t left = size - *written;
        DWORD n = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data + *written,
                       left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left), &n, &at)) {
            errorText = SystemError();
            return false;
        }
        if (n == 0) {
            errorText = "no byte written";
            return false;
        }
        *written += n;
    }
    return true;
}

bool LogFile::Truncate(std::uint64_t size) {
    HANDLE file = static_cast<HANDLE>(handle_);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file)) return true;
    errorText = SystemError();
    return false;
}

bool LogFile::Flush() {
    if (FlushFileBuffers(static_cast<HANDLE>(handle_))) return true;
    errorText = SystemError();
    return false;
}

// NTFS makes a new file's name durable with the file's metadata.
bool LogFile::FlushFolder() { return true; }

bool LogFile::StillAtPath() {
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    if (!GetFileInformationByHandle(static_cast<HANDLE>(handle_), &held)) {
        errorText = "cannot check the log " + path_ + ": " + SystemError();
        return false;
    }
    // No access asked, and every sharing allowed: it opens beside the run's handle.
    HANDLE other = CreateFileA(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool found = other != INVALID_HANDLE_VALUE;
    if (!found) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            errorText = "cannot check that " + path_ + " is still the log this run opened: Windows error " +
                        std::to_string(error);
            return false;
        }
    } else {
        found = GetFileInformationByHandle(other, &named) != 0;
        CloseHandle(other);
    }
    if (!found || named.dwVolumeSerialNumber != held.dwVolumeSerialNumber ||
        named.nFileIndexHigh != held.nFileIndexHigh || named.nFileIndexLow != held.nFileIndexLow ||
        held.nNumberOfLinks == 0) {
        errorText = "the log " + path_ +
                    " was replaced under this run (the name now stands for another file or none: it was saved over, "
                    "moved or deleted)";
        return false;
    }
    return true;
}

}  // namespace bus
