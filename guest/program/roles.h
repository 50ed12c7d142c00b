// The three things the reference guest does, one per initial RAM disk. Each
// prints its transcript on `console` and returns the program's exit status
// (0 when it printed a passing, cancelled or failure transcript to the end).
#pragma once

#include <string>

#include "guest/program/append_lines.h"
#include "guest/program/runtime.h"

namespace morve::guest {

// Where the guest mounts what it is given.
inline constexpr const char* kPayloadRoot = "/run/morve/payload";
inline constexpr const char* kControlRoot = "/run/morve/control";
inline constexpr const char* kTargetRoot = "/run/morve/target";

int runWriter(Console& console, const BootParameters& parameters);
int runVerifier(Console& console, const BootParameters& parameters);
int runProbe(Console& console);
// The source reader's inspection: the one disk, only read, and the cache
// share "ext_source_cache", the only place it writes.
int runSourceInspection(Console& console);
// One phase of an append onto a target that already holds a file system.
int runAppend(Console& console, const BootParameters& parameters, append::Phase phase);

// The benchmark's reference steps ("mkfs", "hash") in place of a role.
int runBench(Console& console, const BootParameters& parameters, const std::string& step);

}  // namespace morve::guest
