/*
 * Turns a snapshot of facts about the current work into the one status the panel shows.
 * `ovenStatus` tries its cases in a fixed order and the first that holds wins; for copying and
 * verifying it asks `progressRemaining` for the time left. That uses the runner's own estimate for
 * a reported phase, else a ProgressPace, which the caller keeps between samples, feeds through
 * `observe` and resets when the phase changes. Nothing here reads a clock or keeps state.
 */
#include "app/window/oven_status.h"
#include "app/window/window_records.h"

#include <algorithm>
#include <cmath>

#include "core/model/runner_phase.h"

namespace morve::app::window {

namespace {

// Whole seconds from `start` to `now`, truncated, never below 0.
std::int64_t elapsedSeconds(double start, double now) {
  // From 10.2 to 13.9 gives 3; a start later than `now`, as after the wall clock is set back,
  // gives 0.
  const double span = now - start;
  return span > 0 ? static_cast<std::int64_t>(std::floor(span)) : 0;
}

std::string remainingText(std::int64_t seconds, const AlphaStrings& strings) {
  return remainingTimeText(seconds, strings);
}

std::string finishingText(const RoroMorvProgress& progress, const AlphaStrings& strings) {
  return strings.t(progress.stage == RoroMorvStage::verifying ? "finishingVerify" : "finishingCopy");
}

// A pending recovery or a target being read counts under any operation. Otherwise only a busy
// append does, before its bytes are copied or verified and while no confirmation waits for the
// user.
bool inspecting(const OvenStatusFacts& facts) {
  if (runner_phase::is(facts.phase, runner_phase::Id::recoveryPending) || !facts.targetLoading.empty()) return true;
  const bool moving = facts.stage == RoroMorvStage::copying || facts.stage == RoroMorvStage::verifying;
  return facts.operation == RunnerMessages::JobOperation::append && facts.busy && !moving && !facts.confirmationPending;
}

OvenStatus elapsed(std::int64_t seconds, const AlphaStrings& strings) {
  return {.kind = OvenStatus::Kind::elapsed, .text = strings.format("extSourceLoadingElapsed", {seconds})};
}

}  // namespace

// Only the first sample with bytes is kept: 0 bytes at 100 and 4096 at 107 give a pace since 107
// from 4096, and later samples leave it alone.
void ProgressPace::observe(std::optional<ProgressPace>& pace, std::uint64_t completedBytes, double now) {
  if (!pace && completedBytes > 0) pace = ProgressPace{.since = now, .bytes = completedBytes};
}

std::optional<std::int64_t> ProgressPace::remaining(const RoroMorvProgress& progress, double now) const {
  // The counts are unsigned, so this check also keeps the subtractions below from wrapping round.
  if (progress.completedBytes <= bytes || progress.totalBytes <= bytes) return std::nullopt;
  // The same extrapolation over what was left when the pace began.
  RoroMorvProgress since = progress;
  since.completedBytes -= bytes;
  since.totalBytes -= bytes;
  // The local `since` hides the member, hence `this->since`. With a pace from 200 bytes at 100, a
  // sample of 600 of 1000 at 110 is handed on as 400 of 800 in 10 seconds.
  return since.remainingSeconds(now - this->since);
}

std::string progressRemaining(const RoroMorvProgress& progress, const std::optional<ProgressPace>& pace, double now,
                              const AlphaStrings& strings) {
  const std::uint64_t completed = progress.completedBytes;
  const std::uint64_t total = progress.totalBytes;
  if (progress.phaseID) {
    // Equal counts come before the estimate, so a finished phase never shows a leftover time.
    if (completed == total) return finishingText(progress, strings);
    // A negative estimate is no estimate.
    if (progress.estimatedRemainingSeconds && *progress.estimatedRemainingSeconds >= 0) {
      return remainingText(*progress.estimatedRemainingSeconds, strings);
    }
    return strings.t("calculatingTime");
  }
  if (pace && completed > 0 && completed < total) {
    const std::optional<std::int64_t> left = pace->remaining(progress, now);
    return left ? remainingText(*left, strings) : strings.t("calculatingTime");
  }
  // Reached without a pace, before the first byte, or once the counts are no longer below the
  // total.
  return completed == total ? finishingText(progress, strings) : strings.t("calculatingTime");
}

// The order of the cases is the rule: a batch hides all else, and reading a source comes before
// reading a target.
OvenStatus ovenStatus(const OvenStatusFacts& facts, const AlphaStrings& strings) {
  if (facts.multipleTargetBatch) {
    const auto selected = static_cast<std::int64_t>(facts.selectedTargets);
    return {.kind = OvenStatus::Kind::closedCount,
            .text = strings.countedFormat("parallelClosedCount", selected,
                                          {static_cast<std::int64_t>(facts.closedRows), selected})};
  }
  if (facts.sourceLoading) return elapsed(elapsedSeconds(facts.sourceLoadingStartedAt.value_or(facts.now), facts.now), strings);
  if (inspecting(facts)) {
    std::optional<double> start = facts.phaseStartedAt;
    // The earliest start is taken, so the seconds do not jump back when another target's reading
    // begins: starts of 50 and 42 at 60.5 show 18.
    if (!facts.targetLoading.empty()) start = *std::min_element(facts.targetLoading.begin(), facts.targetLoading.end());
    return elapsed(elapsedSeconds(start.value_or(facts.now), facts.now), strings);
  }
  if (facts.preparingVerification) return {.kind = OvenStatus::Kind::spinner, .text = strings.t("verifyPreparationTitle")};
  if (facts.morvRunning && (facts.stage == RoroMorvStage::copying || facts.stage == RoroMorvStage::verifying)) {
    std::optional<RoroMorvProgress> progress = facts.liveProgress;
    // A sample of the other stage is dropped, so a new stage opens at 0% with its time still being
    // calculated instead of showing the last one's numbers.
    if (progress && progress->stage != facts.stage) progress.reset();
    const double fraction = progress ? progress->fraction() : 0;
    // The percentage is clamped and cut, not rounded: 0.999 reads 99%, and 100% appears only at a
    // full fraction.
    return {.kind = OvenStatus::Kind::progress,
            .fraction = fraction,
            .percent = std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100)) + "%",
            .remaining = progress ? progressRemaining(*progress, facts.progressPace, facts.now, strings)
                                  : strings.t("calculatingTime")};
  }
  return {};
}

// A phase that maps to no known stage gives nothing, just as a missing sample does.
std::optional<RoroMorvProgress> progressOf(const std::optional<RunnerMessages::LiveProgress>& progress) {
  if (!progress) return std::nullopt;
  const std::optional<RoroMorvStage> stage = stageFromRawValue(runner_phase::of(progress->phase).stage);
  if (!stage) return std::nullopt;
  return RoroMorvProgress{.stage = *stage,
                          .completedBytes = progress->completedBytes,
                          .totalBytes = progress->totalBytes,
                          .phaseID = progress->phaseId,
                          .phaseComplete = progress->phaseComplete,
                          .measuredElapsed = progress->phaseElapsedSeconds,
                          .estimatedRemainingSeconds = progress->estimatedRemainingSeconds};
}

}  // namespace morve::app::window
