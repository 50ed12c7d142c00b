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

}  // namespace morve
