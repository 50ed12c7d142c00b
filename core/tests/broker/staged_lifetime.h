// The live lifetime as the core's requests see it, standing where a test
// puts it: its stage by case name, whether the writer was cancelled, the
// host-return window, and how often the phase observer was restarted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/broker/slot_ports.h"

namespace morve::core_test {

class StagedLifetime : public V2BrokerLiveLifetimePort {
 public:
  explicit StagedLifetime(std::shared_ptr<V2BrokerEffectAnchor> anchor) : anchor_(std::move(anchor)) {}
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor() const override { return anchor_; }
  bool atTargetRevalidated() const override { return stage == "targetRevalidated"; }
  void prepareSessionWritableAcquisition() override {}
  void connectionLost() override {}
  bool nativeResourcesReleased() const override { return true; }
  std::string_view stageName() const override { return stage; }
  bool cancelledWriter() const override { return cancelled; }
  bool hostReturnWindowComplete() const override { return windowComplete; }
  void restartPhaseObserver() override { ++restarts; }

  std::string stage = "targetRevalidated";
  bool cancelled = false;
  bool windowComplete = false;
  int restarts = 0;

 private:
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
};

}  // namespace morve::core_test
