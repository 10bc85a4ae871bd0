/*
 * Reads the wall clock as milliseconds since 1970 and formats such times as fixed-width UTC text,
 * splitting off the milliseconds because the calendar conversion works in whole seconds.
 */
#include "kt47/bus/UtcTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace bus {

std::int64_t UnixNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string IsoTimeOf(std::int64_t unixMs) {
    // Floor division, so that a time before 1970 keeps its ms within 0-999.
    const std::int64_t seconds = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
    // For -1, seconds is (-1 - 999) / 1000 = -1 and ms is -1 + 1000 = 999, giving
    // 1969-12-31T23:59:59.999Z.
    const int ms = static_cast<int>(unixMs - seconds * 1000);
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order.
    gmtime_s(&utc, &time);
#else
    gmtime_r(&time, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

std::string UtcNow() { return IsoTimeOf(UnixNowMs()); }

}  // namespace bus
