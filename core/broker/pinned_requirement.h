// A listener's pinned code requirement: built from its source when the first
// peer that passed the cheap checks needs it, then kept for the listener's
// life. A source that fails is asked again by the next such peer, so a
// repaired installation is admitted without a restart. The live check of
// every peer still hashes the program it runs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace morve {

template <typename Requirement>
class PinnedRequirement {
 public:
  explicit PinnedRequirement(std::function<Requirement()> source) : source_(std::move(source)) {}

  // The requirement; throws what its source throws. Peers arriving while it
  // is built wait for it rather than build it again.
  Requirement get() {
    const std::lock_guard lock(mutex_);
    if (!built_) built_ = source_();
    return *built_;
  }

 private:
  std::function<Requirement()> source_;
  std::mutex mutex_;
  std::optional<Requirement> built_;
};

}  // namespace morve
