// kt47 scan as a process on the simulated bus: what it prints and its exit
// code, for the layouts and failures a user meets; a present module is never
// called absent for a failure that says nothing of it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::RunKt47;
using kt47_run::ToolRun;

// The summary's time varies from run to run: "..., 0.4 ms" becomes "..., T ms".
std::string WithoutTime(const std::string& text) {
    // The captured word, "exchange" or "exchanges", goes back through $1, and the count before it
    // is not part of the match. The number of exchanges therefore stays under test, and so does
    // its singular.
    return std::regex_replace(text, std::regex(R"((exchanges?), [0-9.]+ ms)"), "$1, T ms");
}

// Each case is a process and a bus of its own, so no fault or verdict carries over from one to the
// next. Outputs are compared whole, which makes the order of the lines part of what is tested.
TEST(Kt47Scan, PrintsWhatAnswersAndNeverHidesAModuleBehindAFailure) {
    struct Case {
        const char* name;
        // The bus description that goes into KT47_SIM. The faults listed in it decide which
        // exchanges go wrong.
        std::string bus;
        std::vector<std::string> args;
        int exitCode;
        // Expected stdout with the time already replaced by "T", since the real output is passed
        // through WithoutTime before it is compared.
        std::string out;
        // Expected stderr, compared as it is; a scan that ends with exit 0 must leave it empty.
        std::string err;
    };
    // The exchange counts show the repeats. One ID with two failed reads takes 3 exchanges, and a
    // third failure running ends the scan with exit 5. Eight IDs asked singly with two failed
    // writes take 8 + 2 = 10. The full scan's 9 is the fewest that 255 IDs can take at the --batch
    // limit of 31: 8 x 31 = 248, then 7 more. Where two replies are lost, 0/5 stands before 0/0:
    // verdicts are printed as they are reached, not sorted.
    const Case cases[] = {
        {"a bus of every verdict", "master=1;child=3;child=100;child=40;child=40;child=200,refuse", {"scan"}, 0,
         "  0/3   present\n  0/40  garbled\n  0/100 present\n  0/200 refused (status 0x3F)\n"
         "asked 255 IDs on 1 channel: 2 present, 1 garbled, 1 refused; 9 exchanges, T ms\n",
         ""},
        {"reads that fail twice", "master=1;child=3;fault=read-error@1;fault=read-error@2", {"scan", "--ids", "3"}, 0,
         "  0/3   present\nasked 1 ID on 1 channel: 1 present, 0 garbled, 0 refused; 3 exchanges, T ms\n", ""},
        {"writes that fail twice, one probe per ID", "master=1;child=3;child=5;fault=write-error@1;fault=write-error@2",
         {"scan", "--ids", "3-10", "--batch", "1"}, 0,
         "  0/3   present\n  0/5   present\nasked 8 IDs on 1 channel: 2 present, 0 garbled, 0 refused; 10 exchanges, "
         "T ms\n",
         ""},
        {"a driver that fails three times running", "master=1;child=3;fault=read-error@1;fault=read-error@2;"
         "fault=read-error@3", {"scan", "--ids", "3"}, 5, "",
         "kt47: scan: the link failed asking 0/3 (ParentModule transfer error! (Fail in FT_Read 4)); the verdicts "
         "above are what was seen before\n"},
        {"every reply cut short", "master=1;child=3;fault=cut:4", {"scan", "--ids", "2-4"}, 0,
         "  0/2   garbled\n  0/3   garbled\n  0/4   garbled\n"
         "asked 3 IDs on 1 channel: 0 present, 3 garbled, 0 refused; 5 exchanges, T ms\n",
         ""},
        {"one exchange", "master=1;child=3", {"scan", "--ids", "2-4"}, 0,
         "  0/3   present\nasked 3 IDs on 1 channel: 1 present, 0 garbled, 0 refused; 1 exchange, T ms\n", ""},
        {"an echo once", "master=1;child=3;fault=echo@1", {"scan", "--ids", "2-4"}, 0,
         "  0/3   present\nasked 3 IDs on 1 channel: 1 present, 0 garbled, 0 refused; 3 exchanges, T ms\n", ""},
        {"a driver failure once", "master=1;child=3;fault=read-error@1", {"scan", "--ids", "3"}, 0,
         "  0/3   present\nasked 1 ID on 1 channel: 1 present, 0 garbled, 0 refused; 2 exchanges, T ms\n", ""},
        {"the first reply lost, empty pieces after it", "master=1;child=0;child=5;fault=silent@1",
         {"scan", "--ids", "0-10", "--batch", "1"}, 0,
         "  0/0   present\n  0/5   present\n"
         "asked 11 IDs on 1 channel: 2 present, 0 garbled, 0 refused; 12 exchanges, T ms\n",
         ""},
        {"the first two replies lost: asked again once empty pieces came",
         "master=1;child=0;child=5;fault=silent@1;fault=silent@2", {"scan", "--ids", "0-10", "--batch", "1"}, 0,
         "  0/5   present\n  0/0   present\n"
         "asked 11 IDs on 1 channel: 2 present, 0 garbled, 0 refused; 14 exchanges, T ms\n",
         ""},
        {"the one ID asked, its reply lost", "master=1;child=3;fault=silent@1", {"scan", "--ids", "3"}, 0,
         "  0/3   present\nasked 1 ID on 1 channel: 1 present, 0 garbled, 0 refused; 2 exchanges, T ms\n", ""},
        {"the batched scan, five replies lost", "master=1;child=0;fault=silent@1;fault=silent@2;fault=silent@3;"
         "fault=silent@4;fault=silent@5", {"scan"}, 0,
         "  0/0   present\nasked 255 IDs on 1 channel: 1 present, 0 garbled, 0 refused; 18 exchanges, T ms\n", ""},
        {"a master silent for missing children", "master=1,missing:silent;child=3", {"scan", "--ids", "0-5"}, 0,
         "  0/3   present\nasked 6 IDs on 1 channel: 1 present, 0 garbled, 0 refused; 17 exchanges, T ms\n", ""},
        {"a master that never answers", "master=1;child=3;fault=silent", {"scan", "--ids", "3"}, 5, "",
         "kt47: scan: the master stopped answering (Read size missmatch: required 2  actual 0  Status 0); the "
         "verdicts above are what was seen before\n"
         "kt47: hint: the master does not answer: check its power and its USB cable; kt47 --master get-id asks the "
         "master's own ID\n"},
        // A line that gives every request back: every ID garbled, and one
        // diagnosis line that says why.
        {"an echoing line", "master=1;child=3;fault=echo", {"scan", "--ids", "2-4"}, 0,
         "  0/2   garbled\n  0/3   garbled\n  0/4   garbled\n"
         "diagnosis: 3 of the garbled answers were the request given back (an echo): the module bus loops what the "
         "master sends back to it; check its wiring (a loop-back plug, transmit and receive joined) before the "
         "modules\n"
         "asked 3 IDs on 1 channel: 0 present, 3 garbled, 0 refused; 5 exchanges, T ms\n",
         ""},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunKt47(c.bus, c.args);
        // The failure message carries stderr, since a wrong exit code is seldom clear without
        // kt47's own words.
        EXPECT_EQ(run.process.exitCode, c.exitCode) << c.name << "\n" << run.process.err;
        EXPECT_EQ(WithoutTime(run.process.out), c.out) << c.name;
        EXPECT_EQ(run.process.err, c.err) << c.name;
    }
}

