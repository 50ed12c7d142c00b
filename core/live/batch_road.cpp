#include "core/live/batch_road.h"

#include <exception>
#include <string>

#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/live_carrier_registry.h"
#include "core/broker/runtime_enable.h"
#include "core/live/batch_lifetime_access.h"
#include "core/live/live_driver.h"
#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"
#include "core/target/target_token.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;
using Access = V2BatchLifetimeAccess;

constexpr std::string_view kSubmitRejectSite = "V2BrokerCore_submitSessionWritableFD_3";

bool admittingDecision(const std::string& decision) {
  return decision == "ADMIT_NORMAL" || decision == "ADMIT_WITH_HEADROOM_WARNING";
}

bool boundSessionHolds(const V2BrokerCore& core, const V2BatchRoad::Request& request) {
  return core.boundSessionHolds(request.peer, request.binding, request.sessionID, request.expectedJournalDigest,
                                request.requestedSequence);
}

std::shared_ptr<V2LiveCarrierRegistry> liveRegistryOf(const V2BrokerCore& core) {
  return std::dynamic_pointer_cast<V2LiveCarrierRegistry>(core.carrierRegistry());
}

// The source is still the one qualified, unless the source producer
// vouches for it.
void reobserveSource(const V2BrokerQualifiedFrozenManifest& manifest,
                     const V2PhysicalOperationCoordinator& coordinator) {
  if (manifest.delegatedSourceProducer()) return;
  manifest.sourceAnchor().reobserve(coordinator.source());
  coordinator.source().reobserve();
}

V2BrokerResult acceptedReply(const V2BrokerEffectAnchor& anchor, const V2BatchRoad::Request& request,
                             std::string reason, std::string phase) {
  return V2BrokerResult(true, std::move(reason), std::move(phase), request.sessionID, anchor.sequence(),
                        anchor.ledgerDigest(), request.peer.trustClass());
}

bool lifetimeOfSession(const V2BrokerLiveLifetime* lifetime, const V2BrokerCore::Session& session) {
  return lifetime != nullptr && lifetime->anchor().get() == session.effectAnchor.get();
}

}  // namespace

std::shared_ptr<V2BrokerLiveLifetime> V2BatchRoad::lifetimeOf(const V2BrokerCore& core) {
  return std::dynamic_pointer_cast<V2BrokerLiveLifetime>(core.liveLifetime());
}

bool V2BatchRoad::s4CapturedStage(const V2BrokerCore& core) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = lifetimeOf(core);
  return lifetime != nullptr && lifetime->stage() == Stage::daClaimed;
}

V2BrokerResult V2BatchRoad::s4Advance(const std::shared_ptr<V2BrokerCore>& core, S4BatchProviderPort& provider,
                                      const Request& request) {
  if (s4CapturedStage(*core)) return s4ActivateCaptured(core, provider, request);
  return s4PrepareCapturedMaster(core, provider, request);
}

V2BrokerResult V2BatchRoad::s4PrepareCapturedMaster(const std::shared_ptr<V2BrokerCore>& core,
                                                    S4BatchProviderPort& provider, const Request& request) {
  core->stateQueue()->requireCurrent("V2BatchRoad.s4PrepareCapturedMaster");
  const V2BrokerCore::State& state = core->state();
  const V2BrokerBinding& binding = request.binding;
  const bool trusted = [&] {
    if (!boundSessionHolds(*core, request)) return false;
    const V2PhysicalOperationCoordinator* coordinator = state.coordinator.get();
    if (coordinator == nullptr ||
        coordinator->state() != V2PhysicalOperationCoordinator::State::effectControllerEligible ||
        !(coordinator->binding() == binding) || coordinator->connectionID() != request.peer.connectionID() ||
        coordinator->brokerSession() != request.sessionID ||
        coordinator->journalDigest() != request.expectedJournalDigest) {
      return false;
    }
    const V2BrokerQualifiedFrozenManifest* manifest = state.qualifiedManifest.get();
    if (manifest == nullptr || manifest->revoked() || manifest->inspection().digest != binding.manifestDigest ||
        manifest->inspection().sourceShareDigest != coordinator->source().digest() ||
        manifest->sourceAnchor().digest != binding.sourceIdentityDigest ||
        manifest->delegatedSourceProducer() != coordinator->sourceDelegated()) {
      return false;
    }
    if (core->carrierRegistry() == nullptr) return false;
    const V2BrokerCapacityEvidence* capacity = state.capacityEvidence.get();
    return capacity != nullptr && capacity->operation() == binding.operationUUID &&
           capacity->session() == request.sessionID && capacity->coordinatorNonce() == coordinator->nonce() &&
           capacity->targetToken() == binding.targetTokenDigest &&
           capacity->targetGeneration() == binding.targetGeneration &&
           capacity->profileDigest() == binding.profileDigest &&
           capacity->manifestDigest() == binding.manifestDigest &&
           capacity->sourceShareDigest() == binding.sourceShareDigest && admittingDecision(capacity->decision());
  }();
  if (!trusted) throw V2BrokerError(Code::untrustedPeer);

  const V2BrokerCore::Session& session = *state.active;
  const std::shared_ptr<V2BrokerEffectAnchor> anchor = session.effectAnchor;
  core->requireCurrent(*anchor);
  reobserveSource(*state.qualifiedManifest, *state.coordinator);

  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = lifetimeOf(*core);
  if (!lifetimeOfSession(lifetime.get(), session) || lifetime->stage() != Stage::targetRevalidated) {
    throw V2BrokerError(Code::outOfOrder);
  }
  V2BrokerRuntimeEnable::requireEnabled(binding.operationUUID, binding.targetTokenDigest);
  s4EnforceCandidate(*lifetime, provider.slot(*core).value_or(-1));
  provider.requireCaptureCandidate(core, binding);
  lifetime->prepareSessionWritableAcquisition();
  return acceptedReply(*anchor, request, "DA_UNMOUNTED_AWAITING_SIGNED_USER_AUTHOPEN",
                       "DA_UNMOUNTED_AWAITING_USER_AUTHOPEN");
}

