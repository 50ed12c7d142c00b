/*
 * Supplies the plain functions that the session templates in the header build on. The prelude
 * turns a message into its requested phase, a bind opens a session, and later steps compare the
 * caller with that session, look up the phase that may follow and build the reply from the updated
 * session. Nothing here writes the journal or keeps state between calls; the journal digest comes
 * from the caller.
 */
#include "core/broker/session_steps.h"

#include "core/broker/request_checks.h"
#include "core/model/broker_constants.h"

namespace morve {

// The order of the checks decides which error a message with several faults gets: a peer of the
// wrong trust class is refused before anything in its message is examined.
V2BrokerPhase v2RequireMessagePrelude(V2BrokerTrustClass requiredTrust, const V2BrokerMessage& message,
                                      const V2ValidatedPeer& peer) {
  if (peer.trustClass() != requiredTrust) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  if (message.protocolVersion != V2BrokerConstants::protocolVersion) {
    throw V2BrokerError(V2BrokerErrorCode::wrongProtocol);
  }
  message.binding.validate();
  const std::optional<V2BrokerPhase> requested = v2BrokerPhaseFromText(message.phase);
  if (!requested) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  return *requested;
}

// No message leads to destructiveIntentDurable: humanReadyConfirmed has no successor here, and
// v2DestructiveIntentSession takes that step instead. v2StepSession answers an empty result with
// outOfOrder.
std::optional<V2BrokerPhase> v2NextMessagePhase(V2BrokerPhase phase) {
  switch (phase) {
    case V2BrokerPhase::bind: return V2BrokerPhase::preflight;
    case V2BrokerPhase::preflight: return V2BrokerPhase::humanReadyPending;
    case V2BrokerPhase::humanReadyPending: return V2BrokerPhase::humanReadyConfirmed;
    case V2BrokerPhase::humanReadyConfirmed:
    case V2BrokerPhase::destructiveIntentDurable: return std::nullopt;
  }
  return std::nullopt;
}

V2BrokerResult v2SessionResult(const V2BrokerCore::Session& session) {
  std::string reason = "CONTROL_PLANE_ONLY";
  // The label is reported only while the session is at bind. Later replies carry the plain reason,
  // although the binding still holds the label.
  if (session.phase == V2BrokerPhase::bind && !session.binding.volumeLabelHex.empty()) {
    reason = "CONTROL_PLANE_ONLY_LABEL_BOUND=" + session.binding.volumeLabelHex + ":" +
             session.binding.volumeLabelCapacityEvidenceSHA256;
  }
  return V2BrokerResult(true, std::move(reason), std::string(text(session.phase)), session.sessionID,
                        session.sequence, session.journalDigest, session.trustClass);
}

// Records the peer's facts as they stand at the bind, for v2SessionMatchesCaller to compare on
// later messages. Sequence 1 belongs to the row whose digest is passed in, so the next message
// must carry 2.
V2BrokerCore::Session v2BoundSession(const V2BrokerBinding& binding, const V2ValidatedPeer& peer,
                                     const std::string& digest) {
  return {.binding = binding,
          .connectionID = peer.connectionID(),
          .peerIdentity = peer.signingIdentity(),
          .trustClass = peer.trustClass(),
          .requestingUID = peer.effectiveUID(),
          .requestingAuditSessionID = peer.auditSessionID(),
          .requestingPID = peer.processID(),
          .sessionID = Uuid::random(),
          .phase = V2BrokerPhase::bind,
          .sequence = 1,
          .journalDigest = digest,
          .effectAnchor = nullptr};
}

// Optional facts must agree in presence as well as value: a user ID absent at the bind but present
// now is a mismatch. One absent both times matches, so a match does not prove that the fact is
// known.
bool v2SessionMatchesCaller(const V2BrokerCore::Session& session, const V2ValidatedPeer& peer) {
  using request_checks::sameOptional;
  return session.connectionID == peer.connectionID() && session.peerIdentity == peer.signingIdentity() &&
         session.trustClass == peer.trustClass() && sameOptional(session.requestingUID, peer.effectiveUID()) &&
         sameOptional(session.requestingAuditSessionID, peer.auditSessionID()) &&
         sameOptional(session.requestingPID, peer.processID());
}

// Uppercase digits are refused too, which leaves each value a single accepted spelling.
bool v2IsLowerHex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

V2SourceShareContract v2ShareFromHandoff(const V2AlphaBrokerCoordinatorHandoff& handoff,
                                         const V2BrokerBinding& binding, std::uint32_t requestingUID) {
  // The operation and manifest digest are taken from the binding and the user from the argument,
  // so the contract is tied to the caller's operation; the hand-off supplies the facts about the
  // source and its devices.
  return V2SourceShareContract::make({.operationUUID = binding.operationUUID,
                                      .manifestDigest = binding.manifestDigest,
                                      .sourceIdentityDigest = handoff.sourceIdentityDigest,
                                      .payloadPolicyDigest = handoff.payloadPolicyDigest,
                                      .sourceClass = handoff.sourceClass,
                                      .sourceBase = handoff.sourceBase,
                                      .selectedNames = handoff.selectedNames,
                                      .controlPath = handoff.controlPath,
                                      .selectedRootPaths = std::nullopt,
                                      .requestingUID = requestingUID,
                                      .payloadReadOnly = handoff.payloadReadOnly,
                                      .controlReadOnly = handoff.controlReadOnly,
                                      .networkDeviceCount = handoff.networkDeviceCount});
}

}  // namespace morve
