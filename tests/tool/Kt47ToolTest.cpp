// The built kt47-simulated, run as a process on the simulated bus: for each
// invocation its standard output as text and as JSON, its exit code and the
// frames it put on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kt47/module/Protocol.h"
#include "tests/tool/Kt47Run.h"

namespace {

using kt47_run::Bytes;
using kt47_run::ToolRun;
using kt47_run::RunKt47;
using Wire = std::vector<std::string>;

// Relay requests to the one attached child (ID 255) and to IDs 12 and 34.
const std::string kOpen255 = "08 01 00 FF 02 00 03 00 00 00";
// Read with the trace test near the end, the bytes are: 08 the relay command, 01 the number of
// records, 00 the channel, FF the address, then two lengths with the low byte first (02 00 for the
// request, 03 00 for the reply), then the request itself. Here that is 05 followed by its
// checksum, the sum of the request's bytes. The 3 reply bytes are the ID, a status and a checksum.
const std::string kGetId255 = "08 01 00 FF 02 00 03 00 05 05";
// OPEN precedes the other requests to the addressed module and goes out once per run. In the
// set-id cases the later questions at 34 and at the old ID follow with no OPEN of their own, so
// the expected wires hold just one such frame.
const std::string kOpen12 = "08 01 00 0C 02 00 03 00 00 00";
// This frame has two uses in the set-id cases. With --id 12 it reads the current ID before the
// change. After a read-back that matched, it asks whether the old ID has fallen silent.
const std::string kGetId12 = "08 01 00 0C 02 00 03 00 05 05";
// Sent on both sides of a SET_ID: before it to learn whether 34 is free, after it as the
// read-back. A wire that ends on the first of these, with no SET_ID behind it, shows that the tool
// refused or gave up in time.
const std::string kGetId34 = "08 01 00 22 02 00 03 00 05 05";
// The request is three bytes long (03 00): command 04, new ID 22 (34) and checksum 04 + 22 = 26.
// The address is 0C, the ID that was read from the module, even in runs that reached the module
// through 255.
const std::string kSetId12To34 = "08 01 00 0C 03 00 02 00 04 22 26";
// The reply length 0E is 14 bytes: 8 opaque bytes, a 4-byte duration, status and checksum. With
// the relay's 4 bytes in front and the master's status behind, that makes the 19 bytes which the
// failing read-back case below names as required.
const std::string kGetParams255 = "08 01 00 FF 02 00 0E 00 0A 0A";
// The master's own GET_ID, on the direct exchange.
const std::string kMasterGetId = "05";

// What to do, the line after a failure's message.
const std::string kHintPlugIn =
    "plug the master in and check its USB cable; kt47 list shows the devices the driver sees";
// Expected when the master did answer but said that nobody is at 255. A master that sends no byte
// at all gets kHintSilent instead, so these two tell a missing module from a dead link.
const std::string kHintNo255 =
    "no module answered at ID 255 on channel 0: none is attached, or several are (they answer over each other); attach one module, or address it by its ID with --id N (kt47 scan shows the IDs that answer)";
// Goes with module requests whose read brought 0 bytes. The info case fails on the same silence
// and expects no hint, so a case has to name this one explicitly.
const std::string kHintSilent =
    "the master does not answer: check its power and its USB cable; kt47 --master get-id asks the master's own ID";
// For a bad checksum at address 255 only. A damaged answer at a definite ID, such as 40 in the
// case of two modules at one ID, has a different text that speaks of a shared ID, and that case
// spells it out in place.
const std::string kHintDamaged255 =
    "the answer at ID 255 came back damaged: more than one module may be attached; attach one at a time, or address one by its ID with --id N (kt47 scan shows the IDs that answer)";
// Belongs to choices that match no attached device, whether by serial number, location, index or
// master ID. When nothing is attached at all, kHintPlugIn is expected instead, as a listing would
// not help there.
const std::string kHintList =
    "kt47 list shows the devices attached, with their serial number, location and index";

// Two masters with serial numbers and locations, a child behind each.
const std::string kTwoMasters =
    "master=1,serial:A100,location:0x21;child=12;master=2,serial:B200,location:0x22;child=40";

// The tables fill this by position, so the order of the fields is part of every case. hint stands
// last and has a default, which lets a case without one simply stop after its wire.
struct Case {
    const char* name;
    // Describes the bus afresh for each process. The JSON run therefore starts from the same
    // modules as the text run: after a set-id from 12 to 34 in the first, the second finds the
    // child at 12 again and must put the same frames on the wire.
    std::string bus;
    std::vector<std::string> args;  // --json is added for the JSON run
    // Decides what Check compares. With 0 or 1, text and json are the two standard outputs and
    // hint is not looked at; from 2 up, text is the bare message, both outputs are built from it,
    // and json is not looked at, so those cases leave it empty.
    int exitCode;
    // Exit 0 and 1: the text on standard output, and the JSON lines. From
    // exit 2 up: the one-line message, which the text run prints as
    // "kt47: MESSAGE" on standard error and the JSON run as
    // {"error": MESSAGE, "exit": CODE} on standard output.
    std::string text;
    std::string json;
    // The order counts as well as the content, since the whole vector is compared. An empty wire
    // in a failing case states that the tool gave up before it sent a byte.
    Wire wire;  // every FT_Write, the same in both runs
    // From exit 2 up: what to do, the line "kt47: hint: HINT" after the
    // message, or the "hint" key in JSON ("" for none).
    std::string hint = "";
};

// Builds the expected line through the same JSON library, which sorts an object's keys and escapes
// quotes, so the order of insertion here does not matter. For example ("x", 2) gives
// {"error":"x","exit":2,"type":"error"} and a line end. Without a hint the key is left out rather
// than set to an empty string.
std::string ErrorLine(const std::string& message, int exitCode, const std::string& hint = "") {
    nlohmann::json line{{"type", "error"}, {"error", message}, {"exit", exitCode}};
    if (!hint.empty()) line["hint"] = hint;
    return line.dump() + "\n";
}

// Gives the whole of standard error, not one line of it, so that anything extra the tool prints
// makes the comparison fail. With the message "m" and the hint "h" the result is two lines, "kt47:
// m" and "kt47: hint: h"; with no hint it is the first alone.
std::string ErrorText(const std::string& message, const std::string& hint = "") {
    return "kt47: " + message + "\n" + (hint.empty() ? "" : "kt47: hint: " + hint + "\n");
}

// Runs the case twice, once for each form of output, and holds both runs to one exit code and one
// wire, so that --json can change how a result is told but not what is done to the bus.
void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    const ToolRun text = RunKt47(c.bus, c.args);
    // --json goes in front of the case's own arguments, since it is an option of the tool and not
    // of the command that follows.
    std::vector<std::string> jsonArgs{"--json"};
    jsonArgs.insert(jsonArgs.end(), c.args.begin(), c.args.end());
    const ToolRun json = RunKt47(c.bus, jsonArgs);
    // A failed ASSERT returns from Check only. The caller's loop goes on, so one hanging case does
    // not hide the others, and the comparisons after it are not made on the output of a run that
    // was cut off.
    ASSERT_FALSE(text.process.timedOut);
    ASSERT_FALSE(json.process.timedOut);
    EXPECT_EQ(text.process.exitCode, c.exitCode);
    EXPECT_EQ(json.process.exitCode, c.exitCode);
    // Exit 1 is on the other side of this line: the tool got an answer and the answer was no,
    // which is a result and belongs on standard output. From 2 up there is no result, so in text
    // form standard output must stay empty.
    if (c.exitCode >= 2) {
        EXPECT_EQ(text.process.out, "");
        EXPECT_EQ(text.process.err, ErrorText(c.text, c.hint));
        EXPECT_EQ(json.process.out, ErrorLine(c.text, c.exitCode, c.hint));
    } else {
        EXPECT_EQ(text.process.out, c.text);
        EXPECT_EQ(text.process.err, "");
        EXPECT_EQ(json.process.out, c.json);
    }
    // Holds for every exit code: with --json even the failures go to standard output, so that a
    // reader of that stream alone misses nothing.
    EXPECT_EQ(json.process.err, "");
    EXPECT_EQ(text.Wire(), c.wire);
    EXPECT_EQ(json.Wire(), c.wire);
    // Whatever opened is closed again.
    std::size_t opened = 0, closed = 0;
    // Only opens that succeeded are counted, since a busy or refused device has nothing to close.
    // Comparing the totals also covers a run that opens several devices in turn, as --probe and
    // --master-id do.
    for (const sim::Call& call : text.calls) {
        opened += (call.function == "FT_Open" || call.function == "FT_OpenEx") && call.status == 0 ? 1 : 0;
        closed += call.function == "FT_Close" && call.status == 0 ? 1 : 0;
    }
    EXPECT_EQ(closed, opened);
}

