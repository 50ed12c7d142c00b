/*
 * Reads the system clocks and turns moments into text. Both clock reads go through one helper that
 * throws ClockError on failure, and the UTC forms share one formatter, for which a negative
 * millisecond count means whole seconds. No state is kept between calls: gmtime_r and localtime_r
 * fill a struct local to each call.
 */
#include "platform/clock.h"

#include <cerrno>
#include <cstdio>

#include "platform/errno_text.h"
#include "platform/facility_error.h"

namespace morve {

const char* name(ClockErrorCode code) {
  switch (code) {
    case ClockErrorCode::clockUnreadable:
      return "clockUnreadable";
    case ClockErrorCode::outOfRange:
      return "outOfRange";
  }
  return "clockUnreadable";
}

namespace {

struct timespec readClock(clockid_t clock) {
  struct timespec now {};
  if (clock_gettime(clock, &now) != 0) {
    throw ClockError(ClockErrorCode::clockUnreadable, "clock_gettime: " + errnoDescription(errno));
  }
  return now;
}

std::string formatUtc(std::time_t seconds, int milliseconds) {
  struct tm parts {};
  if (gmtime_r(&seconds, &parts) == nullptr) throw ClockError(ClockErrorCode::outOfRange, "time out of range");
  char text[96];
  if (milliseconds < 0) {
    // tm_year counts from 1900 and tm_mon from 0, so December 2026 is held as 126 and 11 and
    // printed as 2026-12.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  milliseconds);
  }
  return text;
}

}  // namespace

std::uint64_t uptimeNanoseconds() {
  const struct timespec now = readClock(CLOCK_MONOTONIC);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t uptimeMilliseconds() { return uptimeNanoseconds() / 1'000'000ULL; }

double uptimeSeconds() { return static_cast<double>(uptimeNanoseconds()) / 1e9; }

std::string iso8601Utc(std::time_t secondsSinceEpoch) { return formatUtc(secondsSinceEpoch, -1); }

std::string iso8601UtcMilliseconds(const struct timespec& when) {
  // Integer division cuts rather than rounds: 999,999,999 ns gives 999, so the field keeps three
  // digits and the second needs no carry.
  return formatUtc(when.tv_sec, static_cast<int>(when.tv_nsec / 1'000'000));
}

std::string iso8601UtcNow() { return iso8601Utc(readClock(CLOCK_REALTIME).tv_sec); }

std::string localTimestamp(std::time_t secondsSinceEpoch) {
  struct tm parts {};
  if (localtime_r(&secondsSinceEpoch, &parts) == nullptr) throw ClockError(ClockErrorCode::outOfRange, "time out of range");
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d GMT", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string stamp = text;
  if (const long offset = parts.tm_gmtoff; offset != 0) {
    // The sign is printed apart, so the hour and minute come from the magnitude. An offset of
    // -12600 s gives 12600 / 3600 = 3 and (12600 / 60) % 60 = 30, written "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
    stamp += text;
  }
  return stamp;
}

}  // namespace morve
