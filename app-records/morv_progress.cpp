/*
 * Maps stages to their texts and back through one table, and turns the byte counts of a sample
 * into the fraction shown and an estimate of the time left, keeping no state between calls.
 */
#include "app-records/morv_progress.h"

#include <algorithm>
#include <array>

namespace morve::app {

namespace {

// Indexed by the enumerator's number, so the order must match the enum: "PREP" at 0 is idle,
// "Failed" at 11 is failed.
constexpr std::array<std::string_view, 12> kRawValues{
    "PREP",       "Authorization", "Preparing",      "WAITING_DESTRUCTIVE_CONFIRMATION",
    "Target Admission", "Formatting", "Copying",     "Verifying",
    "Host Returning",   "Cancelling", "Complete",    "Failed"};

}  // namespace

std::optional<RoroMorvStage> stageFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == text) return static_cast<RoroMorvStage>(i);
  }
  return std::nullopt;
}

std::string_view rawValue(RoroMorvStage stage) { return kRawValues[static_cast<std::size_t>(stage)]; }

double RoroMorvProgress::fraction() const {
  if (totalBytes == 0) return 0;
  double value = std::min(1.0, static_cast<double>(completedBytes) / static_cast<double>(totalBytes));
  if (phaseID && !phaseComplete) value = std::min(value, 0.999);
  return value;
}

std::optional<std::int64_t> RoroMorvProgress::remainingSeconds(double elapsed) const {
  if (elapsed < 5 || totalBytes == 0) return std::nullopt;
  const double f = std::min(1.0, static_cast<double>(completedBytes) / static_cast<double>(totalBytes));
  if (f < 0.01) return std::nullopt;
  if (completedBytes == 0 || completedBytes >= totalBytes) return std::nullopt;
  double p = f;
  double q = 1 - f;
  // An open phase keeps 0.1 % of the work ahead: at 0.9999 after 1000 s this gives 1 s, not 0.
  if (phaseID && !phaseComplete && f >= 0.999) {
    p = 0.999;
    q = 1 - 0.999;
  }
  // At 25 % after 60 s: 60 * 0.75 / 0.25 = 180.
  const double remaining = elapsed * q / p;
  return std::min<std::int64_t>(static_cast<std::int64_t>(remaining), 86400);
}

}  // namespace morve::app
