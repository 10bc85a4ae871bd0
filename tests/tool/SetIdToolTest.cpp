// The built kt47-setid-sim, run as a process on the simulated bus: its console
// bytes, its exit code, and the frames it put on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/CallLog.h"
#include "tests/support/ProcessRunner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The expected output is compared byte for byte, so the mix of line ends matters: these two lines
// end in a bare "\n", while the ID and error lines that follow end in "\r\n".
const std::string kOpened = "Open KT47 OK\nOpen Child Module OK\n";
const std::string kPrompt = "Input New ID 0-254(Exit: 255):";

// One finished run seen from both sides: what the process returned, and the driver calls parsed
// back from its log in the order they were logged.
struct ToolRun {
    ProcessResult process;
    std::vector<sim::Call> calls;

    // Keeps the order of the calls, so in a full dialogue index 0 is Attach, 1 GetId, 2 SetId and
    // 3 the read-back. The tests index and count on that order.
    std::vector<Bytes> Writes() const {
        std::vector<Bytes> writes;
        for (const sim::Call& call : calls) {
            if (call.function == "FT_Write") writes.push_back(call.bytes);
        }
        return writes;
    }
    // The first logged argument of FT_Read is the number of bytes asked for. A logged read without
    // arguments makes at() throw, which fails the test.
    std::vector<std::uint32_t> ReadSizes() const {
        std::vector<std::uint32_t> sizes;
        for (const sim::Call& call : calls) {
            if (call.function == "FT_Read") sizes.push_back(call.args.at(0));
        }
        return sizes;
    }
    // FT_Close on device 0 must be the very last call logged, so any call after it gives false. An
    // empty log also gives false, which keeps back() off an empty vector.
    bool EndsClosed() const { return !calls.empty() && calls.back().function == "FT_Close" && calls.back().device == 0; }
};

// Feeds input to the program, with bus describing the simulated bus through KT47_SIM, then
// rebuilds the call list from the log file. An empty bus leaves the simulator its default, on
// which the tests here find a child with ID 12.
ToolRun RunTool(const std::string& input, const std::string& bus, const std::string& program = KT47_SETID_SIM) {
    static int counter = 0;
    // Test cases run in parallel processes: the PID keeps their logs apart.
    const std::string log = ::testing::TempDir() + "kt47-calls-" + std::to_string(getpid()) + "-" +
                            std::to_string(++counter) + ".log";
    // A leftover file of the same name would otherwise be taken for this run's calls if the
    // program logged nothing.
    std::remove(log.c_str());
    ToolRun run;
    // The log joins the description as one more ";" part: "child=12,keepid" becomes
    // "child=12,keepid;log=...". With an empty bus it stands alone, without a leading ";".
    const std::string description = bus.empty() ? "log=" + log : bus + ";log=" + log;
    run.process = RunProcess(program, input, {"KT47_SIM=" + description});
    std::istringstream lines(ReadWholeFile(log));
    for (std::string line; std::getline(lines, line);) {
        sim::Call call;
        // Lines that do not parse as a call are dropped without a failure, so the checks on calls
        // see only the parsed ones.
        if (sim::Call::FromLine(line, &call)) run.calls.push_back(call);
    }
    std::remove(log.c_str());
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_FALSE(run.process.timedOut);
    return run;
}

TEST(SetIdTool, GivesTheChildItsNewId) {
    const ToolRun run = RunTool("34\n", "");
    EXPECT_EQ(run.process.out, kOpened + "Current ID:12\r\n" + kPrompt + "Set new ID OK\r\nClose KT47 OK\n");
    // Exit code 1 goes with a dialogue that reaches "Close KT47 OK", even when the new ID did not
    // take; runs that end earlier give 0.
    EXPECT_EQ(run.process.exitCode, 1);
    // The fourth byte is the ID addressed: 0xFF for the first two frames, then 0x0C (12), then
    // 0x22 (34) once the child should have moved. The last byte is the sum of those from index 8
    // on: 0x04 + 0x22 = 0x26. The seventh byte matches the size of the second read of each reply:
    // 3, 3, 2, 3.
    EXPECT_EQ(run.Writes(), (std::vector<Bytes>{
                                {0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00},
                                {0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05},
                                {0x08, 0x01, 0x00, 0x0C, 0x03, 0x00, 0x02, 0x00, 0x04, 0x22, 0x26},
                                {0x08, 0x01, 0x00, 0x22, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05},
                            }));
    // Each reply read in two steps: its header with an empty piece and the
    // master's status, then the rest that the header promises.
    EXPECT_EQ(run.ReadSizes(), (std::vector<std::uint32_t>{5, 3, 5, 3, 5, 2, 5, 3}));
    EXPECT_TRUE(run.EndsClosed());
    EXPECT_EQ(run.process.err, "");
}

