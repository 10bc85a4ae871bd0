#include "tool/kt47/StopSignal.h"

#include <atomic>
#include <csignal>

#include "kt47/platform/Platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tool {

namespace {

// Lock-free, so that the handler may touch them (on Windows it runs on a
// thread of its own).
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the handler needs lock-free atomics");
std::atomic<int> heeding{0};  // how many HeedStop live
std::atomic<int> noted{0};    // 0, or which stop was noted (see StopName)

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (heeding.load() == 0) return FALSE;  // the default: the process ends
    noted.store(event == CTRL_C_EVENT ? 1 : 2);
    return TRUE;
}
#else
void OnSignal(int signal) {
    if (heeding.load() == 0) {
        // Nobody heeds it: end as without a handler, by the signal itself
        // (delivered again once this handler returns).
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    noted.store(signal == SIGINT ? 1 : 2);
}
#endif

}  // namespace

void CatchStopSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // Interrupted system calls go on: a cycle's exchange is not cut short.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) {
        // A signal the parent ignores stays ignored (a background job's SIGINT).
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
#endif
}

HeedStop::HeedStop(bool heed) : heed_(heed) {
    if (heed_) heeding.fetch_add(1);
}
HeedStop::~HeedStop() {
    if (heed_) heeding.fetch_sub(1);
}

bool StopNoted() { return noted.load() != 0; }

const char* StopName() {
    switch (noted.load()) {
#ifdef _WIN32
        case 1: return "Ctrl-C";
        case 2: return "Ctrl-Break";
#else
        case 1: return "SIGINT";
        case 2: return "SIGTERM";
#endif
        default: return "";
    }
}

bool StopPause::Pause(std::uint32_t ms) {
    if (StopNoted()) return false;
    platform::SleepMilliseconds(ms);
    return !StopNoted();
}

}  // namespace tool
