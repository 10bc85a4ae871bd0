// The assignment log on Windows cannot be replaced while a run holds it: a
// copy renamed over it (an editor's save), a move of it and its deletion all
// fail, and the log keeps taking records. Once closed, the same rename goes
// through. Run in a folder of its own; exit 0 when all held, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "kt47/bus/AssignmentLog.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s (Windows error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
        ++failures;
    }
}

std::string Content(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bus::AssignmentRecord Rec(int newId, const char* result) {
    bus::AssignmentRecord record;
    record.time = "2026-01-01T00:00:00.000Z";
    record.serial = "S";
    record.oldId = 12;
    record.newId = newId;
    record.result = result;
    return record;
}

}  // namespace

int main() {
    const char* const path = "log-share.log";
    const char* const copy = "log-share.log.new";
    const char* const aside = "log-share.log.old";
    DeleteFileA(path);
    DeleteFileA(copy);
    DeleteFileA(aside);
    {
        bus::AssignmentLog log;
        Check(log.Open(path) == bus::AssignmentLog::OpenResult::Ok, "the log opens");
        Check(log.Append(Rec(20, "setting")), "the intent record is written");
        std::ofstream(copy, std::ios::binary) << Content(path);
        Check(!MoveFileExA(copy, path, MOVEFILE_REPLACE_EXISTING), "a copy renamed over the held log fails");
        Check(!MoveFileA(path, aside), "a move of the held log fails");
        Check(!DeleteFileA(path), "a delete of the held log fails");
        Check(log.Append(Rec(20, "given")), "the outcome record is written after all that");
        Check(Content(path) == bus::LineOf(Rec(20, "setting")) + bus::LineOf(Rec(20, "given")),
              "the log holds both records");
    }
    Check(MoveFileExA(copy, path, MOVEFILE_REPLACE_EXISTING) != 0, "the same rename goes through once it is closed");
    Check(Content(path) == bus::LineOf(Rec(20, "setting")), "the copy is the log now");
    DeleteFileA(path);
    std::printf("%s\n", failures == 0 ? "ok" : "failed");
    return failures == 0 ? 0 : 1;
}
