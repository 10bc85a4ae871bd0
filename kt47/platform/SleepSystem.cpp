/*
 * Blocks the calling thread for a number of milliseconds and reads a monotonic millisecond count.
 * That count's starting point is arbitrary, so only the difference between two readings means
 * anything.
 */
#include "kt47/platform/Platform.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <thread>
#endif

namespace platform {

void SleepMilliseconds(std::uint32_t ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

std::uint64_t NowMilliseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace platform
