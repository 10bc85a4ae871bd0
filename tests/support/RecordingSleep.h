// A sleep for tests that returns at once and records what was asked.
#pragma once

#include <cstdint>
#include <vector>

namespace recording_sleep {

std::vector<std::uint32_t>& Calls();

}  // namespace recording_sleep