// list shows the driver's listing and touches no device: not one open, not
// one byte written. --probe opens each free device and asks its master ID.
TEST(Kt47Tool, ListOpensNothingAndProbeAsksOnlyThoseThatOpen) {
    // The second master is busy, which a listing can show but a probe cannot get past. Its child
    // at 40 must leave no trace in any of the expected wires.
    const std::string bus =
        "master=1,serial:A100,description:KT47 bench,location:0x21;child=12;master=2,serial:B200,location:0x22,busy;"
        "child=40";
    const std::string busy = "busy: another program has the device open, or the kernel's serial driver (ftdi_sio) holds it\n";
    // "probed" in the JSON says that --probe was asked for, not that it worked: the busy device
    // has it true with master_id null. Locations appear in hexadecimal in the text and in decimal
    // in the JSON, so 0x00000021 and 33 are the same place. Masters described without a location
    // are listed from 0x10 upwards, which gives the 16 and 17 below.
    const Case cases[] = {
        {"two masters, one busy", bus, {"list"}, 0,
         "index  serial            location    busy  description\n"
         "    0  A100              0x00000021  no    KT47 bench\n"
         "    1  B200              0x00000022  yes   KT47 master\n" + busy,
         "{\"busy\":false,\"description\":\"KT47 bench\",\"index\":0,\"location\":33,\"master_id\":null,"
         "\"probed\":false,\"serial\":\"A100\",\"type\":\"device\"}\n"
         "{\"busy\":true,\"description\":\"KT47 master\",\"index\":1,\"location\":34,\"master_id\":null,"
         "\"probed\":false,\"serial\":\"B200\",\"type\":\"device\"}\n",
         {}},
        {"two masters, one busy, probed", bus, {"list", "--probe"}, 0,
         "index  serial            location    busy  master  description\n"
         "    0  A100              0x00000021  no    1       KT47 bench\n"
         "    1  B200              0x00000022  yes   -       KT47 master\n" + busy,
         "{\"busy\":false,\"description\":\"KT47 bench\",\"index\":0,\"location\":33,\"master_id\":1,"
         "\"probed\":true,\"serial\":\"A100\",\"type\":\"device\"}\n"
         "{\"busy\":true,\"description\":\"KT47 master\",\"index\":1,\"location\":34,\"master_id\":null,"
         "\"probed\":true,\"serial\":\"B200\",\"type\":\"device\"}\n",
         {kMasterGetId}},
        {"a blank serial and the default location", "", {"list", "--probe"}, 0,
         "index  serial            location    busy  master  description\n"
         "    0  (blank)           0x00000010  no    1       KT47 master\n",
         "{\"busy\":false,\"description\":\"KT47 master\",\"index\":0,\"location\":16,\"master_id\":1,"
         "\"probed\":true,\"serial\":\"\",\"type\":\"device\"}\n",
         {kMasterGetId}},
        {"a master that does not answer shows no ID", "child=12;fault=silent", {"list", "--probe"}, 0,
         "index  serial            location    busy  master  description\n"
         "    0  (blank)           0x00000010  no    -       KT47 master\n",
         "{\"busy\":false,\"description\":\"KT47 master\",\"index\":0,\"location\":16,\"master_id\":null,"
         "\"probed\":true,\"serial\":\"\",\"type\":\"device\"}\n",
         {kMasterGetId}},
        // Where the system names who holds a busy device, list names it.
        {"a busy device whose holder the system names", "master=1,serial:A100,heldby:4242 (minicom);master=2,"
         "serial:B200,busy", {"list"}, 0,
         "index  serial            location    busy  description\n"
         "    0  A100              0x00000010  yes   KT47 master\n"
         "    1  B200              0x00000011  yes   KT47 master\n"
         "busy: index 0 is held by process 4242 (minicom) on USB 0x00000010 (serial number \"A100\")\n" + busy,
         "{\"busy\":true,\"description\":\"KT47 master\",\"held_by\":\"process 4242 (minicom) on USB 0x00000010 "
         "(serial number \\\"A100\\\")\",\"index\":0,\"location\":16,\"master_id\":null,\"probed\":false,\"serial\":"
         "\"A100\",\"type\":\"device\"}\n"
         "{\"busy\":true,\"description\":\"KT47 master\",\"index\":1,\"location\":17,\"master_id\":null,"
         "\"probed\":false,\"serial\":\"B200\",\"type\":\"device\"}\n",
         {}},
        // An empty list is an answer, not a failure: no JSON line at all.
        {"no device", "none", {"list"}, 0, "no FTDI device attached\n", "", {}},
        {"no device within --wait", "none", {"--wait", "2", "list"}, 0, "no FTDI device attached\n", "", {}},
    };
    for (const Case& c : cases) Check(c);

    // The bus's call log: the listing's own calls, nothing that opens a
    // device or moves a byte.
    for (const char* json : {"", "--json"}) {
        std::vector<std::string> args{"list"};
        // The empty string stands for the text run and must not be passed on, because an empty
        // argument is still an argument to the tool.
        if (json[0] != '\0') args.insert(args.begin(), json);
        const ToolRun listed = RunKt47(bus, args);
        // Without this an empty log would let the loop below pass with nothing checked.
        ASSERT_FALSE(listed.DriverCalls().empty());
        for (const sim::Call& call : listed.DriverCalls()) {
            // The check is a list of what is allowed, not of what is forbidden. A new driver call
            // in the listing fails here until someone has decided that it leaves the device alone.
            EXPECT_TRUE(call.function == "FT_CreateDeviceInfoList" || call.function == "FT_GetDeviceInfoDetail")
                << call.function;
        }
    }
    // A probe that finds no master gives up after a short wait, not the 2 s
    // of an operation, unless --timeout says otherwise.
    const ToolRun silent = RunKt47("child=12;fault=silent", {"list", "--probe"});
    // The same silent master with a timeout given by the user, to show that the short wait of a
    // probe is a default and not a limit.
    const ToolRun patient = RunKt47("child=12;fault=silent", {"--timeout", "1500", "list", "--probe"});
    // Takes the first FT_SetTimeouts of a run and returns its first argument, the read timeout in
    // ms. A run that never set one gives -1, which matches neither expected value, so the failure
    // is reported as such and not as a crash.
    const auto readTimeout = [](const ToolRun& run) {
        for (const sim::Call& call : run.DriverCalls()) {
            if (call.function == "FT_SetTimeouts" && !call.args.empty()) return static_cast<long long>(call.args[0]);
        }
        return -1ll;
    };
    EXPECT_EQ(readTimeout(silent), 250);
    EXPECT_EQ(readTimeout(patient), 1500);

    // --wait polls the listing until the time is up, on the bus's virtual clock.
    const ToolRun waited = RunKt47("none", {"--wait", "2", "list"});
    // The time slept and the number of listings are two separate promises: the wait must use up
    // exactly the 2 s given, and it must keep looking meanwhile. A change of the polling step
    // would leave the first number alone and move the second. No real time is spent, as the
    // sleeping is counted on the virtual clock.
    EXPECT_EQ(waited.SleptMs(), 2000u);
    EXPECT_EQ(waited.Count("FT_CreateDeviceInfoList"), 9u);
    // Without --wait the first listing is final, even when it is empty.
    EXPECT_EQ(RunKt47("none", {"list"}).SleptMs(), 0u);
}

// The wires below are the reference for each command's sequence. set-id is the longest: OPEN at
// 255, the current ID (12), the question at 34, SET_ID to 12, the read-back at 34, and the
// question at 12. Swapping any two of them would weaken the check: asking at 34 after the change,
// for instance, could no longer tell an old tenant from the renamed module.
TEST(Kt47Tool, EachCommandOnItsMainPath) {
    // The duration travels as a 4-byte float with its low byte first: 2.5 is 0x40200000, hence 00
    // 00 20 40 at the end of the params frame. The checksum adds up the command and all 12 data
    // bytes: 09 + 24 (the sum of 01 to 08) + 20 + 40 = 8D in hexadecimal. Requests to the master
    // itself carry neither the relay header nor a checksum, so its set-id is just 04 05.
    const Case cases[] = {
        {"get-id", "", {"get-id"}, 0, "12\n", "{\"channel\":0,\"id\":12,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
        {"get-id at an ID", "child=12;child=34", {"--id", "34", "get-id"}, 0, "34\n", "{\"channel\":0,\"id\":34,\"type\":\"result\"}\n",
         {"08 01 00 22 02 00 03 00 00 00", kGetId34}},
        {"get-id on a channel", "child=7,channel:3", {"--channel", "3", "--id", "7", "get-id"}, 0, "7\n",
         "{\"channel\":3,\"id\":7,\"type\":\"result\"}\n", {"08 01 03 07 02 00 03 00 00 00", "08 01 03 07 02 00 03 00 05 05"}},
        {"get-id of the master", "master=9", {"--master", "get-id"}, 0, "9\n",
         "{\"channel\":null,\"id\":9,\"master\":true,\"type\":\"result\"}\n", {kMasterGetId}},
        {"info", kTwoMasters, {"info"}, 0,
         "chosen by:  first\nindex:      0\nserial:     A100\nlocation:   0x00000021\nmaster ID:  1\n"
         "timeouts:   2000 ms\nlatency:    2 ms\n",
         "{\"chosen_by\":\"first\",\"index\":0,\"latency_asked_ms\":2,\"latency_ms\":2,"
         "\"latency_taken\":true,\"location\":33,\"master_id\":1,\"serial\":\"A100\","
         "\"timeout_ms\":2000,\"type\":\"result\"}\n",
         {kMasterGetId}},
        {"info with link options", "", {"--timeout", "500", "--latency", "16", "info"}, 0,
         "chosen by:  first\nindex:      0\nserial:     (blank)\nlocation:   0x00000010\nmaster ID:  1\n"
         "timeouts:   500 ms\nlatency:    16 ms\n",
         "{\"chosen_by\":\"first\",\"index\":0,\"latency_asked_ms\":16,\"latency_ms\":16,"
         "\"latency_taken\":true,\"location\":16,\"master_id\":1,\"serial\":\"\","
         "\"timeout_ms\":500,\"type\":\"result\"}\n",
         {kMasterGetId}},
        {"check", "", {"check"}, 0, "check: ok\n", "{\"channel\":0,\"id\":255,\"ok\":true,\"type\":\"check\"}\n",
         {kOpen255, "08 01 00 FF 02 00 03 00 03 03"}},
        {"check of the master", "", {"--master", "check"}, 0, "check: ok\n",
         "{\"channel\":null,\"id\":null,\"master\":true,\"ok\":true,\"type\":\"check\"}\n", {"03"}},
        {"reset", "", {"reset"}, 0, "reset: ok\n", "{\"channel\":0,\"id\":255,\"ok\":true,\"type\":\"change\"}\n",
         {kOpen255, "08 01 00 FF 02 00 02 00 02 02"}},
        {"read-byte", "", {"read-byte"}, 0, "0\n", "{\"type\":\"result\",\"value\":0}\n", {kOpen255, "08 01 00 FF 02 00 03 00 06 06"}},
        {"write-byte in hex", "", {"write-byte", "0xA5"}, 0, "write-byte: wrote 165\n",
         "{\"ok\":true,\"type\":\"change\",\"value\":165}\n", {kOpen255, "08 01 00 FF 03 00 02 00 07 A5 AC"}},
        {"write-byte to the master", "", {"--master", "write-byte", "7"}, 0, "write-byte: wrote 7\n",
         "{\"ok\":true,\"type\":\"change\",\"value\":7}\n", {"07 07"}},
        {"params get", "", {"params", "get"}, 0, "opaque:   0000000000000000\nduration: 0 s\n",
         "{\"duration_sec\":0.0,\"opaque\":\"0000000000000000\",\"type\":\"result\"}\n", {kOpen255, kGetParams255}},
        {"params set, both", "", {"params", "set", "--duration", "2.5", "--opaque", "0102030405060708"}, 0,
         "opaque:   0102030405060708\nduration: 2.5 s\nverified\n",
         "{\"duration_sec\":2.5,\"opaque\":\"0102030405060708\",\"type\":\"change\",\"verified\":true}\n",
         {kOpen255, kGetParams255, "08 01 00 FF 0E 00 02 00 09 01 02 03 04 05 06 07 08 00 00 20 40 8D",
          kGetParams255}},
        {"set-id", "", {"set-id", "34"}, 0, "set-id: 12 -> 34, read back at 34\n",
         "{\"channel\":0,\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":true}\n",
         {kOpen255, kGetId255, kGetId34, kSetId12To34, kGetId34, kGetId12}},
        {"set-id of the master", "master=1", {"--master", "set-id", "5"}, 0, "set-id: 1 -> 5, read back at 5\n",
         "{\"channel\":null,\"master\":true,\"new_id\":5,\"old_id\":1,\"type\":\"change\","
         "\"verified\":true}\n", {"05", "04 05", "05"}},
    };
    for (const Case& c : cases) Check(c);
}

