// The stand-ins' steps for a test that looks at every phase in turn: a
// stand-in told to step holds before each of its named steps until the test
// opens that step's gate, a file "step-<name>" beside the stand-in's own
// program, so each phase lasts exactly as long as the test looks at it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace morve::runner::testing {

// The gate of `step` beside the program at `program`.
inline std::filesystem::path stepGate(const std::filesystem::path& program, std::string_view step) {
  return program.parent_path() / ("step-" + std::string(step));
}

// Holds until the gate of `step` beside this program is open, or `stop`
// (when given) holds; whether the gate opened.
inline bool awaitStep(std::string_view step, const std::function<bool()>& stop = {}) {
  const std::filesystem::path gate = stepGate(std::filesystem::read_symlink("/proc/self/exe"), step);
  for (;;) {
    std::error_code absent;
    if (std::filesystem::exists(gate, absent)) return true;
    if (stop && stop()) return false;
    ::usleep(20000);
  }
}

}  // namespace morve::runner::testing
