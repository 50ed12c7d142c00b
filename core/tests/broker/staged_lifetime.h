// The live lifetime as the core's requests see it, standing where a test
// puts it: its stage by case name, whether the writer was cancelled, the
// host-return window and whether a sample would complete it, how often the phase observer was restarted, and the
// report of an append dispatcher it was handed to.
#pragma once

#include <memory>
#include <optional>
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
  bool hostReturnSampleDue() const override { return sampleDue; }
  void restartPhaseObserver() override { ++restarts; }
  std::optional<V2AppendSourceReport> appendSourceReport() const override { return appendReport; }

  std::string stage = "targetRevalidated";
  bool cancelled = false;
  bool windowComplete = false;
  bool sampleDue = false;
  int restarts = 0;
  // Set once the target is "handed to an append dispatcher".
  std::optional<V2AppendSourceReport> appendReport;

 private:
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
};

}  // namespace morve::core_test
