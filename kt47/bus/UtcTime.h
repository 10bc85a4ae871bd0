// Wall times as the assignment log and watch's changes write them: ISO 8601
// in UTC with milliseconds, "2026-12-19T04:01:02.250Z".
#pragma once

#include <cstdint>
#include <string>

namespace bus {

// The wall clock: ms since 1970 (UTC).
std::int64_t UnixNowMs();

// A wall time in ms since 1970, as ISO 8601 UTC with ms.
std::string IsoTimeOf(std::int64_t unixMs);

// The present time so.
std::string UtcNow();

}  // namespace bus
