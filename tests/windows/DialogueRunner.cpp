// Runs a Windows build of the ID tool (for the kt47-* scenarios the kt47
// command, for the contract scenario the D2XX contract program) as a child
// process with a scenario's input on its standard input and compares its
// standard output byte for byte and its exit code. Built for Windows; run
// under Wine by CTest.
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
};

const Scenario kScenarios[] = {
    {"happy", nullptr, "34\n",
     "Open KT47 OK\r\nOpen Child Module OK\r\nCurrent ID:12\r\r\nInput New ID 0-254(Exit: 255):"
     "Set new ID OK\r\r\nClose KT47 OK\r\n",
     1},
    {"no-device", "none", "34\n", "Open KT47 Error:No FT device found\r\r\n\r\n", 0},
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
     "index  serial            location    busy  master  description\r\n"
     "    0  A100              0x00000021  no    1       KT47 master\r\n",
     0, "list"},
    {"kt47-list-json", "master=1,serial:A100,location:0x21;child=12", "",
     "{\"busy\":false,\"description\":\"KT47 master\",\"index\":0,\"location\":33,\"master_id\":1,"
     "\"serial\":\"A100\"}\r\n",
     0, "--json list"},
    {"kt47-get-id", "master=1,serial:A100;child=12", "", "12\r\n", 0, "--serial A100 get-id"},
    {"kt47-set-id", "master=1;child=12", "", "set-id: 12 -> 34, read back at 34\r\n", 0, "set-id 34"},
    {"kt47-set-id-taken", "master=1;child=12;child=34", "", "", 6, "--id 12 set-id 34"},
    {"kt47-no-device", "none", "", "", 3, "get-id"},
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

bool Run(const std::string& program, const Scenario& scenario, std::string* out, DWORD* exitCode) {
    SetEnvironmentVariableA("KT47_SIM", scenario.bus);  // nullptr removes it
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
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::string commandLine = "\"" + program + "\"";
    if (scenario.arguments != nullptr) commandLine += std::string(" ") + scenario.arguments;
    if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", program.c_str(), GetLastError());
        return false;
    }
    CloseHandle(inRead);
    CloseHandle(outWrite);
    DWORD written = 0;
    WriteFile(inWrite, scenario.input, static_cast<DWORD>(std::strlen(scenario.input)), &written, nullptr);
    CloseHandle(inWrite);

    char chunk[512];
    DWORD got = 0;
    while (ReadFile(outRead, chunk, sizeof chunk, &got, nullptr) && got > 0) out->append(chunk, got);
    CloseHandle(outRead);
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        std::fprintf(stderr, "%s did not end\n", program.c_str());
        return false;
    }
    GetExitCodeProcess(process.hProcess, exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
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
        std::string out;
        DWORD exitCode = 0;
        if (!Run(argv[1], scenario, &out, &exitCode)) return 1;
        bool passed = true;
        if (out != scenario.out) {
            std::printf("FAILED: output differs\n  got:  %s\n  want: %s\n", Escaped(out).c_str(),
                        Escaped(scenario.out).c_str());
            passed = false;
        }
        if (exitCode != scenario.exitCode) {
            std::printf("FAILED: exit code %lu, want %lu\n", exitCode, scenario.exitCode);
            passed = false;
        }
        if (passed) std::printf("PASSED: %s\n", scenario.name);
        return passed ? 0 : 1;
    }
    std::fprintf(stderr, "unknown scenario %s\n", argv[2]);
    return 2;
}
