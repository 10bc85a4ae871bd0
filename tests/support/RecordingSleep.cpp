/*
 * Defines the platform's sleep so that it appends each requested duration to one process-wide list
 * instead of waiting.
 */
#include "tests/support/RecordingSleep.h"

#include "kt47/platform/Platform.h"

namespace recording_sleep {

std::vector<std::uint32_t>& Calls() {
    static std::vector<std::uint32_t> calls;
    return calls;
}

}  // namespace recording_sleep

namespace platform {

void SleepMilliseconds(std::uint32_t ms) { recording_sleep::Calls().push_back(ms); }

}  // namespace platform
