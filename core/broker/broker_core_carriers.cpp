// What the core tells about carriers: the producer context a carrier's work
// is sealed against, the signed peer probe, the registration gate and the
// source plan a registering carrier is given.

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/request_checks.h"
#include "core/scope/handoff_log.h"

namespace morve {

namespace {

using request_checks::sameOptional;

[[noreturn]] void untrusted() { throw V2BrokerError(V2BrokerErrorCode::untrustedPeer); }

std::string pairs(std::initializer_list<std::pair<std::string_view, bool>> items) {
  std::string detail;
  for (const auto& [key, value] : items) {
    if (!detail.empty()) detail += " ";
    detail += std::string(key) + "=" + (value ? "true" : "false");
  }
  return detail;
}

bool completeRequestingUser(const V2BrokerCore::Session& session, std::uint32_t brokerUID) {
  return session.requestingUID && *session.requestingUID != brokerUID &&
         request_checks::isAuditSession(session.requestingAuditSessionID) && session.requestingPID &&
         *session.requestingPID > 1;
}

V2CarrierPeerFacts requestingUserOf(const V2BrokerCore::Session& session) {
  return V2CarrierPeerFacts{.uid = *session.requestingUID,
                            .auditSession = *session.requestingAuditSessionID,
                            .pid = *session.requestingPID,
                            .admittedRole = std::nullopt};
}

}  // namespace

V2BrokerProducerContext V2BrokerCore::producerContext(const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("producerContext");
  using CoordinatorState = V2PhysicalOperationCoordinator::State;
  const auto& session = state_.active;
  const std::shared_ptr<V2BrokerEffectAnchor> anchor = session ? session->effectAnchor : nullptr;
  const auto& coordinator = state_.coordinator;
  const auto& manifest = state_.qualifiedManifest;
  h8Note("PRODUCER_CONTEXT_BEGIN",
         pairs({{"active", session.has_value()},
                {"anchor", anchor != nullptr},
                {"coordinator", coordinator != nullptr},
                {"eligible", coordinator && coordinator->state() == CoordinatorState::effectControllerEligible},
                {"manifest", manifest != nullptr},
                {"revoked", !manifest || manifest->revoked()},
                {"binding", coordinator && session ? coordinator->binding() == session->binding
                                                   : !coordinator && !session},
                {"seq_match", coordinator && anchor ? coordinator->sequence() == anchor->sequence()
                                                    : !coordinator && !anchor},
                {"digest_match", coordinator && anchor ? coordinator->journalDigest() == anchor->ledgerDigest()
                                                       : !coordinator && !anchor},
                {"delegated", coordinator && manifest
                                  ? manifest->delegatedSourceProducer() == coordinator->sourceDelegated()
                                  : !coordinator && !manifest}}));

  const auto chainHolds = [&] {
    if (requiredTrust_ != V2BrokerTrustClass::productionSigned || !session ||
        session->trustClass != V2BrokerTrustClass::productionSigned || !anchor || !coordinator ||
        coordinator->state() != CoordinatorState::effectControllerEligible ||
        !(coordinator->binding() == session->binding) || coordinator->brokerSession() != anchor->sessionID() ||
        coordinator->connectionID() != anchor->connectionID() ||
        coordinator->journalDigest() != anchor->ledgerDigest() || coordinator->sequence() != anchor->sequence() ||
        !manifest || manifest->revoked()) {
      return false;
    }
    const std::string& share = coordinator->source().digest();
    const V2FrozenManifestInspection& inspection = manifest->inspection();
    const V2NativeSourceVolumeAnchor& sourceAnchor = manifest->sourceAnchor();
    const V2BrokerBinding& bound = session->binding;
    return manifest->session() == anchor->sessionID() && manifest->coordinatorNonce() == coordinator->nonce() &&
           inspection.operation == binding.operationUUID && inspection.digest == binding.manifestDigest &&
           inspection.profileDigest == binding.profileDigest && inspection.sourceShareDigest == share &&
           sourceAnchor.operation == binding.operationUUID && sourceAnchor.sourceShareDigest == share &&
           sourceAnchor.digest == bound.sourceIdentityDigest &&
           manifest->delegatedSourceProducer() == coordinator->sourceDelegated() &&
           anchor->sequence() >= manifest->journalAnchorSequence() &&
           bound.operationUUID == binding.operationUUID && bound.targetTokenDigest == binding.targetDigest &&
           bound.targetGeneration == binding.targetGeneration && bound.profileDigest == binding.profileDigest &&
           bound.manifestDigest == binding.manifestDigest && bound.sourceShareDigest == share &&
           anchor->sessionID() == binding.brokerSessionUUID;
  };
  if (!chainHolds()) {
    if (session && anchor && coordinator && manifest) {
      const std::string& share = coordinator->source().digest();
      const V2FrozenManifestInspection& inspection = manifest->inspection();
      h8Note("PRODUCER_BINDING_CHECKS",
             pairs({{"session", manifest->session() == anchor->sessionID()},
                    {"nonce_match", manifest->coordinatorNonce() == coordinator->nonce()},
                    {"operation", inspection.operation == binding.operationUUID},
                    {"manifest_match", inspection.digest == binding.manifestDigest},
                    {"profile", inspection.profileDigest == binding.profileDigest},
                    {"source", inspection.sourceShareDigest == share},
                    {"anchor_source", manifest->sourceAnchor().digest == session->binding.sourceIdentityDigest},
                    {"sequence_bound", anchor->sequence() >= manifest->journalAnchorSequence()},
                    {"target", session->binding.targetTokenDigest == binding.targetDigest},
                    {"generation", session->binding.targetGeneration == binding.targetGeneration},
                    {"broker_session", anchor->sessionID() == binding.brokerSessionUUID}}));
    }
    throw h8Reject(V2BrokerError(V2BrokerErrorCode::bindingDrift), "V2BrokerCore_producerContext_1");
  }
  requireCurrent(*anchor);
  if (!manifest->delegatedSourceProducer()) {
    manifest->sourceAnchor().reobserve(coordinator->source());
    coordinator->source().reobserve();
  }
  return V2BrokerProducerContext{.binding = binding,
                                 .brokerBinding = session->binding,
                                 .source = coordinator->source(),
                                 .sourceShareDigest = coordinator->source().digest(),
                                 .coordinatorNonce = coordinator->nonce(),
                                 .journalDigest = anchor->ledgerDigest(),
                                 .journalSequence = anchor->sequence(),
                                 .qualifiedManifest = manifest};
}

void V2BrokerCore::probeSignedCarrierPeer(const V2CarrierPeerFacts& carrier, const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("probeSignedCarrierPeer");
  const Json last = ledger_->last(binding.operationUUID);
  const auto& session = state_.active;
  if (!session || session->phase != V2BrokerPhase::humanReadyPending ||
      session->trustClass != V2BrokerTrustClass::productionSigned) {
    untrusted();
  }
  const V2BrokerBinding& bound = session->binding;
  if (binding.operationUUID != bound.operationUUID || binding.brokerSessionUUID != session->sessionID ||
      binding.targetDigest != bound.targetTokenDigest || binding.targetGeneration != bound.targetGeneration ||
      binding.profileDigest != bound.profileDigest || binding.manifestDigest != bound.manifestDigest) {
    untrusted();
  }
  if (!completeRequestingUser(*session, environment_.brokerUID)) untrusted();
  const auto& coordinator = state_.coordinator;
  if (!coordinator || coordinator->state() != V2PhysicalOperationCoordinator::State::humanReadyPending ||
      !(coordinator->binding() == bound) || coordinator->connectionID() != session->connectionID ||
      coordinator->brokerSession() != session->sessionID || coordinator->journalDigest() != session->journalDigest ||
      coordinator->source().digest() != bound.sourceShareDigest) {
    untrusted();
  }
  const auto& manifest = state_.qualifiedManifest;
  if (!manifest || manifest->revoked() || manifest->inspection().digest != bound.manifestDigest) untrusted();
  if (!request_checks::tailIs(last, session->journalDigest, session->sequence, "HUMAN_READY_PENDING")) untrusted();
  const V2CarrierPeerGate gate{.requestingUser = requestingUserOf(*session), .binding = binding};
  gate.check(carrier, binding, false);
}

V2CarrierPeerGate V2BrokerCore::carrierPeerGate(const Uuid& operation, const Uuid& brokerSession) const {
  requireOnStateQueue("carrierPeerGate");
  const auto& session = state_.active;
  if (!session || session->binding.operationUUID != operation || session->sessionID != brokerSession ||
      session->phase != V2BrokerPhase::destructiveIntentDurable ||
      session->trustClass != V2BrokerTrustClass::productionSigned ||
      !completeRequestingUser(*session, environment_.brokerUID)) {
    untrusted();
  }
  const V2BrokerBinding& bound = session->binding;
  return V2CarrierPeerGate{.requestingUser = requestingUserOf(*session),
                           .binding = V2CarrierOperationBinding{.operationUUID = operation,
                                                                .brokerSessionUUID = brokerSession,
                                                                .targetDigest = bound.targetTokenDigest,
                                                                .targetGeneration = bound.targetGeneration,
                                                                .profileDigest = bound.profileDigest,
                                                                .manifestDigest = bound.manifestDigest}};
}

V2BrokerCore::SourceRuntimePlan V2BrokerCore::carrierSourceRuntimePlan(const Uuid& operation,
                                                                       const Uuid& brokerSession) const {
  requireOnStateQueue("carrierSourceRuntimePlan");
  const auto& session = state_.active;
  if (!session || session->binding.operationUUID != operation || session->sessionID != brokerSession ||
      session->phase != V2BrokerPhase::destructiveIntentDurable ||
      session->trustClass != V2BrokerTrustClass::productionSigned) {
    untrusted();
  }
  const auto& coordinator = state_.coordinator;
  if (!coordinator || coordinator->state() != V2PhysicalOperationCoordinator::State::effectControllerEligible ||
      !(coordinator->binding() == session->binding) || coordinator->brokerSession() != brokerSession ||
      coordinator->source().digest() != session->binding.sourceShareDigest) {
    untrusted();
  }
  const auto& manifest = state_.qualifiedManifest;
  if (!manifest || manifest->revoked() || manifest->delegatedSourceProducer() != coordinator->sourceDelegated() ||
      manifest->inspection().sourceShareDigest != coordinator->source().digest()) {
    untrusted();
  }
  if (!coordinator->sourceDelegated()) coordinator->source().reobserve();
  SourceRuntimePlan plan{.digest = coordinator->source().digest(), .roots = {},
                         .control = coordinator->source().controlPath};
  // A lent source is no host folder: the writer copies it from the disk it
  // borrows, so nothing of the host is shared.
  if (coordinator->source().lentSource) return plan;
  for (const V2SourceShareContract::Root& root : coordinator->source().roots) plan.roots[root.runtimeName] = root.path;
  return plan;
}

}  // namespace morve
