// The one-step bound advance that prepares the target for the user
// session's authorized open. No request of the current protocol reaches it:
// the live road prepares the target through the batch captured-master
// operations instead.
#include <exception>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/runtime_enable.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

V2CarrierOperationBinding carrierBindingOf(const V2BrokerEffectAnchor& anchor) {
  const V2BrokerBinding& binding = anchor.binding();
  return V2CarrierOperationBinding{
      .operationUUID = binding.operationUUID,
      .brokerSessionUUID = anchor.sessionID(),
      .targetDigest = binding.targetTokenDigest,
      .targetGeneration = binding.targetGeneration,
      .profileDigest = binding.profileDigest,
      .manifestDigest = binding.manifestDigest,
  };
}

void requireEligibleCoordinator(const V2PhysicalOperationCoordinator* coordinator,
                                const V2BrokerEffectAnchor& anchor) {
  const bool eligible =
      coordinator != nullptr &&
      coordinator->state() == V2PhysicalOperationCoordinator::State::effectControllerEligible &&
      coordinator->binding() == anchor.binding() &&
      coordinator->brokerSession() == anchor.sessionID() &&
      coordinator->connectionID() == anchor.connectionID() &&
      coordinator->trust() == V2BrokerTrustClass::productionSigned;
  if (!eligible) throw V2BrokerError(Code::untrustedPeer);
}

void requireQualifiedManifestOf(const V2BrokerQualifiedFrozenManifest* manifest,
                                const V2PhysicalOperationCoordinator& coordinator) {
  const bool qualified = manifest != nullptr && !manifest->revoked() &&
                         manifest->inspection().sourceShareDigest == coordinator.source().digest() &&
                         manifest->delegatedSourceProducer() == coordinator.sourceDelegated();
  if (!qualified) throw V2BrokerError(Code::bindingDrift);
}

}  // namespace

void V2BrokerCore::prepareBoundUserSessionAuthopen(V2BrokerCarrierRegistryPort& registry,
                                                   const V2BrokerEffectAnchor& anchor) {
  requireOnStateQueue("prepareBoundUserSessionAuthopen");
  requireCurrent(anchor);
  requireEligibleCoordinator(state_.coordinator.get(), anchor);
  const V2PhysicalOperationCoordinator& coordinator = *state_.coordinator;
  requireQualifiedManifestOf(state_.qualifiedManifest.get(), coordinator);
  if (!coordinator.sourceDelegated()) coordinator.source().reobserve();

  const std::shared_ptr<V2BrokerLiveLifetimePort> lifetime = liveLifetime_;
  if (!lifetime || lifetime->anchor().get() != &anchor ||
      !lifetime->atTargetRevalidated()) {
    throw V2BrokerError(Code::outOfOrder);
  }
  V2BrokerRuntimeEnable::requireEnabled(anchor.binding().operationUUID,
                                        anchor.binding().targetTokenDigest);

  // Only whether a writer stands ready matters here, not which one.
  try {
    (void)registry.registeredPeerPID(carrierBindingOf(anchor), "write");
  } catch (const std::exception&) {
    throw V2BrokerError(Code::outOfOrder);
  }

  try {
    lifetime->prepareSessionWritableAcquisition();
  } catch (...) {
    lifetime->connectionLost();
    throw;
  }
}

}  // namespace morve
