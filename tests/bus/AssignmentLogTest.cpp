// The assignment log's file between appends: a log replaced, moved or
// deleted under the open log stops the next append with nothing written, and
// a last record without its line end is kept as a record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "kt47/bus/AssignmentLog.h"
#include "tests/support/LogFiles.h"

namespace {

using State = bus::AssignmentLog::IdState;

using log_files::Content;
using log_files::Rec;
using log_files::Write;

std::string TempPath(const std::string& name) { return log_files::TempPath("kt47-log-", name); }

std::string Line(int newId, const char* result) { return bus::LineOf(Rec(newId, result)); }

TEST(AssignmentLogFile, ALogReplacedUnderTheRunStopsTheNextAppendWithNothingWritten) {
    struct Case {
        const char* name;
        // Done to the log's path between two appends; aside: a free name beside it.
        std::function<void(const std::string& path, const std::string& aside)> replace;
        bool pathHoldsCopy;  // the path names a copy of the log afterwards
    };
    const Case cases[] = {
        {"saved by rename, as editors do (a copy renamed over it)",
         [](const std::string& path, const std::string& aside) {
             Write(aside, Content(path));
             ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
         },
         true},
        {"moved away", [](const std::string& path,
                          const std::string& aside) { ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0); },
         false},
        {"deleted", [](const std::string& path, const std::string&) { ASSERT_EQ(std::remove(path.c_str()), 0); },
         false},
        {"deleted and made again, empty", [](const std::string& path,
                                             const std::string&) {
             ASSERT_EQ(std::remove(path.c_str()), 0);
             Write(path, "");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("replaced");
        const std::string aside = TempPath("aside");
        bus::AssignmentLog log;
        ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok) << log.errorText;
        ASSERT_TRUE(log.Append(Rec(20, "setting"))) << log.errorText;
        ASSERT_TRUE(log.Append(Rec(20, "given"))) << log.errorText;
        const std::string before = Content(path);
        c.replace(path, aside);
        const std::string atPath = Content(path);

        // Neither the intent nor an outcome goes anywhere, however often asked.
        for (const char* result : {"setting", "given"}) {
            EXPECT_FALSE(log.Append(Rec(21, result)));
            EXPECT_EQ(log.errorText, "the log " + path +
                                         " was replaced under this run (the name now stands for another file or none: "
                                         "it was saved over, moved or deleted); nothing written");
        }
        EXPECT_EQ(log.StateOf(21), State::Free);
        EXPECT_EQ(log.RecordCount(), 2u);
        EXPECT_EQ(Content(path), atPath);
        if (c.pathHoldsCopy) {
            EXPECT_EQ(atPath, before);
        }
        if (std::string(c.name) == "moved away") {
            EXPECT_EQ(Content(aside), before);  // the records as they were, and no more
        }

        // The lock was on the file replaced: a second log opens what the
        // path names now, and the first still refuses to write.
        bus::AssignmentLog second;
        ASSERT_EQ(second.Open(path), bus::AssignmentLog::OpenResult::Ok) << second.errorText;
        EXPECT_EQ(second.StateOf(20), c.pathHoldsCopy ? State::Given : State::Free);
        ASSERT_TRUE(second.Append(Rec(21, "setting"))) << second.errorText;
        EXPECT_FALSE(log.Append(Rec(21, "setting")));
        std::remove(path.c_str());
        std::remove(aside.c_str());
    }
}

TEST(AssignmentLogFile, ALogLeftInPlaceKeepsTakingRecords) {
    // Opened again by another name (a hard link), or its folder entry
    // rewritten in place, the path still names the file held.
    const std::string path = TempPath("in-place");
    const std::string link = TempPath("in-place-link");
    bus::AssignmentLog log;
    ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok);
    ASSERT_TRUE(log.Append(Rec(20, "setting")));
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(log.Append(Rec(20, "given"))) << log.errorText;
    ASSERT_EQ(std::remove(link.c_str()), 0);
    ASSERT_TRUE(log.Append(Rec(21, "setting"))) << log.errorText;
    EXPECT_EQ(Content(path), Line(20, "setting") + Line(20, "given") + Line(21, "setting"));
}

