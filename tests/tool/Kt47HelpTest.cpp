// kt47's help as a user asks for it, and what it says to a mistyped command:
// every form of asking gives the same text, exit 0, nothing opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tool/Kt47Run.h"
#include "tool/common/ExitCode.h"
#include "tool/kt47/Command.h"

namespace {

using kt47_run::RunKt47;
using kt47_run::ToolRun;

// The expectations here do not stop the test, so a form of asking that fails one still returns its
// run and the caller goes on to compare its text.
ToolRun Help(const std::vector<std::string>& args) {
    ToolRun run = RunKt47("", args);
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.process.err, "");
    // RunKt47 deletes any log of that name before it starts the process, so a log found afterwards
    // was made by this run, be it by a driver call or by a sleep.
    EXPECT_FALSE(run.logWritten) << "help touched the bus";
    return run;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Kt47Help, TheMainHelpShowsTheThreeJobsEveryCommandAndTheExitCodes) {
    const std::string help = Help({"--help"}).process.out;
    // Options ahead of the word must not change the text: `--id 3` opens no module and `--json`
    // still gives plain text. RunKt47 returns at the first help word, before its check of JSON
    // lines, so this plain text is not judged as JSON.
    for (const std::vector<std::string>& other :
         {std::vector<std::string>{"-h"}, {"help"}, {"--json", "help"}, {"--id", "3", "--help"}, {"help", "help"}}) {
        EXPECT_EQ(Help(other).process.out, help) << other[0];
    }
    // The line break and two spaces in front tie the match to the start of an indented line, so a
    // mention inside a sentence does not count.
    EXPECT_TRUE(Has(help, "Examples:\n  kt47 set-id 34 ")) << help;
    EXPECT_TRUE(Has(help, "\n  kt47 scan ")) << help;
    EXPECT_TRUE(Has(help, "\n  kt47 assign --ids 20-29 --log line.log ")) << help;
    // The names come from the tool's own table, so a command added there is looked for here with
    // no change to the test. The space after the name keeps a longer name from standing in for it.
    for (const tool::CommandRow& row : tool::Commands()) {
        EXPECT_TRUE(Has(help, "\n  " + std::string(row.name) + " ")) << row.name;
    }
    EXPECT_TRUE(Has(help, tool::ExitCodeTable()));
    EXPECT_TRUE(Has(help, "-V,--version"));
}

TEST(Kt47Help, EachCommandsHelpHasItsArgumentsOneExampleAndPointsToTheExitCodes) {
    // Three ways of asking must agree for each row: `help NAME`, `NAME --help`, and `-h` behind an
    // option that stands before the command.
    for (const tool::CommandRow& row : tool::Commands()) {
        SCOPED_TRACE(row.name);
        const std::string help = Help({"help", row.name}).process.out;
        EXPECT_EQ(Help({row.name, "--help"}).process.out, help);
        EXPECT_EQ(Help({"--channel", "1", row.name, "-h"}).process.out, help);
        // `rfind(text, 0)` can match at position 0 only, so a result of 0 means that the help
        // begins with this text: name, table help, blank line, usage.
        EXPECT_EQ(help.rfind(std::string("kt47 ") + row.name + ": " + row.help + "\n\nUsage: kt47 [OPTIONS] " + row.name,
                             0),
                  0u)
            << help;
        EXPECT_TRUE(Has(help, std::string("Example:\n  ") + row.example)) << help;
        EXPECT_TRUE(Has(help, "see kt47 --help or man kt47")) << help;
        // The exit codes stand once, in the main help; no parser's filler.
        EXPECT_FALSE(Has(help, "Exit codes:\n  0")) << help;
        EXPECT_FALSE(Has(help, "TEXT")) << help;
        EXPECT_FALSE(Has(help, "REQUIRED")) << help;
    }
    const std::string setId = Help({"help", "set-id"}).process.out;
    EXPECT_TRUE(Has(setId, "Usage: kt47 [OPTIONS] set-id NEW\n")) << setId;
    EXPECT_TRUE(Has(setId, "\n  NEW ")) << setId;
    for (const char* option : {"--id ID", "--channel C", "--force", "--dry-run", "--master"}) {
        // The text looked for starts a line and ends in a space, so an option counts when it has
        // its own row with its value's name, not when another row mentions it.
        EXPECT_TRUE(Has(setId, std::string("\n  ") + option + " ")) << option;
    }
    const std::string scan = Help({"help", "scan"}).process.out;
    for (const char* option : {"--channels LIST", "--ids RANGE", "--batch N"}) {
        EXPECT_TRUE(Has(scan, std::string("\n  ") + option + " ")) << option;
    }
    EXPECT_TRUE(Has(Help({"help", "list"}).process.out, "\n  --probe ")) << "list";
}

TEST(Kt47Help, AMistypedCommandGetsTheNearestOneAndNothingIsOpened) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The slips are a lost letter ("lst"), a doubled one ("sett-id"), a lost hyphen ("getid") and
    // swapped letters ("scna"). "frobnicate" and "x" resemble no command, so they get the pointer
    // to the main help instead of a guess.
    const Case cases[] = {
        {{"lst"}, "unknown command 'lst'; did you mean 'list'?"},
        {{"sett-id", "34"}, "unknown command 'sett-id'; did you mean 'set-id'?"},
        {{"--id", "3", "getid"}, "unknown command 'getid'; did you mean 'get-id'?"},
        {{"scna"}, "unknown command 'scna'; did you mean 'scan'?"},
        {{"asign", "--ids", "1"}, "unknown command 'asign'; did you mean 'assign'?"},
        {{"help", "lsit"}, "unknown command 'lsit'; did you mean 'list'?"},
        {{"frobnicate"}, "unknown command 'frobnicate' (see kt47 --help)"},
        {{"x"}, "unknown command 'x' (see kt47 --help)"},
        {{"help", "frobnicate"}, "unknown command 'frobnicate' (see kt47 --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ToolRun run = RunKt47("", c.args);
        EXPECT_EQ(run.process.exitCode, 2);
        EXPECT_EQ(run.process.out, "");
        // The whole of stderr is compared, so a second line, such as a usage text, would fail the
        // case.
        EXPECT_EQ(run.process.err, "kt47: " + c.message + "\n");
        EXPECT_FALSE(run.logWritten);
    }
}

TEST(Kt47Help, VersionByEitherName) {
    // Help also holds both version forms to exit 0, an empty stderr and an untouched bus.
    const ToolRun shortName = Help({"-V"});
    EXPECT_EQ(shortName.process.out, Help({"--version"}).process.out);
    EXPECT_EQ(shortName.process.out.rfind("kt47 ", 0), 0u) << shortName.process.out;
}

}  // namespace
