// The oven panel's third line: how far the current work has come. A batch
// counts its closed targets; a source or target being read, a recovery or
// an append's early phases count the seconds since they began; the start of
// a verification shows a spinner alone; copying and verifying show a bar
// with the percentage and the time left. Times are wall-clock seconds, read
// by the caller, so tests drive the clock by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app-records/morv_progress.h"
#include "core/protocol/live_progress.h"
#include "core/protocol/runner_messages.h"
#include "strings/localization.h"

namespace morve::app::window {

// Where the time left of a phase is measured from: the first sample in
// which its bytes had moved, and when the window saw it. A phase opens with
// seconds of set-up before its first byte moves, and a window may join a
// phase already under way; counting either as copying time would promise
// a copy several times longer than it is.
struct ProgressPace {
  double since = 0;
  std::uint64_t bytes = 0;

  // The pace of `progress` as seen at `now`, started with the first moving
  // sample of a phase; `pace` is reset by the caller when the phase changes.
  static void observe(std::optional<ProgressPace>& pace, std::uint64_t completedBytes, double now);
  // The seconds left at the rate since the pace began; none until five
  // seconds and one hundredth of the rest have passed since.
  std::optional<std::int64_t> remaining(const RoroMorvProgress& progress, double now) const;
};

struct OvenStatusFacts {
  bool multipleTargetBatch = false;
  int closedRows = 0;
  int selectedTargets = 0;
  bool sourceLoading = false;
  std::optional<double> sourceLoadingStartedAt;
  std::string phase;
  // When each running read-only inspection of a target began.
  std::vector<double> targetLoading;
  std::optional<double> phaseStartedAt;
  RunnerMessages::JobOperation operation = RunnerMessages::JobOperation::morv;
  bool busy = false;
  bool confirmationPending = false;
  bool preparingVerification = false;
  bool morvRunning = false;
  RoroMorvStage stage = RoroMorvStage::idle;
  std::optional<RoroMorvProgress> liveProgress;
  // Where the current phase's bytes were first seen moving.
  std::optional<ProgressPace> progressPace;
  double now = 0;
};

struct OvenStatus {
  enum class Kind { empty, closedCount, elapsed, spinner, progress };
  Kind kind = Kind::empty;
  // The count or the elapsed seconds; for a bar, the percentage and the
  // remaining time. A spinner alone carries its accessible name.
  std::string text;
  double fraction = 0;
  std::string percent;
  std::string remaining;
  bool operator==(const OvenStatus&) const = default;
};

OvenStatus ovenStatus(const OvenStatusFacts& facts, const AlphaStrings& strings);

// The remaining-time text of a progress sample: a reported phase says its
// own estimate; otherwise it is extrapolated from the bytes moved since the
// pace began.
std::string progressRemaining(const RoroMorvProgress& progress, const std::optional<ProgressPace>& pace, double now,
                              const AlphaStrings& strings);

// The workspace's progress as the oven draws it; nothing without one.
std::optional<RoroMorvProgress> progressOf(const std::optional<RunnerMessages::LiveProgress>& progress);

}  // namespace morve::app::window