V2BrokerResult V2BatchRoad::s4AcceptCapturedMaster(const std::shared_ptr<V2BrokerCore>& core,
                                                   S4BatchProviderPort& provider, const Request& request,
                                                   std::int32_t descriptor) {
  core->stateQueue()->requireCurrent("V2BatchRoad.s4AcceptCapturedMaster");
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = lifetimeOf(*core);
  if (!boundSessionHolds(*core, request) || !lifetimeOfSession(lifetime.get(), *core->state().active) ||
      lifetime->stage() != Stage::daUnmounted || core->carrierRegistry() == nullptr) {
    throw h8Reject(V2BrokerError(Code::untrustedPeer), kSubmitRejectSite);
  }
  const std::shared_ptr<V2BrokerEffectAnchor> anchor = core->state().active->effectAnchor;
  core->requireCurrent(*anchor);
  const V2BrokerBinding& binding = request.binding;
  h8Note("H7_AUTHORIZED", "op=" + binding.operationUUID.lowercase() + " target=" + binding.targetTokenDigest +
                              " generation=" + binding.targetGeneration + " role=MASTER_RDWR");
  try {
    lifetime->acceptSessionWritableFD(descriptor);
    h8Note("H7_DA_CLAIM_HELD");
    const S4CapturedAdmission admission = s4CapturedAdmission(*lifetime, provider);
    provider.acceptCaptured(core, admission);
  } catch (...) {
    lifetime->connectionLost();
    throw;
  }
  h8Note("H7_HANDOFF_RECORDED");
  return acceptedReply(*anchor, request, "BROKER_VALIDATED_USER_SESSION_CAPTURE_ONLY", "BATCH_MASTER_CAPTURED");
}

V2BrokerResult V2BatchRoad::s4ActivateCaptured(const std::shared_ptr<V2BrokerCore>& core,
                                               S4BatchProviderPort& provider, const Request& request) {
  core->stateQueue()->requireCurrent("V2BatchRoad.s4ActivateCaptured");
  const V2BrokerCore::State& state = core->state();
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = lifetimeOf(*core);
  const std::shared_ptr<V2LiveCarrierRegistry> registry = liveRegistryOf(*core);
  const bool inOrder = [&] {
    if (!boundSessionHolds(*core, request) || !lifetimeOfSession(lifetime.get(), *state.active) ||
        lifetime->stage() != Stage::daClaimed || registry == nullptr) {
      return false;
    }
    const V2PhysicalOperationCoordinator* coordinator = state.coordinator.get();
    const V2BrokerQualifiedFrozenManifest* manifest = state.qualifiedManifest.get();
    const V2BrokerCapacityEvidence* capacity = state.capacityEvidence.get();
    return coordinator != nullptr && manifest != nullptr && !manifest->revoked() &&
           coordinator->binding() == request.binding &&
           coordinator->state() == V2PhysicalOperationCoordinator::State::effectControllerEligible &&
           capacity != nullptr && admittingDecision(capacity->decision());
  }();
  if (!inOrder) throw V2BrokerError(Code::outOfOrder);

  const std::shared_ptr<V2BrokerEffectAnchor> anchor = state.active->effectAnchor;
  core->requireCurrent(*anchor);
  reobserveSource(*state.qualifiedManifest, *state.coordinator);

  const V2BrokerBinding& binding = request.binding;
  const V2CarrierOperationBinding carrier{binding.operationUUID,   request.sessionID,
                                          binding.targetTokenDigest, binding.targetGeneration,
                                          binding.profileDigest,   binding.manifestDigest};
  try {
    (void)registry->registeredPeerPID(carrier, "write");
  } catch (const std::exception&) {
    throw V2BrokerError(Code::outOfOrder);
  }
  const S4CapturedAdmission admission = s4CapturedAdmission(*lifetime, provider);
  provider.activate(core, admission);
  try {
    lifetime->handoffToRegisteredUserCarrier(*registry);
  } catch (...) {
    provider.fail("handoff failure");
    lifetime->connectionLost();
    throw;
  }
  V2LiveDriver::startPhaseObserver(core, lifetime, registry);
  return acceptedReply(*anchor, request, "CAPTURED_MASTER_NO_NEW_RAW_OPEN", "CARRIER_HANDOFF_RECORDED");
}

