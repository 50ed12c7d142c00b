// The append capture provider's witness of a captured target's return: the
// target as captured and three checks the broker supplies, evaluated only
// when the provider asks.
#pragma once

#include <functional>
#include <utility>

#include "core/native/target_observation.h"

namespace morve {

class AppendRootReturnWitness {
 public:
  AppendRootReturnWitness(v2_phaseb_target_observation snapshot, std::function<bool()> sourceAfter,
                          std::function<bool()> sourceStable, std::function<bool()> serviceClosed)
      : snapshot_(snapshot),
        sourceAfter_(std::move(sourceAfter)),
        sourceStable_(std::move(sourceStable)),
        serviceClosed_(std::move(serviceClosed)) {}

  const v2_phaseb_target_observation& snapshot() const { return snapshot_; }

  // The source-after check; V2BrokerError sourceShareMismatch when it says
  // false, its own error passed on.
  void verifySourceAfter() const;
  // May throw.
  bool sourceStable() const { return sourceStable_(); }
  bool serviceClosed() const { return serviceClosed_(); }

 private:
  const v2_phaseb_target_observation snapshot_;
  const std::function<bool()> sourceAfter_;
  const std::function<bool()> sourceStable_;
  const std::function<bool()> serviceClosed_;
};

}  // namespace morve
