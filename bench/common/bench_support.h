// What the whole-road benchmarks (MORV and APPEND) share: timing, the
// payload's size, a one-core SHA-256 read-back, how a figure is printed and
// where the runs' timed lines are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/common/goals.h"
#include "e2e/morv_road.h"

namespace morve::bench {

using Clock = std::chrono::steady_clock;

inline constexpr double kMiB = 1024.0 * 1024.0;

double secondsSince(Clock::time_point start);

// The processor seconds (user and system) of every child this process has
// reaped so far, and of theirs that were reaped in turn. The difference
// around a step is its processor time, which a busy machine stretches much
// less than its wall time.
double reapedChildrenProcessorSeconds();

// The bytes of every regular file below `folder`.
std::uint64_t payloadBytesOf(const std::filesystem::path& folder);

// One core, OpenSSL's SHA-256, every file below `folder`.
void hashEveryFile(const std::filesystem::path& folder);

// One figure line, its name padded to `width`; "(no figure)" for a
// negative time (a step that failed or did not run).
void figure(const char* what, double seconds, int width);

// With MORVE_BENCH_LOGS set to a folder, `text` is kept there as `name`;
// otherwise nothing happens.
void keepLogs(const std::string& name, const std::string& text);

// A run's lines, each with its time since the start, then its clients' logs.
std::string timedLines(const e2e::MarnockRun& run);

}  // namespace morve::bench