void V2BatchRoad::s4EnforceCandidate(const V2BrokerLiveLifetime& lifetime, int slot) {
  const V2TargetIdentityV2& identity = lifetime.identity();
  const bool fit = slot >= 0 && slot < maximumTargets && identity.external() && identity.whole() &&
                   identity.nonvirtual() && identity.writable() && identity.exactBytes() != 0 &&
                   identity.logicalSectorBytes() == batchSectorBytes &&
                   identity.exactBytes() % identity.logicalSectorBytes() == 0;
  if (!fit) throw V2BrokerError(Code::bindingDrift);
}

S4CapturedAdmission V2BatchRoad::s4CapturedAdmission(V2BrokerLiveLifetime& lifetime,
                                                     S4BatchProviderPort& provider) {
  v2_phaseb_da_handle* da = Access::da(lifetime);
  alpha_live_fd* fd = Access::fd(lifetime);
  V2BrokerNativeTargetReobserver* reobserver = Access::reobserver(lifetime);
  if (lifetime.stage() != Stage::daClaimed || da == nullptr || fd == nullptr) throw V2BrokerError(Code::outOfOrder);
  const V2BrokerEffectAnchor& anchor = *lifetime.anchor();
  anchor.requireCurrent();
  if (reobserver == nullptr) throw V2BrokerError(Code::outOfOrder);
  if (alpha_live_fd_revalidate(fd, &lifetime.fdBinding()) != 0) throw V2BrokerError(Code::bindingDrift);
  const v2_phaseb_target_observation fresh = reobserver->observeForFreshVerifier(da, lifetime.daBinding());
  v2_phaseb_target_observation captured = lifetime.snapshot();
  // Partitions the claim hides are no drift.
  if (fresh.child_count == 0) captured.child_count = 0;
  if (v2_phaseb_compare_target(&captured, &fresh) != 0) throw V2BrokerError(Code::bindingDrift);
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(lifetime.snapshot());
  const V2BrokerCore& core = *lifetime.core();
  const auto [uid, auditSession] = s4RequestingFacts(core);
  const V2BrokerBinding& binding = anchor.binding();
  return S4CapturedAdmission{.slot = provider.slot(core).value_or(-1),
                             .operation = binding.operationUUID.lowercase(),
                             .batchDigest = binding.sourceJournalAnchor,
                             .authorizationDigest = anchor.authorizationFormDigest(),
                             .sourceIdentity = binding.sourceIdentityDigest,
                             .targetIdentity = binding.targetTokenDigest,
                             .generation = binding.targetGeneration,
                             .readerSerial = identity.serialSHA256(),
                             .bytes = identity.exactBytes(),
                             .sector = identity.logicalSectorBytes(),
                             .uid = uid,
                             .auditSession = auditSession};
}

S4CapturedAdmission V2BatchRoad::s4WaitingAdmission(const std::shared_ptr<V2BrokerCore>& core,
                                                    S4BatchProviderPort& provider) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = lifetimeOf(*core);
  if (!lifetime) throw V2BrokerError(Code::outOfOrder);
  return s4CapturedAdmission(*lifetime, provider);
}

std::pair<std::uint32_t, std::uint32_t> V2BatchRoad::s4RequestingFacts(const V2BrokerCore& core) {
  const std::optional<V2BrokerCore::Session>& active = core.state().active;
  if (!active || !active->requestingUID || !active->requestingAuditSessionID) {
    throw V2BrokerError(Code::untrustedPeer);
  }
  return {*active->requestingUID, *active->requestingAuditSessionID};
}

}  // namespace morve
