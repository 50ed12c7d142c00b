// What the user may select and when a job may start, as pure functions over
// serial digests, counts, texts and the job's kind: the preparation screen greys out a
// control with exactly the test the start applies again before "start".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/runner_messages.h"
#include "platform/uuid.h"

namespace morve::app {

class CanonicalSelectionRules {
 public:
  static constexpr int maximumTargets = 4;
  static constexpr int parallelTargetLimit = 4;

  static bool permitsExecution(RunnerMessages::JobExecution execution, RunnerMessages::JobOperation operation,
                               std::size_t targetCount);
  static bool permitsParallelSources(const std::vector<std::string>& providers,
                                     const std::set<std::string>& sourceSerials);
  static bool potentialExtSource(const std::string& filesystemDescription);
  static bool canAddSource(const std::string& candidate, const std::set<std::string>& targetSerials,
                           const std::set<std::string>& sourceSerials);
  static bool canTargetRoot(std::uint64_t registryID, const std::set<std::uint64_t>& excluded);
  static bool canAdd(const std::vector<std::string>& existing, const std::string& candidate,
                     const std::set<std::string>& sourceSerials, bool append);
  static bool canAddBatch(const std::vector<std::string>& existing, const std::vector<std::string>& candidates,
                          const std::set<std::string>& sourceSerials, bool append);
  template <typename T>
  static bool snapshotsMatch(const std::vector<T>& first, const std::vector<T>& second) {
    return !first.empty() && first == second;
  }
  static bool canAppend(std::size_t targetCount, const std::string& filesystem);
  static bool mayStart(RunnerMessages::JobOperation operation, const std::vector<std::string>& targetSerials,
                       std::size_t sourceCount, const std::set<std::string>& sourceSerials,
                       const std::string& filesystem);

  CanonicalSelectionRules() = delete;
};

// Tells, when a background observation of the attached media ends, whether
// its result still describes the current selection.
class CanonicalPreparationObservationGate {
 public:
  CanonicalPreparationObservationGate() = default;
  explicit CanonicalPreparationObservationGate(std::uint64_t epoch) : epoch_(epoch) {}

  std::uint64_t epoch() const { return epoch_; }
  void setEpoch(std::uint64_t epoch) { epoch_ = epoch; }
  bool inProgress() const { return active_.has_value(); }

  // Only one observation at a time: nothing while one is active.
  std::optional<Uuid> begin(std::int64_t revision);
  // Ends the named observation; true when nothing made it stale meanwhile.
  bool finish(const Uuid& id, std::int64_t revision);
  void invalidate() { ++epoch_; }

 private:
  struct Active {
    Uuid id;
    std::uint64_t epoch = 0;
    std::int64_t revision = 0;
  };
  std::optional<Active> active_;
  std::uint64_t epoch_ = 0;
};

}  // namespace morve::app
