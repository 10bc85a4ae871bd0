// Runs a Windows build of the ID tool (for the kt47-* scenarios the kt47
// command, for the contract scenario the D2XX contract program) as a child
// process with a scenario's input on its standard input and compares its
// standard output byte for byte and its exit code; where the scenario says,
// also what it sent to the tests' stand-in FTD2XX.dll and a line of its
// standard error. Built for Windows; run under Wine by CTest and by the test
// of the release zip, which puts the right FTD2XX.dll (or none) beside the
// program first.
//   dialogue-runner PROGRAM SCENARIO
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Scenario {
    const char* name;
    const char* bus;  // KT47_SIM, nullptr: unset
    const char* input;
    // The console bytes in the C runtime's text mode: every "\n" written
    // arrives as "\r\n", so "\r\n" arrives as "\r\r\n".
    const char* out;
    DWORD exitCode;
    const char* arguments = nullptr;  // the command line after the program's name
    const char* standIn = nullptr;    // STAND_IN_FTD2XX, nullptr: unset
    const char* wire = nullptr;       // what the stand-in recorded, one line per FT_Write; nullptr: not looked at
    const char* errHas = nullptr;     // text that standard error must hold; nullptr: not looked at
};

#ifndef KT47_VERSION
#error "KT47_VERSION: the project's version"
#endif
// Without FTDI's driver, and beside the simulator's FTD2XX.dll.
#define KT47_NOT_INSTALLED                                                                                  \
    "FTDI's D2XX driver (FTD2XX.dll) is not installed: install it from https://ftdichip.com/drivers/d2xx-drivers/ " \
    "(the setup program for Windows), then run this again"
#define KT47_SIMULATOR_REFUSED \
    "is the KT47 simulator's DLL, not FTDI's driver: remove it and install FTDI's D2XX driver from " \
    "https://ftdichip.com/drivers/d2xx-drivers/\r\n"
#define KT47_SETID_HAPPY                                                                        \
    "Open KT47 OK\r\nOpen Child Module OK\r\nCurrent ID:12\r\r\nInput New ID 0-254(Exit: 255):" \
    "Set new ID OK\r\r\nClose KT47 OK\r\n"
#define KT47_SETID_NO_DEVICE "Open KT47 Error:No FT device found\r\r\n\r\n"