// True when the USB bus shows an FTDI device (vendor 0403) to this machine.
bool FtdiDeviceVisible() {
    for (int bus = 0; bus < 64; ++bus) {
        for (int port = 0; port < 64; ++port) {
            const std::string base = "/sys/bus/usb/devices/" + std::to_string(bus) + "-" + std::to_string(port);
            // A prefix test, since the sysfs attribute ends in a newline.
            if (ReadWholeFile(base + "/idVendor").rfind("0403", 0) == 0) return true;
        }
    }
    return false;
}

TEST(SetIdTool, TheDefaultBuildRunsOnItsOwnBackend) {
    // kt47-setid itself, linked with whatever KT47_D2XX chose.
    const std::string backend = KT47_SETID_BACKEND;
    if (backend == "sim") {
        const ToolRun run = RunTool("34\n", "", KT47_SETID);
        EXPECT_EQ(run.process.out, kOpened + "Current ID:12\r\n" + kPrompt + "Set new ID OK\r\nClose KT47 OK\n");
        EXPECT_EQ(run.process.exitCode, 1);
    } else if (backend == "libftdi") {
        // With a device attached the expected "No FT device found" would not hold, and the input
        // 34 could reach real hardware as a new ID.
        if (FtdiDeviceVisible()) GTEST_SKIP() << "an FTDI device is attached to this machine";
        const ProcessResult run = RunProcess(KT47_SETID, "34\n", {});
        EXPECT_EQ(run.out, "Open KT47 Error:No FT device found\r\n\n");
        EXPECT_EQ(run.exitCode, 0);
    } else {
        GTEST_SKIP() << "kt47-setid is linked with " << backend;
    }
}

TEST(SetIdTool, EndingsBeforeTheNumber) {
    struct Case {
        const char* name;
        std::string bus;
        std::string out;
        // True exactly where "Open KT47 OK" was printed: once the master is open, a failure must
        // still close it.
        bool closes;
    };
    const Case cases[] = {
        {"no master", "none", "Open KT47 Error:No FT device found\r\n\n", false},
        {"master does not open", "master=1,noopen;child=12", "Open KT47 Error:Target ID device not found\r\n\n", false},
        {"relay fails during Attach", "child=12;fault=silent@1",
         "Open KT47 OK\nOpen Child Module Error:Unable to open ID=255 module\r\n\n", true},
        {"no child answers", "master=1", "Open KT47 OK\nOpen Child Module Error:Unable to open ID=255 module\r\n\n",
         true},
        {"GetId piece runs past a short reply", "child=12;fault=cut:6@2",
         kOpened + "Error:Rx data size mismatch 3 0\r\n\n", true},
        {"GetId piece length lies", "child=12;fault=length:200@2", kOpened + "Error:Rx data size mismatch 3 0\r\n\n",
         true},
        {"GetId write fails", "child=12;fault=write-error@2", kOpened + "Error:ParentModule transfer error!\r\n\n", true},
    };
    // The number after "@" picks the exchange that goes wrong: 1 is Attach, 2 is GetId. All these
    // runs end before the prompt, so the "34" on standard input never matters.
    for (const Case& c : cases) {
        const ToolRun run = RunTool("34\n", c.bus);
        EXPECT_EQ(run.process.out, c.out) << c.name;
        EXPECT_EQ(run.process.exitCode, 0) << c.name;
        EXPECT_EQ(run.EndsClosed(), c.closes) << c.name;
    }
}

