#include <string>

#include "core/live/live_driver.h"
#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"

namespace morve {

V2BrokerResult V2LiveDriver::submitSessionWritableFD(const std::shared_ptr<V2BrokerCore>& core,
                                                     const V2ValidatedPeer& peer,
                                                     const V2BrokerBinding& binding,
                                                     const Uuid& sessionID,
                                                     const std::string& expectedJournalDigest,
                                                     std::uint64_t requestedSequence,
                                                     std::int32_t descriptor) {
  core->stateQueue()->requireCurrent("V2BrokerCore.submitSessionWritableFD");
  const auto lifetime = std::dynamic_pointer_cast<V2BrokerLiveLifetime>(core->liveLifetime());
  const auto registry = std::dynamic_pointer_cast<V2LiveCarrierRegistry>(core->carrierRegistry());
  const bool bound =
      core->boundSessionHolds(peer, binding, sessionID, expectedJournalDigest, requestedSequence) &&
      lifetime && lifetime->anchor() == core->state().active->effectAnchor &&
      lifetime->stage() == V2BrokerLiveLifetime::Stage::daUnmounted && registry;
  if (!bound) {
    throw h8Reject(V2BrokerError(V2BrokerErrorCode::untrustedPeer),
                   "V2BrokerCore_submitSessionWritableFD_3");
  }
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor = lifetime->anchor();
  core->requireCurrent(*anchor);

  h8Note("H7_AUTHORIZED", "op=" + binding.operationUUID.lowercase() +
                              " target=" + binding.targetTokenDigest +
                              " generation=" + binding.targetGeneration + " role=MASTER_RDWR");
  try {
    lifetime->acceptSessionWritableFD(descriptor);
    h8Note("H7_DA_CLAIM_HELD");
    lifetime->handoffToRegisteredUserCarrier(*registry);
  } catch (...) {
    lifetime->connectionLost();
    throw;
  }
  h8Note("H7_HANDOFF_RECORDED");
  startPhaseObserver(core, lifetime, registry);
  return V2BrokerResult(true, "BROKER_VALIDATED_USER_SESSION_FD_AND_HANDOFF",
                        "CARRIER_HANDOFF_RECORDED", sessionID, anchor->sequence(),
                        anchor->ledgerDigest(), peer.trustClass());
}

}  // namespace morve
