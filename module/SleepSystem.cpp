/*
 * Blocks the calling thread for at least the given number of milliseconds.
 */
#include <chrono>
#include <thread>

#include "module/Sleep.h"

namespace platform {

void SleepMilliseconds(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
