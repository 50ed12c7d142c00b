// Time as the system reads it: uptime is CLOCK_MONOTONIC, wall time is UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace morve {

std::uint64_t uptimeMilliseconds();
std::uint64_t uptimeNanoseconds();
double uptimeSeconds();

// "2026-12-17T18:51:06Z": ISO 8601, UTC, whole seconds.
std::string iso8601Utc(std::time_t secondsSinceEpoch);
// The same with milliseconds: "2026-12-17T18:51:06.123Z".
std::string iso8601UtcMilliseconds(const struct timespec& when);
std::string iso8601UtcNow();

// The reports' local timestamp: "2026-12-17 19:51:06 GMT+01:00" in the
// computer's time zone ("GMT" alone at no offset), the form of the Unicode
// pattern "yyyy-MM-dd HH:mm:ss ZZZZ" in "en_US_POSIX"; every report and
// the terminal lines that name a moment use it.
std::string localTimestamp(std::time_t secondsSinceEpoch);

}  // namespace morve
