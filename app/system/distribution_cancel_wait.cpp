/*
 * Tracks the progress of one cancel and decides when a forced stop may be offered. The token marks
 * a running wait: without it, reports are ignored and nothing escalates.
 */
#include "app/system/distribution_cancel_wait.h"

#include <algorithm>

namespace morve::app {

void DistributionCancelWait::begin(double now, bool normal) {
  token_ = Uuid::random();
  began_ = now;
  lastProgress_ = now;
  normalCancel_ = normal;
  ranks_.clear();
}

void DistributionCancelWait::observe(const std::map<std::string, int>& milestones, double now) {
  if (!token_) return;
  for (const auto& [key, milestone] : milestones) {
    const std::optional<Uuid> operation = Uuid::parse(key);
    if (!operation || milestone < 0 || milestone > kMaxMilestone) continue;
    // One target, however its UUID is spelled.
    const std::string target = operation->lowercase();
    const auto known = ranks_.find(target);
    if (known != ranks_.end()) {
      if (milestone <= known->second) continue;
      known->second = milestone;
    } else {
      // A new target at milestone 0 takes none of the four places.
      if (ranks_.size() >= kMaxTargets || milestone == 0) continue;
      ranks_.emplace(target, milestone);
    }
    // A late report with an older time cannot move the progress back.
    lastProgress_ = std::max(lastProgress_, now);
  }
}

bool DistributionCancelWait::mayEscalate(double now, bool unresolved) const {
  if (!token_ || !unresolved) return false;
  // With the default limits, an ordinary cancel begun at 100 may escalate from 280 if nothing has
  // progressed since 220, and from 400 regardless.
  const double elapsed = now - began_;
  if (elapsed >= limits_.hardLimit) return true;
  const double firstWindow = normalCancel_ ? limits_.normalCancelWindow : limits_.stopWaitWindow;
  if (elapsed < firstWindow) return false;
  return now - lastProgress_ >= limits_.withoutProgress;
}

void DistributionCancelWait::resolved() {
  token_.reset();
  ranks_.clear();
}

}  // namespace morve::app