// The master has no frame for this: its reset is a driver call, so the wire says nothing and the
// test has to read the call log instead.
TEST(Kt47Tool, ResetOfTheMasterIsAPortResetWithTheTimeoutsRestored) {
    for (bool json : {false, true}) {
        const ToolRun run = RunKt47("", json ? std::vector<std::string>{"--json", "--master", "reset"}
                                         : std::vector<std::string>{"--master", "reset"});
        EXPECT_EQ(run.process.exitCode, 0);
        EXPECT_EQ(run.process.out, json ? "{\"channel\":null,\"id\":null,\"master\":true,\"ok\":true,\"type\":\"change\"}\n"
                                        : "reset: ok\n");
        // An empty wire rules out that the reset command for modules (02) was sent to the master.
        EXPECT_TRUE(run.Wire().empty());
        std::vector<std::string> after;
        // Becomes true at the first FT_ResetPort and stays so. What came before, the listing and
        // the set-up, is left out of the comparison and may change without touching this test.
        bool reset = false;
        for (const sim::Call& call : run.DriverCalls()) {
            reset = reset || call.function == "FT_ResetPort";
            if (!reset) continue;
            // Only the first argument is kept, which for FT_SetTimeouts is the read timeout. Calls
            // without arguments appear by name alone, giving entries such as "FT_SetTimeouts 2000"
            // and "FT_Close".
            after.push_back(call.function + (call.args.empty() ? "" : " " + std::to_string(call.args[0])));
        }
        // The timeouts must be set again between the reset and the close. The sequence is compared
        // to its end, so a call added after the reset has to be added here as well.
        EXPECT_EQ(after, (std::vector<std::string>{"FT_ResetPort", "FT_SetTimeouts 2000", "FT_Close"}));
    }
    // A driver call that fails counts as a failure of the link, exit 5, and not as a refusal by
    // the master, which would be exit 1.
    const ToolRun failing = RunKt47("child=12;fault=reset-error", {"--master", "reset"});
    EXPECT_EQ(failing.process.exitCode, 5);
    EXPECT_EQ(failing.process.err, "kt47: reset on the master failed: FT_ResetPort failed\n");
}

// The exit codes separate what is known after the attempt: 6 when the new ID was taken and nothing
// was sent, 1 when the read-back shows that the change did not happen, 5 when an answer was
// damaged or missing and the state cannot be told. A lost answer to SET_ID itself is none of
// these, as long as the read-back settles the matter.
TEST(Kt47Tool, SetIdRefusesTakenIdsAndBelievesOnlyTheReadBack) {
    // In faults such as cut:6@3 the number after @ counts exchanges, so 3 is the question at 34
    // and 4 the SET_ID. The call- faults count driver calls instead, which is why their numbers
    // are larger. A reply cut to 6 of its 8 bytes keeps the 4 header bytes and 2 of the 3
    // promised. Any bytes at all end the free check at once with exit 5; only full silence makes
    // the tool ask 34 again and then ask the master for its own ID.
    const Case cases[] = {
        {"an ID that answers already", "child=12;child=34", {"--id", "12", "set-id", "34"}, 6,
         "set-id: ID 34 is taken on channel 0 (a module answers there with ID 34); nothing was sent. Give another "
         "ID, or --force to share it",
         "", {kOpen12, kGetId12, kGetId34}},
        {"forced onto a taken ID", "child=12;child=34", {"--id", "12", "--force", "set-id", "34"}, 1,
         "set-id: ID 34 was taken before (--force): it is now shared by two modules, or the module did not take it\n",
         "{\"channel\":0,"
         "\"message\":\"ID 34 was taken before (--force): it is now shared by two modules, or the module did not take it\",\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":false}\n",
         {kOpen12, kGetId12, kGetId34, kSetId12To34, kGetId34}},
        {"a module that keeps reporting its old ID", "child=12,keepid", {"set-id", "34"}, 1,
         "set-id: the module did not take ID 34: at ID 34 it reads back ID 12\n",
         "{\"channel\":0,"
         "\"message\":\"the module did not take ID 34: at ID 34 it reads back ID 12\",\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":false}\n",
         {kOpen255, kGetId255, kGetId34, kSetId12To34, kGetId34}},
        {"the module has the ID already", "", {"set-id", "12"}, 0,
         "set-id: module 255 on channel 0 has ID 12 already; nothing to do\n",
         "{\"changed\":false,\"channel\":0,\"new_id\":12,\"old_id\":12,\"type\":\"change\","
         "\"verified\":true}\n",
         {kOpen255, kGetId255, kGetId12}},
        // The answer at the new ID comes cut short: it neither says the ID is
        // free nor who has it.
        {"the question whether the ID is free is cut short", "child=12;child=34;fault=cut:6@3",
         {"--id", "12", "set-id", "34"}, 5,
         "set-id: asking whether ID 34 is free on channel 0 failed: the reply was cut short (Rx data size mismatch "
         "3 0); nothing was sent",
         "", {kOpen12, kGetId12, kGetId34}},
        // Cut shorter still, twice: bytes came, so it is no silence, and the
        // ID is never taken for free.
        {"the question whether the ID is free is cut short twice", "child=12;child=34;fault=cut:4@3;fault=cut:4@4",
         {"--id", "12", "set-id", "34"}, 5,
         "set-id: asking whether ID 34 is free on channel 0 failed: ParentModule transfer error! (Read size "
         "missmatch: required 8  actual 4  Status 0); nothing was sent",
         "", {kOpen12, kGetId12, kGetId34}},
        // A read that brought nothing, then one lost reply: not twice silence.
        {"a failed read and a lost reply at the free ID", "child=12;child=34;fault=call-zero@17;fault=call-zero@21",
         {"--id", "12", "set-id", "34"}, 6,
         "set-id: ID 34 is taken on channel 0 (a module answers there with ID 34); nothing was sent. Give another "
         "ID, or --force to share it",
         "", {kOpen12, kGetId12, kGetId34, kGetId34, kGetId34}},
        {"the read-back is cut short", "child=12;fault=cut:6@5", {"set-id", "34"}, 5,
         "set-id: the read-back at ID 34 failed, so whether the module took it is unknown: the reply was cut short "
         "(Rx data size mismatch 3 0)",
         "", {kOpen255, kGetId255, kGetId34, kSetId12To34, kGetId34}},
        {"the SET_ID's answer is lost, the read-back decides", "child=12;fault=silent@4", {"set-id", "34"}, 0,
         "set-id: 12 -> 34, read back at 34\n", "{\"channel\":0,\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":true}\n",
         {kOpen255, kGetId255, kGetId34, kSetId12To34, kGetId34, kGetId12}},
        {"the SET_ID never goes out", "child=12;fault=write-error@4", {"set-id", "34"}, 1,
         "set-id: the module did not take ID 34: nothing answers at it, and the module still answers at ID 12 "
         "(the SET_ID exchange itself failed: ParentModule transfer error! (Fail in FT_Write 4))\n",
         "{\"channel\":0,"
         "\"message\":\"the module did not take ID 34: nothing answers at it,"
         " and the module still answers at ID 12 (the SET_ID exchange itself failed: ParentModule transfer error! (Fail in FT_Write 4))\",\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":false}\n",
         {kOpen255, kGetId255, kGetId34, kSetId12To34, kGetId34, "08 01 00 0C 02 00 03 00 05 05"}},
        // A master that leaves a request for a missing child unanswered: the
        // silence at 34 is "free" once the master's own GET_ID answers.
        {"a master silent for missing children", "master=1,missing:silent;child=12", {"set-id", "34"}, 0,
         "set-id: 12 -> 34, read back at 34\n", "{\"channel\":0,\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":true}\n",
         {kOpen255, kGetId255, kGetId34, kGetId34, kMasterGetId, kSetId12To34, kGetId34, kGetId12, kGetId12,
          kMasterGetId}},
        // The read-back's record states an empty piece, yet its bytes follow:
        // no "nobody at 34" is read from a reply that does not add up.
        {"a read-back whose records do not add up", "child=12;fault=length:0@5", {"set-id", "34"}, 5,
         "set-id: the read-back at ID 34 failed, so whether the module took it is unknown: the reply was damaged "
         "(its records do not add up to the bytes that arrived)",
         "", {kOpen255, kGetId255, kGetId34, kSetId12To34, kGetId34}},
    };
    for (const Case& c : cases) Check(c);
}

