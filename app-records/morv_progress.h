// Where a run stands and how far it got: the stage (its raw values are the
// runner's phase words), one progress sample with the fraction shown and an
// extrapolated remaining time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morve::app {

enum class RoroMorvStage {
  idle,
  authorizing,
  preparing,
  confirming,
  capturing,
  formatting,
  copying,
  verifying,
  hostReturning,
  cancelling,
  complete,
  failed,
};

// Exact, case-sensitive; nothing for any other text.
std::optional<RoroMorvStage> stageFromRawValue(std::string_view text);
std::string_view rawValue(RoroMorvStage stage);

struct RoroMorvProgress {
  RoroMorvStage stage = RoroMorvStage::idle;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> phaseID;
  bool phaseComplete = false;
  std::optional<double> measuredElapsed;
  std::optional<std::int64_t> estimatedRemainingSeconds;

  // Completed over total, capped at 1; 0.999 at most while a reported phase
  // is not complete.
  double fraction() const;
  // Whole seconds left, extrapolated from `elapsed` (at least 5 s) and the
  // fraction (at least 1 %), at most a day; nothing otherwise.
  std::optional<std::int64_t> remainingSeconds(double elapsed) const;

  bool operator==(const RoroMorvProgress&) const = default;
};

}  // namespace morve::app
