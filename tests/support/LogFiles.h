// Files for the tests of the assignment log: a fresh path of the test's own,
// a file's bytes, a file written whole, and a record of the usual shape.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "kt47/bus/AssignmentLog.h"

namespace log_files {

// A path below the test's temporary folder, named for this process; nothing stands there.
inline std::string TempPath(const std::string& prefix, const std::string& name) {
    const std::string path = ::testing::TempDir() + prefix + std::to_string(getpid()) + "-" + name;
    std::remove(path.c_str());
    return path;
}

inline std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A record of module 12 given (or set to) newId.
inline bus::AssignmentRecord Rec(int newId, const char* result) {
    bus::AssignmentRecord record;
    record.time = "2026-01-01T00:00:00.000Z";
    record.serial = "S";
    record.oldId = 12;
    record.newId = newId;
    record.result = result;
    return record;
}

// The line of a record from the master with serial number A100.
inline std::string LineA100(int oldId, int newId, const char* result) {
    bus::AssignmentRecord record = Rec(newId, result);
    record.serial = "A100";
    record.oldId = oldId;
    return bus::LineOf(record);
}

}  // namespace log_files