// Exit codes 1 to 6 from the module's or the link's side (each usage error, 2,
// has a test of its own below).
TEST(Kt47Tool, FailuresOnTheWayToTheModule) {
    // call-corrupt:3 inverts byte 3 of a frame, which is the address. 12 is 0C, and inverted it is
    // F3, or 243, so the bus has a child at 243 to take the request meant for 12. When that
    // happens to the SET_ID, 243 becomes 34: the read-back at 34 then looks right, and only the
    // last question at 12 shows that the wrong module moved. Dropping that question would turn the
    // case into a false success.
    const Case cases[] = {
        {"the master refuses", "child=12;fault=status:0x3F@1", {"--master", "get-id"}, 1,
         "get-id: the master refused (status 0x3F)\n",
         "{\"channel\":null,\"id\":null,"
         "\"message\":\"the master refused (status 0x3F)\",\"ok\":false,\"status\":63,"
         "\"type\":\"result\"}\n",
         {kMasterGetId}},
        {"no master", "none", {"get-id"}, 3, "no master: No FT device found", "", {}, kHintPlugIn},
        // A refusal is status and checksum alone: the module answered, exit 1.
        {"a module that refuses", "child=12,refuse", {"get-id"}, 1,
         "get-id: opening module 255 on channel 0 failed: the module refused (status 0x3F)\n",
         "{\"channel\":0,\"id\":255,"
         "\"message\":\"get-id: opening module 255 on channel 0 failed: the module refused (status 0x3F)\",\"ok\":false,\"type\":\"result\"}\n",
         {kOpen255}},
        // Requests whose address byte changes on the way: the master's reply
        // names the module that answered, and it is not the one asked.
        {"the current ID read from another module", "child=12;child=243;fault=call-corrupt:3@13",
         {"--id", "12", "set-id", "34"}, 5,
         "set-id: reading the current ID on module 12 on channel 0 failed: the reply was damaged (answered for "
         "another address than the one asked)",
         "", {kOpen12, kGetId12}},
        {"the free check asked elsewhere", "child=12;child=34;fault=call-corrupt:3@17", {"--id", "12", "set-id", "34"},
         5,
         "set-id: asking whether ID 34 is free on channel 0 failed: the reply was damaged (answered for another "
         "address than the one asked); nothing was sent",
         "", {kOpen12, kGetId12, kGetId34}},
        {"the SET_ID renames another module", "child=12;child=243;fault=call-corrupt:3@21",
         {"--id", "12", "set-id", "34"}, 1,
         "set-id: a module answers at ID 34, but the module still answers at its old ID 12: it did not take the new "
         "ID (another module may hold it now) (the SET_ID exchange itself failed: the reply was damaged (answered for "
         "another address than the one asked))\n",
         "{\"channel\":0,\"message\":\"a module answers at ID 34,"
         " but the module still answers at its old ID 12: it did not take the new ID (another module may hold it now) (the SET_ID exchange itself failed: the reply was damaged (answered for another address than the one asked))\",\"new_id\":34,\"old_id\":12,\"type\":\"change\",\"verified\":false}\n",
         {kOpen12, kGetId12, kGetId34, kSetId12To34, kGetId34, kGetId12}},
        // Two modules colliding at 34 answer with a damaged piece of their own.
        {"two modules at the new ID", "child=12;child=34;child=34", {"--id", "12", "set-id", "34"}, 6,
         "set-id: ID 34 is taken on channel 0 (something answers there: the reply was damaged (bad checksum)); "
         "nothing was sent. Give another ID, or --force to share it",
         "", {kOpen12, kGetId12, kGetId34}},
        {"busy", "master=1,busy;child=12", {"get-id"}, 4,
         "a master is there but cannot be opened: Target ID device not found; it is busy: another program has it "
         "open, or the kernel's serial driver (ftdi_sio) holds it; close that program, or choose another master",
         "", {}},
        {"no permission", "master=1,noopen;child=12", {"get-id"}, 4,
         "a master is there but cannot be opened: Target ID device not found; no permission or a driver conflict: "
         "on Linux install contrib/udev/60-kt47-ftdi.rules (see README) and plug the master in again; on Windows "
         "check that FTDI's D2XX driver is installed",
         "", {}},
        {"the driver refuses the timeouts", "child=12;fault=timeouts-error", {"get-id"}, 5,
         "the driver refused a read and write timeout of 2000 ms (FT_SetTimeouts failed): a silent master would "
         "block for ever",
         "", {}},
        {"no child", "master=1", {"get-id"}, 5,
         "get-id: opening module 255 on channel 0 failed: no module answered (Unable to open ID=255 module)", "",
         {kOpen255}, kHintNo255},
        {"the master is silent while the module is opened", "child=12;fault=silent@1", {"get-id"}, 5,
         "get-id: opening module 255 on channel 0 failed: Unable to open ID=255 module (Read size missmatch: "
         "required 8  actual 0  Status 0)",
         "", {kOpen255}, kHintSilent},
        {"the master is silent", "child=12;fault=silent@2", {"get-id"}, 5,
         "get-id on module 255 on channel 0 failed: ParentModule transfer error! (Read size missmatch: required 8  "
         "actual 0  Status 0)",
         "", {kOpen255, kGetId255}, kHintSilent},
        {"the reply is cut inside the piece", "child=12;fault=cut:6@2", {"get-id"}, 5,
         "get-id on module 255 on channel 0 failed: the reply was cut short (Rx data size mismatch 3 0)", "",
         {kOpen255, kGetId255}},
        {"a bad checksum", "child=12;fault=checksum@2", {"get-id"}, 5,
         "get-id on module 255 on channel 0 failed: the reply was damaged (bad checksum)", "", {kOpen255, kGetId255}, kHintDamaged255},
        {"two modules at one ID", "child=40;child=40", {"--id", "40", "get-id"}, 5,
         "get-id: opening module 40 on channel 0 failed: the reply was damaged (bad checksum)", "",
         {"08 01 00 28 02 00 03 00 00 00"},
         "the answer at ID 40 on channel 0 came back damaged: two modules may share this ID (their answers collide), "
         "or the line is noisy; kt47 scan marks such IDs garbled, and kt47 --id 40 health counts the damaged replies"},
        {"the write fails", "child=12;fault=write-error@2", {"get-id"}, 5,
         "get-id on module 255 on channel 0 failed: ParentModule transfer error! (Fail in FT_Write 4)", "",
         {kOpen255, kGetId255}},
        {"the master is silent to info", "child=12;fault=silent@1", {"info"}, 5,
         "info: reading the master's ID failed: Read size missmatch: required 2  actual 0  Status 0", "",
         {kMasterGetId}},
        // A change whose own reply is lost may have been made: not "failed" alone.
        {"the byte's reply is lost", "child=12;fault=silent@2", {"write-byte", "9"}, 5,
         "write-byte on module 255 on channel 0 failed, so whether it took is unknown: ParentModule transfer error! "
         "(Read size missmatch: required 7  actual 0  Status 0)",
         "", {kOpen255, "08 01 00 FF 03 00 02 00 07 09 10"}, kHintSilent},
        {"the reset's reply is lost", "child=12;fault=silent@2", {"reset"}, 5,
         "reset on module 255 on channel 0 failed, so whether it took is unknown: ParentModule transfer error! "
         "(Read size missmatch: required 7  actual 0  Status 0)",
         "", {kOpen255, "08 01 00 FF 02 00 02 00 02 02"}, kHintSilent},
        {"the record's reply is lost", "child=12;fault=silent@3", {"params", "set", "--duration", "1"}, 5,
         "params set on module 255 on channel 0 failed, so whether it took is unknown: ParentModule transfer error! "
         "(Read size missmatch: required 7  actual 0  Status 0)",
         "", {kOpen255, kGetParams255, "08 01 00 FF 0E 00 02 00 09 00 00 00 00 00 00 00 00 00 00 80 3F C8"}, kHintSilent},
        {"the record is read back silent", "child=12;fault=silent@4", {"params", "set", "--duration", "1"}, 5,
         "params set: the record was sent, but reading it back from module 255 on channel 0 failed, so whether it "
         "took is unknown: ParentModule transfer error! (Read size missmatch: required 19  actual 0  Status 0)",
         "",
         {kOpen255, kGetParams255, "08 01 00 FF 0E 00 02 00 09 00 00 00 00 00 00 00 00 00 00 80 3F C8",
          kGetParams255}},
    };
    // The hint is compared in the failing cases too, also where it is absent: a case that ends
    // after its wire claims that the tool prints no hint.
    for (const Case& c : cases) Check(c);
}