TEST(SetIdTool, LeavingOrRefusedInputSendsNoId) {
    struct Case {
        std::string input;
        std::string after;  // what follows the prompt
    };
    // Values from 255 up to 2147483647, the largest signed 32-bit number, leave without a message.
    // One more no longer fits and is refused, as are negatives, trailing characters and empty
    // input.
    const Case cases[] = {
        {"255\n", ""},
        {"300\n", ""},
        {"2147483647\n", ""},
        {"-2\n", "Not a valid ID\r\n"},
        {"-255\n", "Not a valid ID\r\n"},
        {"abc\n", "Not a valid ID\r\n"},
        {"34abc\n", "Not a valid ID\r\n"},
        {"2147483648\n", "Not a valid ID\r\n"},
        {"99999999999999999999999999999999999999\n", "Not a valid ID\r\n"},
        {"3\xC3\xA9\n", "Not a valid ID\r\n"},
        {"\xEF\xBB\xBF" "34\n", "Not a valid ID\r\n"},
        {"+\n", "Not a valid ID\r\n"},
        {"", "Not a valid ID\r\n"},
        {"\n\n", "Not a valid ID\r\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunTool(c.input, "");
        EXPECT_EQ(run.process.out, kOpened + "Current ID:12\r\n" + kPrompt + c.after) << c.input;
        EXPECT_EQ(run.process.exitCode, 0) << c.input;
        EXPECT_EQ(run.Writes().size(), 2u) << c.input << ": only Attach and GetId went out";
        EXPECT_TRUE(run.EndsClosed()) << c.input;
    }
}

TEST(SetIdTool, AcceptedSpellingsOfANumber) {
    struct Case {
        std::string input;
        std::uint8_t id;
    };
    // Leading zeros neither make the number octal (0254 is 254) nor overflow it, however many
    // there are. Surrounding white space, a sign on 34 or 0, and a missing final newline are
    // accepted too.
    const Case cases[] = {{"  +34  \n", 34}, {"\n 0\n", 0}, {"-0\n", 0}, {"0254\n", 254}, {"7", 7},
                          {"\t34\r\n", 34}, {"00000000000000000000000000000000000000034\n", 34}};
    for (const Case& c : cases) {
        const ToolRun run = RunTool(c.input, "");
        EXPECT_EQ(run.process.out, kOpened + "Current ID:12\r\n" + kPrompt + "Set new ID OK\r\nClose KT47 OK\n")
            << c.input;
        EXPECT_EQ(run.process.exitCode, 1);
        // Fatal on purpose: the next line indexes the third frame, which must exist.
        ASSERT_EQ(run.Writes().size(), 4u) << c.input;
        // Index 9 of the SetId frame carries the new ID, so "0254" must put 0xFE there.
        EXPECT_EQ(run.Writes()[2].at(9), c.id) << c.input;
    }
}

// SetId itself passes here; only the read-back reveals the old ID. The exit code stays 1 as on
// success, so the text alone tells the two apart.
TEST(SetIdTool, ChildThatKeepsItsIdIsReportedAsFailed) {
    const ToolRun run = RunTool("34\n", "child=12,keepid");
    EXPECT_EQ(run.process.out, kOpened + "Current ID:12\r\n" + kPrompt + "Set new ID Failed\r\nClose KT47 OK\n");
    EXPECT_EQ(run.process.exitCode, 1);
    EXPECT_EQ(run.Writes().back(), (Bytes{0x08, 0x01, 0x00, 0x22, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}));
}

TEST(SetIdTool, FailuresAfterTheNumberPrintTheChildsTextAlone) {
    struct Case {
        const char* name;
        std::string bus;
        std::string input;
        std::string after;  // what follows "Set new ID "
    };
    // Exchange 3 is SetId and 4 the read-back. A refusal by status has no text, so the output
    // stops right after "Set new ID ". Unlike failures before the prompt, these carry no "Error:"
    // prefix.
    const Case cases[] = {
        {"SetId refused by its status", "child=12;fault=checksum@3", "34\n", ""},
        {"SetId exchange silent", "child=12;fault=silent@3", "34\n", "ParentModule transfer error!\r\n"},
        {"read-back piece cut", "child=12;fault=cut:6@4", "34\n", "Rx data size mismatch 3 0\r\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunTool(c.input, c.bus);
        EXPECT_EQ(run.process.out, kOpened + "Current ID:12\r\n" + kPrompt + "Set new ID " + c.after) << c.name;
        EXPECT_EQ(run.process.exitCode, 0) << c.name;
        EXPECT_TRUE(run.EndsClosed()) << c.name;
    }
}

TEST(SetIdTool, APieceOfTwoBytesIsAFailureNotAnId) {
    // A module at ID 100 whose piece arrives as 64 64: the byte where the
    // status would stand is its ID, not a status.
    const Bytes getId{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    const Bytes attach{0x08, 0x01, 0x00, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        std::string bus;
        std::string out;
        std::vector<Bytes> writes;
    };
    // The mismatch text gives the expected size, then the received one: 3 and 2. On the first read
    // the run must stop after two frames, before any SetId; on the read-back all four have gone
    // out, SetId addressed to 0x64 (100).
    const Case cases[] = {
        {"read-back", "child=100,keepid;fault=length:2@4",
         kOpened + "Current ID:100\r\n" + kPrompt + "Set new ID Rx data size mismatch 3 2\r\n",
         {attach, getId, {0x08, 0x01, 0x00, 0x64, 0x03, 0x00, 0x02, 0x00, 0x04, 0x22, 0x26},
          {0x08, 0x01, 0x00, 0x22, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05}}},
        {"first read", "child=100,keepid;fault=length:2@2", kOpened + "Error:Rx data size mismatch 3 2\r\n\n",
         {attach, getId}},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunTool("34\n", c.bus);
        EXPECT_EQ(run.process.out, c.out) << c.name;
        EXPECT_EQ(run.process.exitCode, 0) << c.name;
        EXPECT_EQ(run.Writes(), c.writes) << c.name;
        EXPECT_TRUE(run.EndsClosed()) << c.name;
    }
}

}  // namespace