const Scenario kScenarios[] = {
    {"happy", nullptr, "34\n", KT47_SETID_HAPPY, 1},
    {"no-device", "none", "34\n", KT47_SETID_NO_DEVICE, 0},
    {"exit-255", nullptr, "255\n",
     "Open KT47 OK\r\nOpen Child Module OK\r\nCurrent ID:12\r\r\nInput New ID 0-254(Exit: 255):", 0},
    {"attach-fails", "child=12;fault=silent@1", "34\n",
     "Open KT47 OK\r\nOpen Child Module Error:Unable to open ID=255 module\r\r\n\r\n", 0},
    {"reads-back-another-id", "child=12,keepid", "34\n",
     "Open KT47 OK\r\nOpen Child Module OK\r\nCurrent ID:12\r\r\nInput New ID 0-254(Exit: 255):"
     "Set new ID Failed\r\r\nClose KT47 OK\r\n",
     1},
    {"negative-input", nullptr, "-2\n",
     "Open KT47 OK\r\nOpen Child Module OK\r\nCurrent ID:12\r\r\nInput New ID 0-254(Exit: 255):Not a valid ID\r\r\n",
     0},
    // The D2XX contract against the simulated FTD2XX.dll: two masters, the
    // first with ID 7. Its rows' findings go to standard error.
    {"contract", "master=7,serial:KT47-C7,location:0x2104;child=12;master=9,serial:KT47-C9;child=40", "",
     "d2xx contract: PASSED\r\n", 0, "7"},
    // The kt47 command: one operation per run, its failures on standard
    // error (so standard output stays empty) and told by the exit code.
    {"kt47-list", "master=1,serial:A100,location:0x21;child=12", "",
     "index  serial            location    busy  description\r\n"
     "    0  A100              0x00000021  no    KT47 master\r\n",
     0, "list"},
    {"kt47-list-probe", "master=1,serial:A100,location:0x21;child=12", "",
     "index  serial            location    busy  master  description\r\n"
     "    0  A100              0x00000021  no    1       KT47 master\r\n",
     0, "list --probe"},
    {"kt47-list-json", "master=1,serial:A100,location:0x21;child=12", "",
     "{\"busy\":false,\"description\":\"KT47 master\",\"index\":0,\"location\":33,\"master_id\":null,"
     "\"probed\":false,\"serial\":\"A100\",\"type\":\"device\"}\r\n",
     0, "--json list"},
    {"kt47-get-id", "master=1,serial:A100;child=12", "", "12\r\n", 0, "--serial A100 get-id"},
    {"kt47-set-id", "master=1;child=12", "", "set-id: 12 -> 34, read back at 34\r\n", 0, "set-id 34"},
    {"kt47-set-id-taken", "master=1;child=12;child=34", "", "", 6, "--id 12 set-id 34"},
    {"kt47-no-device", "none", "", "", 3, "get-id"},

    // The programs built for FTDI's driver, beside the tests' stand-in
    // FTD2XX.dll: the dialogue and its four relay requests as the protocol
    // has them, and kt47's operations.
    {"stand-in-happy", nullptr, "34\n", KT47_SETID_HAPPY, 1, nullptr, "12",
     "08 01 00 FF 02 00 03 00 00 00\n08 01 00 FF 02 00 03 00 05 05\n08 01 00 0C 03 00 02 00 04 22 26\n"
     "08 01 00 22 02 00 03 00 05 05\n"},
    {"stand-in-no-device", nullptr, "34\n", KT47_SETID_NO_DEVICE, 0, nullptr, "none", ""},
    {"stand-in-exit-255", nullptr, "255\n",
     "Open KT47 OK\r\nOpen Child Module OK\r\nCurrent ID:12\r\r\nInput New ID 0-254(Exit: 255):", 0, nullptr, "12"},
    {"kt47-stand-in-version", nullptr, "", "kt47 " KT47_VERSION "\r\nD2XX backend: ftd2xx (FTDI's FTD2XX.dll 3.02.15)\r\n",
     0, "--version"},
    {"kt47-stand-in-list", nullptr, "",
     "index  serial            location    busy  master  description\r\n"
     "    0  STANDIN1          0x00000031  no    1       KT47 master\r\n",
     0, "list --probe"},
    {"kt47-stand-in-get-id", nullptr, "", "12\r\n", 0, "--serial STANDIN1 get-id", "12"},
    {"kt47-stand-in-set-id", nullptr, "", "set-id: 12 -> 34, read back at 34\r\n", 0, "set-id 34", "12"},
    {"kt47-stand-in-set-id-taken", nullptr, "", "", 6, "--id 12 set-id 34", "12,34"},

    // Without FTDI's driver: help, version and usage errors work; an
    // operation says to install the driver (kt47-setid within its own exit
    // codes: no device found).
    {"kt47-no-driver-version", nullptr, "", "kt47 " KT47_VERSION "\r\nD2XX backend: ftd2xx (" KT47_NOT_INSTALLED ")\r\n",
     0, "--version"},
    {"kt47-no-driver-usage", nullptr, "", "", 2, "set-id 255", nullptr, nullptr,
     "kt47: set-id: NEW takes a decimal number from 0 to 254 (255 is reserved), not '255'\r\n"},
    {"kt47-no-driver-get-id", nullptr, "", "", 4, "get-id", nullptr, nullptr, "kt47: " KT47_NOT_INSTALLED "\r\n"},
    {"kt47-no-driver-json", nullptr, "", "{\"error\":\"" KT47_NOT_INSTALLED "\",\"exit\":4,\"type\":\"error\"}\r\n", 4,
     "--json set-id 34"},
    // doctor tells it as its first check, with what to do, and stops there.
    {"kt47-no-driver-doctor", nullptr, "",
     "not ok  backend: " KT47_NOT_INSTALLED "\r\n        what to do: on Windows install FTDI's D2XX driver; on Linux "
     "check that libusb reaches the USB (kt47 runs on libftdi1)\r\n",
     4, "doctor"},
    {"setid-no-driver", nullptr, "34\n", KT47_SETID_NO_DEVICE, 0, nullptr, nullptr, nullptr,
     "kt47-setid: " KT47_NOT_INSTALLED "\r\n"},

    // Beside an FTD2XX.dll that lacks a function the programs call.
    {"kt47-incomplete-driver", nullptr, "", "", 4, "get-id", nullptr, nullptr,
     ") has no FT_Purge: it is not FTDI's D2XX driver, or too old a one; install the current driver from "
     "https://ftdichip.com/drivers/d2xx-drivers/\r\n"},

    // Beside the simulator's FTD2XX.dll (with a bus set up that would
    // answer): refused before anything is sent.
    {"kt47-on-simulator-get-id", "master=1;child=12", "", "", 4, "get-id", nullptr, nullptr, KT47_SIMULATOR_REFUSED},
    {"kt47-on-simulator-set-id", "master=1;child=12", "", "", 4, "set-id 34", nullptr, nullptr, KT47_SIMULATOR_REFUSED},
    {"setid-on-simulator", "master=1;child=12", "34\n", KT47_SETID_NO_DEVICE, 0, nullptr, nullptr, nullptr,
     KT47_SIMULATOR_REFUSED},
};

