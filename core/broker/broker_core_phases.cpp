// The runtime client's phase messages, and the marker context and effect
// anchor that lead a confirmed operation into its physical phase.

#include "core/model/broker_constants.h"
#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/request_checks.h"
#include "core/broker/session_steps.h"

namespace morve {

namespace {

using request_checks::kSequenceLimit;
using request_checks::sameOptional;

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

// Passed as the previous digest when an operation's first row is appended, since there is no
// earlier row to chain from. It has the 64-character length this code expects of a digest.
const std::string kFirstPrevious(64, '0');

}  // namespace

// Only a bind is worked out here; any other phase is handed to v2StepSession along with the
// session, the coordinator and the ledger. The prelude check runs before any state is read, and
// both branches go by the phase it returns.
V2BrokerResult V2BrokerCore::handle(const V2BrokerMessage& message, const V2ValidatedPeer& peer) {
  requireOnStateQueue("handle");
  const V2BrokerPhase requested = v2RequireMessagePrelude(requiredTrust_, message, peer);
  const bool production = requiredTrust_ == V2BrokerTrustClass::productionSigned;

  if (requested == V2BrokerPhase::bind) {
    if (environment_.providerRetiring && environment_.providerRetiring()) refuse(V2BrokerErrorCode::outOfOrder);
    // A bind opens an operation once. It needs empty session, orphan and coordinator slots, no
    // session ID, sequence 1 and an operation the ledger does not know. Sending a successful bind
    // again therefore ends in replay, because state_.active is set and the ledger already has the
    // row.
    const bool fresh = !state_.active && !state_.orphaned && !state_.coordinator && !message.sessionID &&
                       message.sequence == 1 && message.journalState == kSourceFrozenJournalState &&
                       message.journalDigest == message.binding.sourceJournalAnchor &&
                       !ledger_->exists(message.binding.operationUUID);
    if (!fresh) refuse(V2BrokerErrorCode::replay);
    if (production) {
      const V2BrokerBinding& binding = message.binding;
      const bool complete = !binding.sourceIdentityDigest.empty() && !binding.payloadPolicyDigest.empty() &&
                            !binding.sourceShareDigest.empty() && peer.effectiveUID() &&
                            *peer.effectiveUID() != environment_.brokerUID &&
                            request_checks::isAuditSession(peer.auditSessionID());
      if (!complete) refuse(V2BrokerErrorCode::bindingDrift);
    }
    if (liveLifetime_) refuse(V2BrokerErrorCode::productionUnavailable);
    V2LedgerAppend owner;
    // The owner goes into the very first row, so it must be known before the append.
    // readDurableTerminal later compares the asking peer's uid and audit session with what that
    // row holds.
    if (production) {
      owner.ownerUID = peer.effectiveUID();
      owner.ownerAuditSession = peer.auditSessionID();
    }
    // The append comes before state_.active is set: if it throws, no session exists in memory
    // without a journal row behind it.
    const std::string digest = ledger_->append(message.binding.operationUUID, "OPERATION_BOUND", message.binding,
                                               kFirstPrevious, 1, true, owner);
    const Session session = v2BoundSession(message.binding, peer, digest);
    resetAppendSourceObservations(message.binding.operationUUID);
    state_.active = session;
    return v2SessionResult(session);
  }

  return v2StepSession(state_.active, state_.coordinator, *ledger_, message, peer, requested);
}

void V2BrokerCore::requireMarkerInstallContext(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                               const Uuid& sessionID, std::string_view expectedLedgerDigest,
                                               std::uint64_t requestedSequence) const {
  requireOnStateQueue("requireMarkerInstallContext");
  v2RequireMarkerInstallContext(requiredTrust_, state_.active, state_.coordinator, *ledger_, peer, binding, sessionID,
                                expectedLedgerDigest, requestedSequence);
}

std::shared_ptr<V2BrokerEffectAnchor> V2BrokerCore::issueEffectAnchor(
    const V2ValidatedPeer& peer, const V2BrokerBinding& binding, const Uuid& sessionID,
    std::string_view expectedLedgerDigest, std::string_view authorizationFormDigest,
    std::optional<std::uint64_t> requestedSequence) {
  requireOnStateQueue("issueEffectAnchor");
  // Without a requested sequence the context check is asked for the one the
  // row will take, which it always accepts.
  const std::uint64_t next = state_.active ? state_.active->sequence + 1 : 0;
  if (authorizationFormDigest.size() != 64) {
    // The context comes first; an unfit digest is refused only after it.
    requireMarkerInstallContext(peer, binding, sessionID, expectedLedgerDigest, requestedSequence.value_or(next));
    refuse(V2BrokerErrorCode::untrustedPeer);
  }
  requireMarkerInstallContext(peer, binding, sessionID, expectedLedgerDigest, requestedSequence.value_or(next));
  // From here on the digest and sequence come from the returned session, not the active one, so
  // the anchor names the intent's own journal position. Dereferencing state_.active relies on the
  // context check above having refused a missing session.
  Session session = v2DestructiveIntentSession(*ledger_, *state_.active, binding, sessionID, authorizationFormDigest);
  const std::uint64_t sequence = session.sequence;
  const std::string digest = session.journalDigest;
  session.effectAnchor = makeEffectAnchor(binding, sessionID, peer.connectionID(),
                                          std::string(authorizationFormDigest), digest, sequence);
  state_.active = session;
  // The coordinator must stand at the same digest and sequence as the session. It is moved there
  // before it is told of the anchor, which carries those same two values.
  if (state_.coordinator) {
    state_.coordinator->updateJournal(digest, sequence);
    state_.coordinator->markEligible(*session.effectAnchor);
  }
  return session.effectAnchor;
}

}  // namespace morve