// Refusal has to come from reading the arguments alone, so that a mistyped scan leaves the line as
// it was.
TEST(Kt47Scan, ABadListOrBatchSendsNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The lists are wrong in different ways: not a number ("3-x"), a range that runs backwards
    // ("10-3"), one past the top (256) and an empty last item ("0,"). The batch sizes 0 and 32 lie
    // just outside the limits 1 and 31. The last case has good values but an option that scan does
    // not take.
    const Case cases[] = {
        {{"scan", "--ids", "3-x"}, "kt47: --ids takes IDs from 0 to 255 like 7, 0-254 or 1,5,9-12, not '3-x'\n"},
        {{"scan", "--ids", "10-3"}, "kt47: --ids takes IDs from 0 to 255 like 7, 0-254 or 1,5,9-12, not '10-3'\n"},
        {{"scan", "--ids", "256"}, "kt47: --ids takes IDs from 0 to 255 like 7, 0-254 or 1,5,9-12, not '256'\n"},
        {{"scan", "--channels", "0,"},
         "kt47: --channels takes channels from 0 to 255 like 0, 0-3 or 1,5,9-12, not '0,'\n"},
        {{"scan", "--batch", "0"}, "kt47: --batch takes a number from 1 to 31, not '0'\n"},
        {{"scan", "--batch", "32"}, "kt47: --batch takes a number from 1 to 31, not '32'\n"},
        {{"scan", "--id", "3"},
         "kt47: scan asks every ID itself: it takes --channels and --ids, not --master, --id or --channel\n"},
    };
    for (const Case& c : cases) {
        // The bus has a module at 3 that would answer, so an empty stdout comes from the refusal
        // and not from an empty line.
        const ToolRun run = RunKt47("master=1;child=3", c.args);
        EXPECT_EQ(run.process.exitCode, 2) << c.err;
        EXPECT_EQ(run.process.err, c.err);
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.Count("FT_Write"), 0u) << c.err;
        // No FT_Open either: the arguments are judged before the master is opened.
        EXPECT_EQ(run.Count("FT_Open"), 0u) << c.err;
    }
}

}  // namespace
