#include "core/live/batch_release_witness.h"

#include "core/bridge/native_return_witness.h"
#include "core/live/batch_lifetime_access.h"
#include "core/model/broker_error.h"
#include "core/native/target_observation.h"
#include "platform/clock.h"

namespace morve {

std::shared_ptr<S4NativeOwnershipWitness> V2BatchReleaseWitness::s4MakeReleaseWitness(
    const std::shared_ptr<V2BrokerCore>& core, const std::shared_ptr<S4BatchProviderPort>& provider,
    const Uuid& operation, bool preservePartitionShape) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  const std::shared_ptr<V2PhysicalOperationCoordinator> coordinator = core->state().coordinator;
  if (!lifetime || !coordinator || lifetime->anchor()->binding().operationUUID != operation) {
    throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  }
  const V2SourceShareContract source = coordinator->source();
  S4GoldenClosedWitness::Probes probes;
  probes.nativeClosed = [lifetime] { return lifetime->nativeResourcesReleased(); };
  probes.serviceClosed = [core, operation] {
    const V2BrokerCore::State& state = core->state();
    return core->liveLifetime() == nullptr && !state.active && !state.orphaned &&
           core->terminalizedOperations().contains(operation);
  };
  probes.sourceStable = [source, provider] {
    try {
      source.reobserve();
    } catch (...) {
      if (provider) provider->fail(std::string(sourceFailureReason));
      throw;
    }
    return true;
  };
  // The target is observed again where the lifetime observed it.
  const std::optional<v2_phaseb_roots> roots = V2BatchLifetimeAccess::places(*lifetime).roots;
  S4GoldenClosedWitness::Observe observe = [roots](const std::string& wholeDisk, v2_phaseb_target_observation& out) {
    return v2_phaseb_observe_target_at(roots ? &*roots : nullptr, wholeDisk.c_str(), &out);
  };
  return std::make_shared<S4GoldenClosedWitness>(V2TargetIdentityV2::fromNative(s4ReceiptSnapshot(*lifetime)),
                                                 std::move(probes), uptimeSeconds(), preservePartitionShape,
                                                 std::move(observe));
}

v2_phaseb_target_observation V2BatchReleaseWitness::s4ReceiptSnapshot(const V2BrokerLiveLifetime& lifetime) {
  return lifetime.snapshot();
}

}  // namespace morve