std::string Escaped(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        char hex[8];
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// A new empty file's name in the temporary folder.
bool TemporaryName(std::string* path) {
    char folder[MAX_PATH], name[MAX_PATH];
    if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "kt47", 0, name) == 0) return false;
    *path = name;
    return true;
}

// A file for the child to write to, removed when closed; inheritable.
HANDLE TemporaryFile(std::string* path) {
    if (!TemporaryName(path)) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path->c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ContentOf(HANDLE file) {
    std::string content;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char chunk[512];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
    return content;
}

struct Seen {
    std::string out, err, wire;
    DWORD exitCode = 0;
};

bool Run(const std::string& program, const Scenario& scenario, Seen* seen) {
    SetEnvironmentVariableA("KT47_SIM", scenario.bus);  // nullptr removes it
    SetEnvironmentVariableA("STAND_IN_FTD2XX", scenario.standIn);
    std::string errPath, wirePath;
    HANDLE errFile = TemporaryFile(&errPath);
    if (errFile == INVALID_HANDLE_VALUE || !TemporaryName(&wirePath)) return false;
    SetEnvironmentVariableA("STAND_IN_FTD2XX_WIRE", scenario.wire != nullptr ? wirePath.c_str() : nullptr);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0)) return false;
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errFile;
    PROCESS_INFORMATION process{};
    std::string commandLine = "\"" + program + "\"";
    if (scenario.arguments != nullptr) commandLine += std::string(" ") + scenario.arguments;
    // Wine under load now and then fails to start a process (error 1359);
    // the program has not run then, so starting it again tests the same.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0) Sleep(500);
        started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process) != 0;
        if (!started) std::fprintf(stderr, "cannot start %s (error %lu)\n", program.c_str(), GetLastError());
    }
    if (!started) return false;
    CloseHandle(inRead);
    CloseHandle(outWrite);
    DWORD written = 0;
    WriteFile(inWrite, scenario.input, static_cast<DWORD>(std::strlen(scenario.input)), &written, nullptr);
    CloseHandle(inWrite);

    char chunk[512];
    DWORD got = 0;
    while (ReadFile(outRead, chunk, sizeof chunk, &got, nullptr) && got > 0) seen->out.append(chunk, got);
    CloseHandle(outRead);
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        std::fprintf(stderr, "%s did not end\n", program.c_str());
        return false;
    }
    GetExitCodeProcess(process.hProcess, &seen->exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    seen->err = ContentOf(errFile);
    std::fputs(seen->err.c_str(), stderr);  // the program's own findings, as it wrote them
    CloseHandle(errFile);
    // The stand-in appends to the wire file by its name.
    if (FILE* wire = std::fopen(wirePath.c_str(), "rb")) {
        while ((got = static_cast<DWORD>(std::fread(chunk, 1, sizeof chunk, wire))) > 0) seen->wire.append(chunk, got);
        std::fclose(wire);
    }
    DeleteFileA(wirePath.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dialogue-runner PROGRAM SCENARIO\n");
        return 2;
    }
    for (const Scenario& scenario : kScenarios) {
        if (std::strcmp(scenario.name, argv[2]) != 0) continue;
        Seen seen;
        if (!Run(argv[1], scenario, &seen)) return 1;
        bool passed = true;
        if (seen.out != scenario.out) {
            std::printf("FAILED: output differs\n  got:  %s\n  want: %s\n", Escaped(seen.out).c_str(),
                        Escaped(scenario.out).c_str());
            passed = false;
        }
        if (seen.exitCode != scenario.exitCode) {
            std::printf("FAILED: exit code %lu, want %lu\n", seen.exitCode, scenario.exitCode);
            passed = false;
        }
        if (scenario.wire != nullptr && seen.wire != scenario.wire) {
            std::printf("FAILED: the wire differs\n  got:  %s\n  want: %s\n", Escaped(seen.wire).c_str(),
                        Escaped(scenario.wire).c_str());
            passed = false;
        }
        if (scenario.errHas != nullptr && seen.err.find(scenario.errHas) == std::string::npos) {
            std::printf("FAILED: standard error lacks %s\n  got: %s\n", Escaped(scenario.errHas).c_str(),
                        Escaped(seen.err).c_str());
            passed = false;
        }
        if (passed) std::printf("PASSED: %s\n", scenario.name);
        return passed ? 0 : 1;
    }
    std::fprintf(stderr, "unknown scenario %s\n", argv[2]);
    return 2;
}