// Exit 3 means that no single device fits the choice, exit 4 that a fitting one is present but
// would not open. The two ask different things of the user, so a case that moves from one to the
// other is a change in behaviour even if the message still reads well.
TEST(Kt47Tool, EveryWayOfChoosingAMaster) {
    // --master-id can only be settled by opening devices and asking. For ID 2 the wire holds two
    // master GET_IDs, one for each device until the match, before the module is opened. For ID 9
    // both are asked and the result is exit 3. Where one device will not open, a single question
    // goes out and the result is exit 4, because the device that was not asked might be the one
    // wanted.
    const Case cases[] = {
        {"--serial", kTwoMasters, {"--serial", "B200", "get-id"}, 0, "40\n", "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n",
         {kOpen255, kGetId255}},
        {"--serial matching none", kTwoMasters, {"--serial", "C300", "get-id"}, 3,
         "no master: No FT device with serial number \"C300\"; the serial numbers attached: \"A100\", \"B200\"", "",
         {}, kHintList},
        // A serial number must name one master: two with the same one open neither.
        {"--serial shared by two masters", "master=1,serial:A1,location:0x21;child=12;master=2,serial:A1,location:0x22;"
         "child=40;master=3,serial:B2;child=50", {"--serial", "A1", "get-id"}, 3,
         "2 masters have serial number \"A1\" (index 0 at location 0x00000021, index 1 at location 0x00000022); none "
         "was opened",
         "", {}, "choose one of them with --location LOC or --index N (kt47 list shows both)"},
        {"--location picks one of two with a serial number", "master=1,serial:A1,location:0x21;child=12;master=2,"
         "serial:A1,location:0x22;child=40", {"--location", "0x22", "get-id"}, 0, "40\n",
         "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
        {"--location in decimal", kTwoMasters, {"--location", "34", "get-id"}, 0, "40\n",
         "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
        {"--location in hex", kTwoMasters, {"--location", "0x21", "get-id"}, 0, "12\n",
         "{\"channel\":0,\"id\":12,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
        {"--location matching none", kTwoMasters, {"--location", "0x99", "get-id"}, 3,
         "no master: No FT device at location 0x99", "", {}, kHintList},
        {"--index", kTwoMasters, {"--index", "1", "get-id"}, 0, "40\n", "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n",
         {kOpen255, kGetId255}},
        {"--index past the list", kTwoMasters, {"--index", "2", "get-id"}, 3,
         "no master: No FT device at index 2: 2 attached", "", {}, kHintList},
        {"--master-id", kTwoMasters, {"--master-id", "2", "get-id"}, 0, "40\n", "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n",
         {kMasterGetId, kMasterGetId, kOpen255, kGetId255}},
        {"--master-id of none, every device asked", kTwoMasters, {"--master-id", "9", "get-id"}, 3,
         "no master with ID 9 (Target ID device not found)", "", {kMasterGetId, kMasterGetId}, kHintList},
        {"--master-id of none, one device would not open", "master=1;child=12;master=2,noopen;child=40",
         {"--master-id", "7", "get-id"}, 4,
         "a master is there but cannot be opened: Target ID device not found; no permission or a driver conflict: "
         "on Linux install contrib/udev/60-kt47-ftdi.rules (see README) and plug the master in again; on Windows "
         "check that FTDI's D2XX driver is installed",
         "", {kMasterGetId}},
        {"--serial of a busy device", "master=1,serial:A1,busy;child=12", {"--serial", "A1", "get-id"}, 4,
         "a master is there but cannot be opened: FT device with serial number \"A1\" could not be opened: "
         "FT_OpenEx status 3 (it is open elsewhere); it is busy: another program has it open, or the kernel's "
         "serial driver (ftdi_sio) holds it; close that program, or choose another master",
         "", {}},
        // Where the system names the program that holds a device, the failure
        // names it: the holders of the chosen device's chip only, by serial
        // number; a blank serial number cannot tell chips apart.
        {"--serial of a device held by a named program", "master=1,serial:A1,heldby:4242 (minicom);child=12",
         {"--serial", "A1", "get-id"}, 4,
         "a master is there but cannot be opened: FT device with serial number \"A1\" could not be opened: "
         "FT_OpenEx status 3 (it is open elsewhere); it is busy: held by process 4242 (minicom) on USB 0x00000010 "
         "(serial number \"A1\"); end that program, or choose another master",
         "", {}},
        {"two held, the chosen one's holder named", "master=1,serial:A1,heldby:4242 (minicom);master=2,serial:B2,"
         "heldby:77 (kt47)", {"--serial", "B2", "get-id"}, 4,
         "a master is there but cannot be opened: FT device with serial number \"B2\" could not be opened: "
         "FT_OpenEx status 3 (it is open elsewhere); it is busy: held by process 77 (kt47) on USB 0x00000011 "
         "(serial number \"B2\"); end that program, or choose another master",
         "", {}},
        {"another chip's holder is not named", "master=1,serial:A1,busy;master=2,serial:B2,heldby:77 (kt47)",
         {"--serial", "A1", "get-id"}, 4,
         "a master is there but cannot be opened: FT device with serial number \"A1\" could not be opened: "
         "FT_OpenEx status 3 (it is open elsewhere); it is busy: another program has it open, or the kernel's "
         "serial driver (ftdi_sio) holds it; close that program, or choose another master",
         "", {}},
        {"none opens: the holders of each named", "master=1,serial:A1,heldby:9 (minicom);master=2,serial:B2,"
         "heldby:10 (screen)", {"get-id"}, 4,
         "a master is there but cannot be opened: Target ID device not found; it is busy: held by process 9 "
         "(minicom) on USB 0x00000010 (serial number \"A1\"), process 10 (screen) on USB 0x00000011 (serial number "
         "\"B2\"); end that program, or choose another master",
         "", {}},
        {"blank serial numbers: every holder named", "master=1,heldby:9 (minicom);master=2,heldby:10 (screen)",
         {"get-id"}, 4,
         "a master is there but cannot be opened: Target ID device not found; it is busy: held by process 9 "
         "(minicom) on USB 0x00000010, process 10 (screen) on USB 0x00000011; end that program, or choose another "
         "master",
         "", {}},
        {"--location of a device that does not open", "master=1,location:0x30,noopen;child=12",
         {"--location", "0x30", "get-id"}, 4,
         "a master is there but cannot be opened: FT device at location 0x30 could not be opened: FT_OpenEx status "
         "3; no permission or a driver conflict: on Linux install contrib/udev/60-kt47-ftdi.rules (see README) and "
         "plug the master in again; on Windows check that FTDI's D2XX driver is installed",
         "", {}},
        {"--index of a busy device", "master=1,busy;child=12", {"--index", "0", "get-id"}, 4,
         "a master is there but cannot be opened: FT device at index 0 could not be opened: FT_Open status 3 (it "
         "is open elsewhere); it is busy: another program has it open, or the kernel's serial driver (ftdi_sio) "
         "holds it; close that program, or choose another master",
         "", {}},
        {"the first that opens, past a busy one", "master=1,busy;child=12;master=2;child=40", {"get-id"}, 0, "40\n",
         "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
        {"--wait for a master plugged in late", "master=1,appear:3000;child=12", {"--wait", "5", "get-id"}, 0, "12\n",
         "{\"channel\":0,\"id\":12,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
        {"--wait running out", "master=1,appear:3000;child=12", {"--wait", "2", "get-id"}, 3,
         "no master: No FT device found, and none appeared within 2 s", "", {}, kHintPlugIn},
        {"--wait for a serial number", "master=1,serial:A1;child=12;master=2,serial:B2,appear:1000;child=40",
         {"--wait", "5", "--serial", "B2", "get-id"}, 0, "40\n", "{\"channel\":0,\"id\":40,\"type\":\"result\"}\n", {kOpen255, kGetId255}},
    };
    for (const Case& c : cases) Check(c);

    // The wait is polled on the bus's virtual clock: up to the master's arrival,
    // or the whole time given.
    EXPECT_EQ(RunKt47("master=1,appear:3000;child=12", {"--wait", "5", "get-id"}).SleptMs(), 3000u);
    // A wait that fails has used up its whole 2000 ms, no less and no more, even though the master
    // would have come at 3000.
    EXPECT_EQ(RunKt47("master=1,appear:3000;child=12", {"--wait", "2", "get-id"}).SleptMs(), 2000u);
    // The master the options named is the one the frames went to.
    for (const sim::Call& call : RunKt47(kTwoMasters, {"--serial", "B200", "get-id"}).calls) {
        // Frames alone do not prove the choice, as both masters would be sent the same bytes for a
        // module at 255. The log's device number does.
        if (call.function == "FT_Write") {
            // Devices are numbered from 0 in listing order, so B200, the second master of
            // kTwoMasters, is 1.
            EXPECT_EQ(call.device, 1);
        }
    }
}

// A record is written whole, so setting one half of it means reading the other half first. The
// test needs a record that is not all zeros, or a tool that filled the missing half with zeros
// would pass too.
TEST(Kt47Tool, ParamsSetChangesOnlyWhatIsGiven) {
    // The record starts as zeros; a byte of the master's first answer inverted
    // on the line (its direct exchange has no checksum) gives it a record
    // that is not. Call 11 is the FT_Read of that answer.
    struct SetCase {
        const char* name;
        // One fault for the whole run, in the form kind:byte@call. It strikes only the first
        // answer; the read-back afterwards arrives as the master sent it and has to match what was
        // written.
        std::string fault;
        std::vector<std::string> args;
        // Command 09, then 8 opaque bytes and 4 of the duration. There is no checksum at the end,
        // because the frame goes straight to the master and not through the relay.
        std::string sent;  // the SET_PARAMS frame
        std::string out;
    };
    // The answer begins with the opaque bytes, so inverting byte 3 turns 00 into FF at the fourth
    // of them: 000000FF00000000. Byte 10 lies in the duration, bytes 8 to 11, and gives 00 00 FF
    // 00. Read with the low byte first that is 0x00FF0000, the tiny float 2.3418e-38. It is odd as
    // a duration but must be sent back bit for bit.
    const SetCase cases[] = {
        {"--duration keeps the opaque bytes", "call-corrupt:3@11", {"--duration", "2.5"},
         "09 00 00 00 FF 00 00 00 00 00 00 20 40",
         "{\"duration_sec\":2.5,\"opaque\":\"000000FF00000000\",\"type\":\"change\",\"verified\":true}\n"},
        {"--opaque keeps the duration", "call-corrupt:10@11", {"--opaque", "1122334455667788"},
         "09 11 22 33 44 55 66 77 88 00 00 FF 00",
         "{\"duration_sec\":2.341805152028776e-38,\"opaque\":\"1122334455667788\","
         "\"type\":\"change\",\"verified\":true}\n"},
    };
    for (const SetCase& c : cases) {
        // --master matters here. A relayed answer carries a checksum, so an inverted byte would be
        // reported as damage and never become the record that the tool starts from.
        std::vector<std::string> args{"--json", "--master", "params", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunKt47("child=12;fault=" + c.fault, args);
        EXPECT_EQ(run.process.exitCode, 0) << c.name;
        EXPECT_EQ(run.process.out, c.out) << c.name;
        // Three frames: GET_PARAMS, the changed record, and GET_PARAMS again for the read-back
        // behind "verified".
        EXPECT_EQ(run.Wire(), (Wire{"0A", c.sent, "0A"})) << c.name;
        // Index 10 is call 11, the one the faults above name. If the tool makes more or fewer
        // driver calls before its first read, the fault lands somewhere else; this line then says
        // so directly, and the numbers in the table have to follow.
        ASSERT_EQ(run.DriverCalls().at(10).function, "FT_Read") << c.name;
    }
    // The master's link takes duration + 1 s as its timeouts.
    const ToolRun run = RunKt47("", {"--master", "params", "set", "--duration", "2.5"});
    // The link is opened with the default of 2000 ms first, so the test looks for any
    // FT_SetTimeouts with 3500 (2.5 s + 1 s) and not at the first one.
    bool found = false;
    for (const sim::Call& call : run.calls) {
        found = found || (call.function == "FT_SetTimeouts" && call.args.at(0) == 3500);
    }
    EXPECT_TRUE(found);
}

// Each case is run three times: dry as text, dry as JSON, and for real. The real run is what gives
// the printed frames their meaning, as a dry run that printed a plausible but wrong frame would
// otherwise go unnoticed.
TEST(Kt47Tool, DryRunSendsNoChangeAndPrintsTheFramesARealRunSends) {
    struct DryCase {
        const char* name;
        std::string bus;
        std::vector<std::string> args;
        std::string text;  // the dry run's standard output
        std::string json;
        std::uint8_t code;  // the command that changes the module
    };
    // Questions are still asked in a dry run. The set-id frame is addressed to 0C and the JSON
    // holds old_id 12, and both can only come from reading the module. Likewise params set with
    // --duration alone needs the current opaque bytes to print the full record.
    const DryCase cases[] = {
        {"set-id", "", {"set-id", "34"}, "dry run: would send\n  08 01 00 0C 03 00 02 00 04 22 26\n",
         "{\"conflict\":false,\"dry_run\":true,"
         "\"frames\":[\"08 01 00 0C 03 00 02 00 04 22 26\"],\"new_id\":34,\"old_id\":12,"
         "\"type\":\"change\"}\n",
         CM_CMD_SET_ID},
        {"set-id of the master", "", {"--master", "set-id", "5"}, "dry run: would send\n  04 05\n",
         "{\"dry_run\":true,\"frames\":[\"04 05\"],\"new_id\":5,\"old_id\":1,\"type\":\"change\"}\n", CM_CMD_SET_ID},
        {"write-byte", "", {"write-byte", "7"}, "dry run: would send\n  08 01 00 FF 03 00 02 00 07 07 0E\n",
         "{\"dry_run\":true,\"frames\":[\"08 01 00 FF 03 00 02 00 07 07 0E\"],\"type\":\"change\"}\n", CM_CMD_WRITE_BYTE},
        {"params set", "", {"params", "set", "--duration", "2.5", "--opaque", "0102030405060708"},
         "dry run: would send\n  08 01 00 FF 0E 00 02 00 09 01 02 03 04 05 06 07 08 00 00 20 40 8D\n",
         "{\"dry_run\":true,"
         "\"frames\":[\"08 01 00 FF 0E 00 02 00 09 01 02 03 04 05 06 07 08 00 00 20 40 8D\"],\"type\":\"change\"}\n",
         CM_CMD_SET_PARAMS},
        {"params set of the master", "", {"--master", "params", "set", "--duration", "1"},
         "dry run: would send\n  09 00 00 00 00 00 00 00 00 00 00 80 3F\n",
         "{\"dry_run\":true,\"frames\":[\"09 00 00 00 00 00 00 00 00 00 00 80 3F\"],\"type\":\"change\"}\n", CM_CMD_SET_PARAMS},
        {"reset", "", {"reset"}, "dry run: would send\n  08 01 00 FF 02 00 02 00 02 02\n",
         "{\"dry_run\":true,\"frames\":[\"08 01 00 FF 02 00 02 00 02 02\"],\"type\":\"change\"}\n", CM_CMD_RESET},
        {"reset of the master", "", {"--master", "reset"}, "dry run: the master's port reset sends no frame\n",
         "{\"dry_run\":true,\"frames\":[],\"type\":\"change\"}\n", CM_CMD_RESET},
    };
    for (const DryCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> dry{"--dry-run"};
        dry.insert(dry.end(), c.args.begin(), c.args.end());
        std::vector<std::string> dryJson{"--json", "--dry-run"};
        dryJson.insert(dryJson.end(), c.args.begin(), c.args.end());
        const ToolRun text = RunKt47(c.bus, dry);
        const ToolRun json = RunKt47(c.bus, dryJson);
        // A separate process on its own copy of the bus, so the order of the three runs does not
        // matter and its change is not seen by the dry ones.
        const ToolRun real = RunKt47(c.bus, c.args);
        EXPECT_EQ(text.process.exitCode, 0);
        EXPECT_EQ(json.process.exitCode, 0);
        EXPECT_EQ(real.process.exitCode, 0);
        EXPECT_EQ(text.process.out, c.text);
        EXPECT_EQ(json.process.out, c.json);
        for (const ToolRun* run : {&text, &json}) {
            std::vector<Bytes> writes;
            for (const sim::Call& call : run->calls) {
                if (call.function == "FT_Write") writes.push_back(call.bytes);
            }
            // All four changing commands are looked for in every case, so a dry set-id that sent a
            // reset by mistake would fail as well. AnyCommand is given whole frames, both relayed
            // and direct.
            for (std::uint8_t code : {CM_CMD_SET_ID, CM_CMD_WRITE_BYTE, CM_CMD_SET_PARAMS, CM_CMD_RESET}) {
                EXPECT_FALSE(kt47_run::AnyCommand(writes, code)) << "command " << int(code) << " went out";
            }
            // The master's reset is a driver call and leaves no frame, so the search through the
            // writes cannot see it and it needs a check of its own.
            EXPECT_EQ(run->Count("FT_ResetPort"), 0u);
        }
        // Every frame printed is one that the real run put on the wire.
        const nlohmann::json printed = nlohmann::json::parse(json.process.out);
        const std::vector<std::string> realWire = real.Wire();
        for (const auto& frame : printed.at("frames")) {
            // Membership is enough, as the real run also sends its OPEN, questions and read-back,
            // which a dry run does not print. The text of a frame is compared, so spacing and
            // upper case have to agree with the log's format.
            EXPECT_NE(std::find(realWire.begin(), realWire.end(), frame.get<std::string>()), realWire.end())
                << frame << " is not what a real run sends";
        }
        // No frames to compare means the loop above checked nothing. This is the master's reset,
        // and its real run must show exactly one port reset in place of a frame.
        if (printed.at("frames").empty()) {
            EXPECT_EQ(real.Count("FT_ResetPort"), 1u);
        }
    }

    // A dry run on a taken ID says what the real run would refuse.
    const ToolRun taken = RunKt47("child=12;child=34", {"--id", "12", "--dry-run", "set-id", "34"});
    // The conflict is reported but the exit code stays 0, not 6: the question was what would
    // happen, and it was answered.
    EXPECT_EQ(taken.process.exitCode, 0);
    EXPECT_EQ(taken.process.out,
              "dry run: would send\n  08 01 00 0C 03 00 02 00 04 22 26\n"
              "and would refuse without --force: ID 34 is taken (a module answers there with ID 34)\n");
    // The same three questions as a real run that is refused, and then nothing. The conflict was
    // found by asking and not assumed.
    EXPECT_EQ(taken.Wire(), (Wire{kOpen12, kGetId12, kGetId34}));
}

// Every bad command line: exit 2, one line naming what is wrong, and not a
// single D2XX call (the bus writes no log at all).
// --version names the project's version and the D2XX backend, and asks no device.
TEST(Kt47Tool, VersionNamesTheBackendAndTouchesNothing) {
    const ToolRun run = RunKt47("", {"--version"});
    EXPECT_EQ(run.process.exitCode, 0);
    // KT47_VERSION is a string literal supplied from outside the file and is joined to its
    // neighbours at compile time, so a new version needs no change here.
    EXPECT_EQ(run.process.out,
              "kt47 " KT47_VERSION "\nD2XX backend: simulated (the bus that KT47_SIM describes; no hardware)\n");
    EXPECT_EQ(run.process.err, "");
    EXPECT_FALSE(run.logWritten);
}

// The checks run before the bus is touched, so a mistyped command cannot open a device or leave a
// change half done. The bus used is the default one with a working child, which means that the
// refusal comes from the arguments alone.
TEST(Kt47Tool, UsageErrorsOpenNothing) {
    struct UsageCase {
        std::vector<std::string> args;
        std::string message;
    };
    // The shared beginnings of messages. Each case appends its argument in single quotes exactly
    // as given, which is how a leading blank (' 34') or an empty argument ('') becomes visible to
    // the user.
    const std::string newId = "set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not ";
    const std::string duration = "--duration takes seconds from 0 up, written like 2 or 2.5, not ";
    // The limit is 2^32 ms written in seconds. The timeout is a 32-bit number of ms and includes
    // the extra second, so the bound applies to duration + 1 and not to the duration itself.
    const std::string tooLong = " s is too long: the master's timeout of duration + 1 s must stay below 4294967.296 s";
    // Many values sit just past an edge: 2147483648 is 2^31, one more than a signed 32-bit index
    // can hold; 0x100000000 is 2^32, one more than a 32-bit location; 86401 is a day and one
    // second. The new ID of set-id is stricter than the other numbers: it takes decimal only, and
    // stops at 254 where --id accepts 255 as an address.
    const UsageCase cases[] = {
        {{"set-id", "255"}, newId + "'255'"},
        {{"set-id", "300"}, newId + "'300'"},
        {{"set-id", "-1"}, newId + "'-1'"},
        {{"set-id", "abc"}, newId + "'abc'"},
        {{"set-id", "0x22"}, newId + "'0x22'"},
        {{"set-id", " 34"}, newId + "' 34'"},
        {{"set-id", ""}, newId + "''"},
        {{"set-id", "99999999999999999999999"}, newId + "'99999999999999999999999'"},
        {{"set-id"}, "NEW is required (see kt47 --help)"},
        {{"write-byte", "256"}, "write-byte: VALUE takes a number from 0 to 255, not '256'"},
        {{"write-byte", "0x100"}, "write-byte: VALUE takes a number from 0 to 255, not '0x100'"},
        {{"write-byte", "-1"}, "write-byte: VALUE takes a number from 0 to 255, not '-1'"},
        {{"--id", "256", "get-id"}, "--id takes a number from 0 to 255, not '256'"},
        {{"--id", "x", "get-id"}, "--id takes a number from 0 to 255, not 'x'"},
        {{"--channel", "256", "get-id"}, "--channel takes a number from 0 to 255, not '256'"},
        {{"--channel", "-1", "get-id"}, "--channel takes a number from 0 to 255, not '-1'"},
        {{"--index", "-1", "get-id"}, "--index takes a listing index from 0, not '-1'"},
        {{"--index", "2147483648", "get-id"}, "--index takes a listing index from 0, not '2147483648'"},
        {{"--location", "0xZZ", "get-id"},
         "--location takes a location as list shows it (decimal or 0x hex), not '0xZZ'"},
        {{"--location", "0x100000000", "get-id"},
         "--location takes a location as list shows it (decimal or 0x hex), not '0x100000000'"},
        {{"--master-id", "255", "get-id"}, "--master-id takes a number from 0 to 254, not '255'"},
        {{"--latency", "0", "get-id"}, "--latency takes milliseconds from 1 to 255, not '0'"},
        {{"--timeout", "600001", "get-id"}, "--timeout takes milliseconds from 1 to 600000, not '600001'"},
        {{"--timeout", "0", "get-id"}, "--timeout takes milliseconds from 1 to 600000, not '0'"},
        {{"--wait", "86401", "get-id"}, "--wait takes seconds from 0 to 86400, not '86401'"},
        {{"--wait", "1.5", "get-id"}, "--wait takes seconds from 0 to 86400, not '1.5'"},
        {{"frobnicate"}, "unknown command 'frobnicate' (see kt47 --help)"},
        {{"--frob", "get-id"}, "The following argument was not expected: --frob (see kt47 --help)"},
        {{"get-id", "--frob"}, "The following argument was not expected: --frob (see kt47 --help)"},
        {{"get-id", "extra"}, "The following argument was not expected: extra (see kt47 --help)"},
        {{}, "A subcommand is required (see kt47 --help)"},
        {{"--serial", "A1", "--index", "0", "get-id"},
         "choose the master one way only: --serial, --location, --index or --master-id"},
        {{"--location", "16", "--master-id", "1", "get-id"},
         "choose the master one way only: --serial, --location, --index or --master-id"},
        {{"--serial", "12345678901234567", "get-id"}, "--serial takes a serial number of at most 15 characters"},
        {{"--master", "--id", "12", "get-id"}, "--master runs on the master itself: it takes no --id"},
        {{"--dry-run", "get-id"}, "--dry-run is for set-id, write-byte, params set and reset, not get-id"},
        {{"--dry-run", "params", "get"}, "--dry-run is for params set, not params get"},
        {{"--force", "write-byte", "1"}, "--force is for set-id"},
        {{"params", "frob"}, "params: ACTION is get or set, not 'frob'"},
        {{"params", "set"}, "params set: give --duration SEC, --opaque HEX or both"},
        {{"params", "get", "--duration", "2"}, "params get takes no --duration or --opaque"},
        {{"params", "set", "--opaque", "0102"}, "--opaque takes exactly 16 hex digits (8 bytes), not 4 characters"},
        {{"params", "set", "--opaque", "010203040506070809"},
         "--opaque takes exactly 16 hex digits (8 bytes), not 18 characters"},
        {{"params", "set", "--opaque", "01020304050607ZZ"}, "--opaque takes hex digits only, not '01020304050607ZZ'"},
        {{"params", "set", "--duration", "-1"}, duration + "'-1'"},
        {{"params", "set", "--duration", "nan"}, duration + "'nan'"},
        {{"params", "set", "--duration", "inf"}, duration + "'inf'"},
        {{"params", "set", "--duration", "1e9"}, duration + "'1e9'"},
        {{"params", "set", "--duration", "2."}, duration + "'2.'"},
        {{"params", "set", "--duration", ".5"}, duration + "'.5'"},
        {{"params", "set", "--duration", "1000000000"}, "--duration of 1000000000" + tooLong},
        // (4294966 + 1) s is 4294967000 ms, just below 2^32 ms; a step above wraps.
        {{"params", "set", "--duration", "4294967"}, "--duration of 4294967" + tooLong},
        {{"params", "set", "--duration", "999999999999.999999999"}, "--duration of 999999999999.999999999" + tooLong},
    };
    for (const UsageCase& c : cases) {
        std::string line;
        // Quotes go round every argument so that a failure report shows blanks and empty
        // arguments, and the run with no arguments at all gives an empty line.
        for (const std::string& arg : c.args) line += " '" + arg + "'";
        SCOPED_TRACE(line);
        const ToolRun text = RunKt47("", c.args);
        std::vector<std::string> jsonArgs{"--json"};
        jsonArgs.insert(jsonArgs.end(), c.args.begin(), c.args.end());
        const ToolRun json = RunKt47("", jsonArgs);
        EXPECT_EQ(text.process.exitCode, 2);
        EXPECT_EQ(text.process.out, "");
        EXPECT_EQ(text.process.err, "kt47: " + c.message + "\n");
        EXPECT_EQ(json.process.exitCode, 2);
        // No hint is passed, so the key must be missing: in a usage error the message itself says
        // what to write instead.
        EXPECT_EQ(json.process.out, ErrorLine(c.message, 2));
        EXPECT_EQ(json.process.err, "");
        EXPECT_FALSE(text.logWritten);
        EXPECT_FALSE(json.logWritten);
    }

    // The longest duration that fits is taken.
    const ToolRun longest = RunKt47("", {"--dry-run", "params", "set", "--duration", "4294966"});
    EXPECT_EQ(longest.process.exitCode, 0) << longest.process.err;
}

// Replaces the time stamp at the start of a trace line and the duration at its
// end with x's, so that the rest can be compared.
std::string Masked(const std::string& line) {
    // Works on a copy and changes only what matches the expected shape. A line with neither a
    // stamp nor a duration, such as a "kt47: " failure message among the trace lines, comes back
    // as it was.
    std::string masked = line;
    // The stamp is 15 characters: a bracket, a number padded to 9, and " ms] " from index 10. The
    // size is tested first so that all 15 exist before they are replaced. The padded number has
    // room up to 99999.999; a longer one would shift the text, and the line would stay unmasked
    // and fail the comparison.
    if (masked.size() > 14 && masked[0] == '[' && masked.compare(10, 5, " ms] ") == 0) {
        masked.replace(0, 15, "[    x.xxx ms] ");
    }
    // The last bar is the one wanted, since the text between the frame and the duration is itself
    // set off by bars.
    const std::size_t bar = masked.rfind(" | ");
    if (bar != std::string::npos) {
        const std::string tail = masked.substr(bar + 3);
        // The first character that is not a digit must be the blank of " us", so everything before
        // the unit is digits. "128 us" passes; "6 of 8 bytes" does not and is kept for the
        // comparison. Durations in ms may also hold a decimal point.
        const bool us = tail.size() > 3 && tail.compare(tail.size() - 3, 3, " us") == 0 &&
                        tail.find_first_not_of("0123456789") == tail.size() - 3;
        const bool ms = tail.size() > 3 && tail.compare(tail.size() - 3, 3, " ms") == 0 &&
                        tail.find_first_not_of("0123456789.") == tail.size() - 3;
        if (us || ms) masked = masked.substr(0, bar) + " | N";
    }
    return masked;
}

// Splits at line ends and drops them. Text that ends without one gives a last entry marked "<no
// line end>", so "a\nb" becomes "a" and "b<no line end>" and cannot equal a list of proper lines.
// Empty text gives no entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
}

// The trace is compared line by line after masking, so the frames, their decoding and the order of
// events are fixed while the times are free.
TEST(Kt47Tool, TraceShowsEveryExchange) {
    const ToolRun run = RunKt47("", {"--trace", "get-id"});
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.process.out, "12\n");
    std::vector<std::string> masked;
    for (const std::string& line : Lines(run.process.err)) masked.push_back(Masked(line));
    // Six lines: open, a request and a reply for each of two exchanges, close. In the last reply
    // 00 FF is the channel and address, 03 00 the length, 0C the ID (12), 64 the module's status,
    // 70 the checksum (0C + 64), and the final 64 the master's own status.
    EXPECT_EQ(masked, (std::vector<std::string>{
                          "[    x.xxx ms] open index 0: ok | N",
                          "[    x.xxx ms] -> 08 01 00 FF 02 00 03 00 00 00 | RELAY 1 record: 0/255 OPEN (reply 3) | N",
                          "[    x.xxx ms] <- 00 FF 03 00 00 64 64 64 | RELAY reply: 0/255 3 bytes 00 64 64 status 0x64 "
                          "checksum ok; master status 0x64 | N",
                          "[    x.xxx ms] -> 08 01 00 FF 02 00 03 00 05 05 | RELAY 1 record: 0/255 GET_ID (reply 3) "
                          "| N",
                          "[    x.xxx ms] <- 00 FF 03 00 0C 64 70 64 | RELAY reply: 0/255 3 bytes 0C 64 70 status 0x64 "
                          "checksum ok, ID 12; master status 0x64 | N",
                          "[    x.xxx ms] close: ok | N",
                      }));

    // A failing exchange: the cut reply, then the failure, then the close.
    const ToolRun cut = RunKt47("child=12;fault=cut:6@2", {"--trace", "get-id"});
    EXPECT_EQ(cut.process.exitCode, 5);
    std::vector<std::string> cutLines;
    for (const std::string& line : Lines(cut.process.err)) cutLines.push_back(Masked(line));
    // The failure message shares standard error with the trace and makes a seventh line. The size
    // has to be asserted before the entries 4 to 6 are used.
    ASSERT_EQ(cutLines.size(), 7u) << cut.process.err;
    // The decoder must describe a broken reply without reading past it: of the 6 bytes, 4 are the
    // header, so 2 of the 3 that the header promises are there.
    EXPECT_EQ(cutLines[4],
              "[    x.xxx ms] <- 00 FF 03 00 0C 64 | RELAY reply: 0/255 piece states 3 bytes, 2 arrived | 6 of 8 bytes "
              "| N");
    // The message comes before the close in the stream: the tool reports the failure while the
    // device is still open, and closes it on the way out.
    EXPECT_EQ(cutLines[5],
              "kt47: get-id on module 255 on channel 0 failed: the reply was cut short (Rx data size mismatch 3 0)");
    EXPECT_EQ(cutLines[6], "[    x.xxx ms] close: ok | N");

    // With --json the trace stays on standard error, out of the JSON.
    const ToolRun json = RunKt47("", {"--json", "--trace", "get-id"});
    EXPECT_EQ(json.process.out, "{\"channel\":0,\"id\":12,\"type\":\"result\"}\n");
    // The same six lines as in the text run. Asking for JSON neither adds to the trace nor takes
    // from it.
    EXPECT_EQ(Lines(json.process.err).size(), 6u);
}

}  // namespace

namespace {

// A KT47_SIM that is no description is a usage error of every program on
// the simulated bus: exit 2, the bad part named, no device listed or
// opened. kt47-setid's own exit codes are 0 and 1 only; its simulated build
// ends with the simulator's exit 2, after the dialogue's first words.
TEST(SimulatedPrograms, ABadBusDescriptionIsAUsageErrorNamingTheItem) {
    // Each pair holds a description and the reason it must be given. The reason names the
    // offending part alone, so for "master=1;chld=12" it is 'chld=12' and not the whole string.
    const struct {
        std::string bus;
        std::string why;
    } cases[] = {
        {"master=1;chld=12", "unknown item 'chld=12'"},
        {"master=1;child=300", "bad child ID '300'"},
        {"fault=frob", "unknown fault 'frob'"},
        {"master=1,serial", "unknown master option 'serial'"},
        {"master=1,heldby:", "empty holder in master option 'heldby:' (heldby:TEXT, say heldby:4242 (minicom))"},
        {"timing=on,latency:999", "bad latency in timing option 'latency:999' (whole ms, 0 to 255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bus);
        // The first list is written with its type because bare inner braces give the loop nothing
        // to deduce an element type from. The commands are chosen to differ: a question, a
        // listing, a JSON run and a change all have to stop at the same point.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"get-id"}, {"list"}, {"--json", "scan"}, {"set-id", "34"}}) {
            const ToolRun run = RunKt47(c.bus, args);
            EXPECT_EQ(run.process.exitCode, 2);
            EXPECT_EQ(run.process.out, "");
            // The line begins with KT47_SIM and not with "kt47: ", and it stays plain text on
            // standard error even for the --json run. The complaint comes from the simulated bus,
            // before the tool's own reporting has a part in it.
            EXPECT_EQ(run.process.err, "KT47_SIM: " + c.why + "\n");
            EXPECT_FALSE(run.logWritten) << "the bus was used";
        }
        // The new ID is fed through standard input, as this program asks for it in a dialogue. It
        // ends before the answer has any effect.
        const ProcessResult setId = RunProcess(KT47_SETID_SIM, "34\n", {"KT47_SIM=" + c.bus});
        EXPECT_EQ(setId.exitCode, 2);
        EXPECT_EQ(setId.out, "Open KT47 ");
        EXPECT_EQ(setId.err, "KT47_SIM: " + c.why + "\n");
    }
    // A bad command line is told first, as it is checked before the bus is used.
    const ToolRun both = RunKt47("chld=12", {"set-id", "300"});
    EXPECT_EQ(both.process.exitCode, 2);
    EXPECT_EQ(both.process.err,
              "kt47: set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not '300'\n");
}

}  // namespace

namespace {

// Colour on a terminal, for the verdict a user looks for; never in a pipe,
// never in JSON, never with NO_COLOR or --color never. The terminal is a
// pty that script(1) opens for the run.
TEST(Kt47Tool, ColourOnATerminalOnlyAndAsAsked) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to open a terminal";
    // Only the verdict is coloured, and the colour is reset straight after it. The beginning of
    // the line, "set-id: 12 -> 34, ", stays outside the escape codes.
    const std::string green = "\x1b[32mread back at 34\x1b[0m";
    const std::string plain = "set-id: 12 -> 34, read back at 34";
    // Hides the Case of the outer namespace inside this test. These cases vary the terminal and
    // the environment, which Check has no way to set.
    struct Case {
        const char* name;
        bool terminal;
        std::vector<std::string> options;  // before set-id 34
        // Unset and empty are different states of the environment and both are tested: an empty
        // NO_COLOR counts as no request and leaves the colour on, while "1" turns it off.
        std::string noColour;              // NO_COLOR's value, or "-" for unset
        bool coloured;
    };
    const Case cases[] = {
        {"a terminal", true, {}, "-", true},
        {"a terminal, NO_COLOR", true, {}, "1", false},
        {"a terminal, NO_COLOR empty", true, {}, "", true},
        {"a terminal, --color never", true, {"--color", "never"}, "-", false},
        {"a terminal, --color always beats NO_COLOR", true, {"--color=always"}, "1", true},
        {"a terminal, JSON", true, {"--json"}, "-", false},
        {"a pipe", false, {}, "-", false},
        {"a pipe, --color auto", false, {"--color", "auto"}, "-", false},
        {"a pipe, --color always", false, {"--color", "always"}, "-", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.push_back("set-id");
        args.push_back("34");
        // The bare name NO_COLOR, without an equals sign, asks for the variable to be unset, so
        // that a value in the environment of whoever runs the tests does not decide the result.
        // KT47_SIM also travels this way and not on the command line, where the shell would end
        // the command at its semicolon.
        std::vector<std::string> env{"KT47_SIM=master=1;child=12", c.noColour == "-" ? "NO_COLOR" : "NO_COLOR=" + c.noColour};
        ProcessResult run;
        if (c.terminal) {
            // script takes one command line for a shell, so the arguments are joined with blanks
            // and no quoting. That works for the options in this table; one with a blank or a
            // shell character in it would need quotes.
            std::string line = KT47_SIMULATED;
            for (const std::string& arg : args) line += " " + arg;
            // With -e script hands on the exit code of the command, which the check below relies
            // on; -q drops its own start and end messages, and the recording goes to /dev/null.
            run = RunProcess("/usr/bin/script", {"-qec", line, "/dev/null"}, "", env);
        } else {
            run = RunProcess(KT47_SIMULATED, args, "", env);
        }
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // Looks at the first option only, so a case that adds other options to --json must keep it
        // in front.
        const bool json = !c.options.empty() && c.options[0] == "--json";
        if (!json) {
            // A search and not an equality, because a terminal turns each line end into a carriage
            // return and a line feed, and the same check serves the pipe.
            EXPECT_NE(run.out.find(c.coloured ? "set-id: 12 -> 34, " + green : plain), std::string::npos) << run.out;
        }
        // Tested both ways for every case, JSON included: an escape character anywhere in the
        // output of an uncoloured run fails, even if the verdict itself is plain.
        EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.coloured) << run.out;
    }
    // A colour that is no choice is a usage error.
    const ToolRun bad = RunKt47("", {"--color", "blue", "get-id"});
    EXPECT_EQ(bad.process.exitCode, 2);
    EXPECT_EQ(bad.process.err, "kt47: --color takes auto, always or never, not 'blue'\n");
    EXPECT_FALSE(bad.logWritten);
}

}  // namespace
