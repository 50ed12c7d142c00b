// One user cancel while the application waits for the runner to wind the
// job down, and the rule that decides when the forced stop may be offered:
// at once after the hard limit, otherwise after the first window (longer for
// the ordinary cancel than for the stop wait) and only when the cleanup has
// shown no progress for a while. Times are seconds of system uptime, passed
// in by the caller; the limits are the product's unless a caller gives its
// own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/uuid.h"

namespace morve::app {

struct DistributionCancelLimits {
  double hardLimit = 300;
  double stopWaitWindow = 60;      // first window of a wait the stop wait began
  double normalCancelWindow = 180;  // first window of the user's ordinary cancel
  double withoutProgress = 60;
};

class DistributionCancelWait {
 public:
  static constexpr int kMaxMilestone = 5;
  static constexpr std::size_t kMaxTargets = 4;

  explicit DistributionCancelWait(DistributionCancelLimits limits = {}) : limits_(limits) {}

  // A fresh wait (a new token, no progress yet), replacing any current one.
  void begin(double now, bool normal);
  // Each target's cleanup milestone (0 to 5) by its operation UUID: a higher
  // milestone than seen before is progress; a target first seen counts from
  // milestone 1, and at most four targets are followed. Nothing without a
  // wait.
  void observe(const std::map<std::string, int>& milestones, double now);
  // Whether the forced stop may be offered now for a stop the caller still
  // judges `unresolved`.
  bool mayEscalate(double now, bool unresolved) const;
  // Ends the wait; the times and the kind of the last one stay readable.
  void resolved();

  const std::optional<Uuid>& token() const { return token_; }
  double began() const { return began_; }
  double lastProgress() const { return lastProgress_; }
  bool normalCancel() const { return normalCancel_; }

 private:
  DistributionCancelLimits limits_;
  std::optional<Uuid> token_;
  double began_ = 0;
  double lastProgress_ = 0;
  bool normalCancel_ = false;
  std::map<std::string, int> ranks_;  // by the operation UUID in lowercase
};

}  // namespace morve::app
