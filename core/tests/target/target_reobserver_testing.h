// For tests of the target re-observer only: lets a test act between the
// fresh observation and the second claim check of observeForFreshVerifier(),
// the way a claim lost in that moment would.
#pragma once

#include <functional>
#include <utility>

#include "core/target/target_reobserver.h"

namespace morve::testing {

struct TargetReobserverProbe {
  static void runAfterFreshVerifierObservation(V2BrokerNativeTargetReobserver& reobserver,
                                               std::function<void()> action) {
    reobserver.afterFreshVerifierObservation_ = std::move(action);
  }
};

}  // namespace morve::testing
