// The counting phase's progress as the workspace publishes it to the
// window: taken from the runner's live state ("live") while it tells
// "Copying" or "Verifying" with bytes that add up, and nothing otherwise.
// Its document, as the workspace's published state writes it, holds
// "stage" (the phase text), "completedBytes", "totalBytes",
// "phaseComplete" and, where the runner told them, "phaseID",
// "measuredElapsed" and "estimatedRemainingSeconds".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/runner_phase.h"
#include "core/protocol/runner_messages.h"

namespace morve::RunnerMessages {

struct LiveProgress {
  runner_phase::Id phase = runner_phase::Id::copying;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;
  bool phaseComplete = false;
  std::optional<std::string> phaseId;
  std::optional<double> phaseElapsedSeconds;
  std::optional<std::int64_t> estimatedRemainingSeconds;

  // The progress `live` tells: nothing outside the two counting phases,
  // without both counts, with no total or with more done than the total.
  static std::optional<LiveProgress> of(const LiveState& live);

  Json toJson() const;
  // Nothing for a value that is no object, a "stage" that is no counting
  // phase's text, counts missing or of another type, or another member
  // above of another type.
  static std::optional<LiveProgress> read(const Json& value);
  bool operator==(const LiveProgress&) const = default;
};

}  // namespace morve::RunnerMessages
