/*
 * Adapts a weakly held broker core to the evidence interface: each query locks the core afresh,
 * forwards its arguments unchanged and hands back the core's answer, keeping no copy of it.
 */
#include "core/live/live_services.h"

#include <utility>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"

namespace morve {

namespace {

class CoreSourceEvidence final : public V2LiveSourceEvidence {
 public:
  explicit CoreSourceEvidence(std::weak_ptr<V2BrokerCore> core) : core_(std::move(core)) {}

  V2BrokerProducerContext producerContext(const V2CarrierOperationBinding& binding) override {
    // The temporary shared_ptr lives until the full expression ends, so the core outlasts the call
    // even if its other owners let go meanwhile; its destructor then runs on this thread.
    return core()->producerContext(binding);
  }
  std::optional<V2BrokerSourceAfterObservation> consumeDelegatedSourceAfter(
      const Uuid& operation, const Uuid& session, std::uint64_t sequence) override {
    return core()->consumeDelegatedSourceAfter(operation, session, sequence);
  }
  std::optional<V2BrokerSourceAfterObservation> consumeDelegatedHostReturnSource(
      const Uuid& operation, const Uuid& session, std::uint64_t sequence) override {
    return core()->consumeDelegatedHostReturnSource(operation, session, sequence);
  }

 private:
  // Held for the one call only: a reference kept here would close the cycle
  // core, lifetime, services.
  std::shared_ptr<V2BrokerCore> core() const {
    // Tests and takes ownership in one atomic step; a separate expired() check could pass just
    // before the core goes.
    std::shared_ptr<V2BrokerCore> core = core_.lock();
    if (!core) throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
    return core;
  }

  const std::weak_ptr<V2BrokerCore> core_;
};

}  // namespace

// An empty or expired pointer is accepted here and shows only at the first query, as a throw.
std::shared_ptr<V2LiveSourceEvidence> V2LiveSourceEvidence::ofCore(std::weak_ptr<V2BrokerCore> core) {
  return std::make_shared<CoreSourceEvidence>(std::move(core));
}

}  // namespace morve