TEST(AssignmentLogFile, AWholeLastRecordWithoutItsLineEndIsARecord) {
    const std::string whole = Line(20, "given");
    const std::string lastGiven = whole.substr(0, whole.size() - 1);  // saved without the final newline
    const std::string intent = Line(21, "setting");
    const std::string lastIntent = intent.substr(0, intent.size() - 1);
    struct Case {
        const char* name;
        std::string content;
        std::size_t records;
        std::size_t torn;
        State id20, id21;
        std::string afterAppend;  // the file after one intent record for ID 22
    };
    const Case cases[] = {
        {"a given record", Line(19, "given") + lastGiven, 2, 0, State::Given, State::Free,
         Line(19, "given") + whole + Line(22, "setting")},
        {"the only line, an intent record", lastIntent, 1, 0, State::Free, State::Held, intent + Line(22, "setting")},
        {"one byte short of a record: torn", Line(19, "given") + whole.substr(0, whole.size() - 2), 1,
         whole.size() - 2, State::Free, State::Free, Line(19, "given") + Line(22, "setting")},
        {"a record and a blank after it: torn", whole + lastGiven + " ", 1, lastGiven.size() + 1, State::Given,
         State::Free, whole + Line(22, "setting")},
        {"a record spelt otherwise: torn", whole + "{\"channel\": 0" + lastGiven.substr(12), 1,
         lastGiven.size() + 1, State::Given, State::Free, whole + Line(22, "setting")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("unended");
        Write(path, c.content);
        {
            bus::AssignmentLog log;
            ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok) << log.errorText;
            EXPECT_EQ(log.RecordCount(), c.records);
            EXPECT_EQ(log.TornBytes(), c.torn);
            EXPECT_EQ(log.LastLineEndMissing(), c.torn == 0);
            EXPECT_EQ(log.StateOf(20), c.id20);
            EXPECT_EQ(log.StateOf(21), c.id21);
            EXPECT_EQ(Content(path), c.content);  // reading changes nothing
            ASSERT_TRUE(log.Append(Rec(22, "setting"))) << log.errorText;
            EXPECT_EQ(Content(path), c.afterAppend);
            EXPECT_FALSE(log.LastLineEndMissing());
            EXPECT_EQ(log.TornBytes(), 0u);
            ASSERT_TRUE(log.Append(Rec(22, "given")));
            EXPECT_EQ(Content(path), c.afterAppend + Line(22, "given"));
        }
        bus::AssignmentLog again;
        ASSERT_EQ(again.Open(path), bus::AssignmentLog::OpenResult::Ok) << again.errorText;
        EXPECT_EQ(again.RecordCount(), c.records + 2);
        EXPECT_EQ(again.TornBytes(), 0u);
        EXPECT_FALSE(again.LastLineEndMissing());
        EXPECT_EQ(again.StateOf(20), c.id20);
    }
}

TEST(AssignmentLogFile, ALineEndMissingStaysMissingWhenTheAppendFails) {
    // The log replaced: nothing is written, the line end included.
    const std::string path = TempPath("unended-replaced");
    const std::string aside = TempPath("unended-aside");
    const std::string whole = Line(20, "given");
    Write(path, whole.substr(0, whole.size() - 1));
    bus::AssignmentLog log;
    ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok);
    ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
    EXPECT_FALSE(log.Append(Rec(21, "setting")));
    EXPECT_TRUE(log.LastLineEndMissing());
    EXPECT_EQ(Content(aside), whole.substr(0, whole.size() - 1));
    // Back under its name, the next append adds the line end and its record.
    ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
    ASSERT_TRUE(log.Append(Rec(21, "setting"))) << log.errorText;
    EXPECT_EQ(Content(path), whole + Line(21, "setting"));
}

TEST(AssignmentLogFile, ALogReadAcrossManyReadsCountsEveryRecord) {
    // Lines that straddle the reader's 64 KiB reads, and a last record
    // without its line end after them.
    const std::string path = TempPath("long");
    std::string content;
    std::size_t lines = 0;
    for (; content.size() < 300000; lines += 2) {
        // An intent and its failure, for IDs 0 to 199 over and over.
        bus::AssignmentRecord record = Rec(static_cast<int>(lines / 2 % 200), "setting");
        record.serial = std::string(lines % 97, 'x');
        content += bus::LineOf(record);
        record.result = "failed";
        content += bus::LineOf(record);
    }
    content += Line(230, "given");
    content.pop_back();
    Write(path, content);
    {
        bus::AssignmentLog log;
        ASSERT_EQ(log.Open(path), bus::AssignmentLog::OpenResult::Ok) << log.errorText;
        EXPECT_EQ(log.RecordCount(), lines + 1);
        EXPECT_EQ(log.TornBytes(), 0u);
        EXPECT_TRUE(log.HeldIds().empty());
        EXPECT_EQ(log.StateOf(230), State::Given);
    }

    // A bad line far in is named by its number.
    const std::size_t at = content.find('\n', 200000) + 1;
    Write(path, content.substr(0, at) + "{}\n" + content.substr(at));
    bus::AssignmentLog bad;
    EXPECT_EQ(bad.Open(path), bus::AssignmentLog::OpenResult::Corrupt);
    const std::size_t badLine = static_cast<std::size_t>(std::count(content.begin(), content.begin() + at, '\n')) + 1;
    EXPECT_EQ(bad.errorText, "line " + std::to_string(badLine) + " of the log " + path + " is not a valid record");
}

}  // namespace
