// The pieces of a session's phase steps that every build of the broker core
// takes alike: which message phase follows which, the reply of a session,
// whether a caller is the session's own, and the contract of a source share
// made from a coordinator hand-off's facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/broker/broker_core.h"
#include "core/broker/physical_operation_coordinator.h"
#include "core/broker/request_checks.h"
#include "core/model/broker_error.h"
#include "core/broker/validated_peer.h"
#include "core/protocol/broker_operation_records.h"
#include "core/source/source_share_contract.h"

namespace morve {

// What every phase message must be before its phase is looked at: from a
// peer of the core's trust class (untrustedPeer), of protocol 1
// (wrongProtocol), with a valid binding (its error), naming a phase
// (invalidRequest). Returns that phase.
V2BrokerPhase v2RequireMessagePrelude(V2BrokerTrustClass requiredTrust, const V2BrokerMessage& message,
                                      const V2ValidatedPeer& peer);

// The one message phase a session in `phase` accepts next, if any.
std::optional<V2BrokerPhase> v2NextMessagePhase(V2BrokerPhase phase);

// The accepted reply of `session`: "CONTROL_PLANE_ONLY", or at BIND with a
// volume label "CONTROL_PLANE_ONLY_LABEL_BOUND=<label hex>:<evidence>".
V2BrokerResult v2SessionResult(const V2BrokerCore::Session& session);

// The session a BIND opens for `peer`: a fresh session identifier, the
// journal's first row `digest` at sequence 1, no effect anchor.
V2BrokerCore::Session v2BoundSession(const V2BrokerBinding& binding, const V2ValidatedPeer& peer,
                                     const std::string& digest);

// The caller is the session's: its connection, signing identity, trust
// class, user, audit session and process.
bool v2SessionMatchesCaller(const V2BrokerCore::Session& session, const V2ValidatedPeer& peer);

// 64 lowercase hexadecimal characters.
bool v2IsLowerHex64(std::string_view text);

// The source share contract a coordinator hand-off describes for `binding`,
// requested by `requestingUID`; V2SourceShareError when the facts do not
// make one.
V2SourceShareContract v2ShareFromHandoff(const V2AlphaBrokerCoordinatorHandoff& handoff,
                                         const V2BrokerBinding& binding, std::uint32_t requestingUID);

// A session's step to the phase a later message asks for (PREFLIGHT_ACCEPTED,
// HUMAN_READY_PENDING, HUMAN_READY_CONFIRMED): the caller and binding must be
// the session's (bindingDrift), the sequence the next (replay), the phase the
// one that follows and, for a signed peer, HUMAN_READY_PENDING only after the
// coordinator's preflight (outOfOrder), and the journal's tail and the
// message's state those of the session (journalMismatch); then the row is
// written and the session and its coordinator take it. `Ledger` is the
// build's journal writer.
template <typename Ledger>
V2BrokerResult v2StepSession(std::optional<V2BrokerCore::Session>& active,
                             const std::shared_ptr<V2PhysicalOperationCoordinator>& coordinator, Ledger& ledger,
                             const V2BrokerMessage& message, const V2ValidatedPeer& peer, V2BrokerPhase requested) {
  const auto refuse = [](V2BrokerErrorCode code) { throw V2BrokerError(code); };
  if (!active || !v2SessionMatchesCaller(*active, peer) || !message.sessionID || *message.sessionID != active->sessionID ||
      !(message.binding == active->binding)) {
    refuse(V2BrokerErrorCode::bindingDrift);
  }
  V2BrokerCore::Session session = *active;
  if (session.sequence >= request_checks::kSequenceLimit || message.sequence != session.sequence + 1) {
    refuse(V2BrokerErrorCode::replay);
  }
  const std::optional<V2BrokerPhase> successor = v2NextMessagePhase(session.phase);
  if (!successor || *successor != requested) refuse(V2BrokerErrorCode::outOfOrder);
  if (requested == V2BrokerPhase::humanReadyConfirmed && peer.trustClass() != V2BrokerTrustClass::productionSigned) {
    refuse(V2BrokerErrorCode::outOfOrder);
  }
  if (requested == V2BrokerPhase::humanReadyPending && peer.trustClass() == V2BrokerTrustClass::productionSigned &&
      (!coordinator || coordinator->state() != V2PhysicalOperationCoordinator::State::preflightComplete)) {
    refuse(V2BrokerErrorCode::outOfOrder);
  }
  const Json last = ledger.last(session.binding.operationUUID);
  std::string_view expectedState = "OPERATION_BOUND";
  if (session.phase == V2BrokerPhase::preflight) {
    expectedState = coordinator ? "COORDINATOR_BOUND" : "PREFLIGHT_ACCEPTED";
  } else if (session.phase == V2BrokerPhase::humanReadyPending) {
    expectedState = "HUMAN_READY_PENDING";
  }
  if (!request_checks::tailIs(last, session.journalDigest, session.sequence, message.journalState) ||
      message.journalDigest != session.journalDigest || message.journalState != expectedState) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
  const std::string digest = ledger.append(session.binding.operationUUID, text(requested), session.binding,
                                           session.journalDigest, static_cast<std::int64_t>(message.sequence), false);
  session.phase = requested;
  session.sequence = message.sequence;
  session.journalDigest = digest;
  if (coordinator) {
    coordinator->updateJournal(digest, message.sequence);
    if (requested == V2BrokerPhase::humanReadyPending) coordinator->markHumanReadyPending();
  }
  active = session;
  return v2SessionResult(session);
}

// `session` after its row "DESTRUCTIVE_INTENT_DURABLE": the authorization
// form reserved for the operation and session, the row written with the
// form's digest at the next sequence. The effect anchor is the caller's.
template <typename Ledger>
V2BrokerCore::Session v2DestructiveIntentSession(Ledger& ledger, V2BrokerCore::Session session,
                                                 const V2BrokerBinding& binding, const Uuid& sessionID,
                                                 std::string_view authorizationFormDigest) {
  ledger.reserveAuthorizationForm(authorizationFormDigest, binding.operationUUID, sessionID);
  const std::uint64_t sequence = session.sequence + 1;
  session.journalDigest = ledger.append(binding.operationUUID, text(V2BrokerPhase::destructiveIntentDurable), binding,
                                        session.journalDigest, static_cast<std::int64_t>(sequence), false,
                                        {.authorizationFormDigest = std::string(authorizationFormDigest)});
  session.phase = V2BrokerPhase::destructiveIntentDurable;
  session.sequence = sequence;
  return session;
}

// The context of the operation marker's install: a signed core and peer, the
// coordinator at HUMAN_READY_PENDING for that binding, session and
// connection, a target generation of 64 lowercase hexadecimal characters,
// the session at HUMAN_READY_CONFIRMED for that peer, binding and digest and
// the requested sequence its next (each untrustedPeer), and the journal's
// tail that of the session (journalMismatch).
template <typename Ledger>
void v2RequireMarkerInstallContext(V2BrokerTrustClass requiredTrust, const std::optional<V2BrokerCore::Session>& active,
                                   const std::shared_ptr<V2PhysicalOperationCoordinator>& coordinator,
                                   Ledger& ledger, const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                   const Uuid& sessionID, std::string_view expectedLedgerDigest,
                                   std::uint64_t requestedSequence) {
  const auto untrusted = [] { throw V2BrokerError(V2BrokerErrorCode::untrustedPeer); };
  if (requiredTrust != V2BrokerTrustClass::productionSigned ||
      peer.trustClass() != V2BrokerTrustClass::productionSigned) {
    untrusted();
  }
  if (!coordinator || coordinator->state() != V2PhysicalOperationCoordinator::State::humanReadyPending ||
      !(coordinator->binding() == binding) || coordinator->brokerSession() != sessionID ||
      coordinator->connectionID() != peer.connectionID()) {
    untrusted();
  }
  if (!v2IsLowerHex64(binding.targetGeneration)) untrusted();
  if (!active || active->phase != V2BrokerPhase::humanReadyConfirmed || active->connectionID != peer.connectionID() ||
      active->peerIdentity != peer.signingIdentity() || active->sessionID != sessionID ||
      !(active->binding == binding) || active->journalDigest != expectedLedgerDigest) {
    untrusted();
  }
  if (active->sequence >= request_checks::kSequenceLimit || requestedSequence != active->sequence + 1) untrusted();
  if (!request_checks::tailIs(ledger.last(binding.operationUUID), active->journalDigest, active->sequence,
                              text(V2BrokerPhase::humanReadyConfirmed))) {
    throw V2BrokerError(V2BrokerErrorCode::journalMismatch);
  }
}

}  // namespace morve
