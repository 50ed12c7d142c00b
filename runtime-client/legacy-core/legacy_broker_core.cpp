#include "runtime-client/legacy-core/legacy_broker_core.h"

#include "core/broker/request_checks.h"
#include "core/broker/session_steps.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"

namespace morve::legacy {
namespace {

using request_checks::kSequenceLimit;
using request_checks::sameOptional;
using request_checks::tailIs;
using request_checks::textIs;

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

const std::string kFirstPrevious(64, '0');
// An orphan's two rows must both fit below the journal's largest sequence.
constexpr std::uint64_t kOrphanSequenceLimit = 9223372036854775806ULL;

std::string textOf(const Json& row, std::string_view member) {
  const auto found = row.find(std::string(member));
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string V2BrokerLedger::append(const Uuid& operation, std::string_view phase, const V2BrokerBinding& binding,
                                   std::string_view previous, std::int64_t sequence, bool create,
                                   const V2LedgerAppend& optional) {
  if (optional.liveGateSetDigest) refuse(V2BrokerErrorCode::productionUnavailable);
  if (optional.liveGateReceipts || optional.liveTerminal) refuse(V2BrokerErrorCode::productionUnavailable);
  if (optional.testProducerEvidence) refuse(V2BrokerErrorCode::productionUnavailable);
  return journal_.append(operation, phase, binding, previous, sequence, create, optional);
}

std::shared_ptr<V2BrokerCore> V2BrokerCore::create(std::shared_ptr<V2BrokerLedger> ledger,
                                                   V2BrokerTrustClass requiredTrust) {
  if (!ledger) refuse(V2BrokerErrorCode::invalidRequest);
  return std::make_shared<V2BrokerCore>(PrivateTag{}, std::move(ledger), requiredTrust);
}

V2BrokerCore::V2BrokerCore(PrivateTag, std::shared_ptr<V2BrokerLedger> ledger, V2BrokerTrustClass requiredTrust)
    : stateQueue_(SerialQueue::create(std::string(stateQueueLabel))),
      ledger_(std::move(ledger)),
      requiredTrust_(requiredTrust) {}

V2BrokerResult V2BrokerCore::handle(const V2BrokerMessage& message, const V2ValidatedPeer& peer) {
  const V2BrokerPhase requested = v2RequireMessagePrelude(requiredTrust_, message, peer);
  const bool production = requiredTrust_ == V2BrokerTrustClass::productionSigned;

  if (requested == V2BrokerPhase::bind) {
    const bool fresh = !active_ && !orphaned_ && !coordinator_ && !message.sessionID && message.sequence == 1 &&
                       message.journalState == "SOURCE_FROZEN" &&
                       message.journalDigest == message.binding.sourceJournalAnchor &&
                       !ledger_->exists(message.binding.operationUUID);
    if (!fresh) refuse(V2BrokerErrorCode::replay);
    if (production) {
      const V2BrokerBinding& binding = message.binding;
      const bool complete = !binding.sourceIdentityDigest.empty() && !binding.payloadPolicyDigest.empty() &&
                            !binding.sourceShareDigest.empty() && peer.effectiveUID() && *peer.effectiveUID() != 0 &&
                            request_checks::isAuditSession(peer.auditSessionID());
      if (!complete) refuse(V2BrokerErrorCode::bindingDrift);
    }
    V2LedgerAppend owner;
    if (production) {
      owner.ownerUID = peer.effectiveUID();
      owner.ownerAuditSession = peer.auditSessionID();
    }
    const std::string digest = ledger_->append(message.binding.operationUUID, "OPERATION_BOUND", message.binding,
                                               kFirstPrevious, 1, true, owner);
    active_ = v2BoundSession(message.binding, peer, digest);
    return v2SessionResult(*active_);
  }

  return v2StepSession(active_, coordinator_, *ledger_, message, peer, requested);
}

V2BrokerResult V2BrokerCore::bindCoordinator(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                             const Uuid& sessionID, std::string_view expectedJournalDigest,
                                             const V2SourceShareContract& source, std::uint64_t requestedSequence) {
  if (peer.trustClass() != requiredTrust_) refuse(V2BrokerErrorCode::untrustedPeer);
  if (!active_) refuse(V2BrokerErrorCode::productionUnavailable);
  const Session& session = *active_;
  if (coordinator_ || session.phase != V2BrokerPhase::preflight) refuse(V2BrokerErrorCode::outOfOrder);
  if (session.connectionID != peer.connectionID() || session.peerIdentity != peer.signingIdentity()) {
    refuse(V2BrokerErrorCode::untrustedPeer);
  }
  if (session.sessionID != sessionID) refuse(V2BrokerErrorCode::replay);
  const bool productionPeer = peer.trustClass() == V2BrokerTrustClass::productionSigned;
  const bool developmentPeer = peer.trustClass() == V2BrokerTrustClass::developmentTest;
  if (!(session.binding == binding) || source.operationUUID != binding.operationUUID ||
      source.manifestDigest != binding.manifestDigest || source.sourceIdentityDigest != binding.sourceIdentityDigest ||
      source.payloadPolicyDigest != binding.payloadPolicyDigest || source.digest() != binding.sourceShareDigest ||
      (productionPeer && (binding.sourceIdentityDigest.empty() || binding.payloadPolicyDigest.empty() ||
                          binding.sourceShareDigest.empty())) ||
      (!developmentPeer && (!peer.effectiveUID() || *peer.effectiveUID() != source.requestingUID))) {
    refuse(V2BrokerErrorCode::sourceShareMismatch);
  }
  if (session.journalDigest != expectedJournalDigest) refuse(V2BrokerErrorCode::journalMismatch);
  if (session.sequence >= kSequenceLimit || requestedSequence != session.sequence + 1) refuse(V2BrokerErrorCode::replay);
  if (!tailIs(ledger_->last(binding.operationUUID), session.journalDigest, session.sequence, text(V2BrokerPhase::preflight))) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
  // No source producer vouches for the source in this build: the coordinator
  // always re-observes the share before it steps on.
  auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
      binding, source, sessionID, peer, session.journalDigest, session.sequence, Uuid::random(), false,
      [](const V2SourceShareContract& share) { share.reobserve(); });
  const std::uint64_t sequence = session.sequence + 1;
  const std::string digest =
      ledger_->append(binding.operationUUID, "COORDINATOR_BOUND", binding, session.journalDigest,
                      static_cast<std::int64_t>(sequence), false,
                      {.sourceShare = source, .coordinatorNonce = coordinator->nonce()});
  coordinator->updateJournal(digest, sequence);
  active_->sequence = sequence;
  active_->journalDigest = digest;
  coordinator_ = std::move(coordinator);
  return V2BrokerResult(true, "SOURCE_SHARE_JOURNAL_BOUND_NO_AUTHORITY", "COORDINATOR_BOUND", sessionID, sequence,
                        digest, peer.trustClass());
}

void V2BrokerCore::requireMarkerInstallContext(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                               const Uuid& sessionID, std::string_view expectedLedgerDigest,
                                               std::uint64_t requestedSequence) const {
  v2RequireMarkerInstallContext(requiredTrust_, active_, coordinator_, *ledger_, peer, binding, sessionID,
                                expectedLedgerDigest, requestedSequence);
}

std::shared_ptr<V2BrokerEffectAnchor> V2BrokerCore::issueEffectAnchor(
    const V2ValidatedPeer& peer, const V2BrokerBinding& binding, const Uuid& sessionID,
    std::string_view expectedLedgerDigest, std::string_view authorizationFormDigest, std::uint64_t requestedSequence) {
  requireMarkerInstallContext(peer, binding, sessionID, expectedLedgerDigest, requestedSequence);
  if (authorizationFormDigest.size() != 64) refuse(V2BrokerErrorCode::untrustedPeer);
  Session session = v2DestructiveIntentSession(*ledger_, *active_, binding, sessionID, authorizationFormDigest);
  const std::uint64_t sequence = session.sequence;
  const std::string digest = session.journalDigest;
  session.effectAnchor = V2BrokerEffectAnchor::issue(binding, sessionID, peer.connectionID(),
                                                     std::string(authorizationFormDigest), digest, sequence,
                                                     weak_from_this());
  active_ = session;
  coordinator_->updateJournal(digest, sequence);
  coordinator_->markEligible(*session.effectAnchor);
  return session.effectAnchor;
}

void V2BrokerCore::requireCurrent(const V2BrokerEffectAnchor& anchor) const {
  const bool current = active_ && active_->effectAnchor.get() == &anchor && !anchor.revoked() &&
                       active_->phase == V2BrokerPhase::destructiveIntentDurable &&
                       active_->binding == anchor.binding() && active_->connectionID == anchor.connectionID() &&
                       active_->sessionID == anchor.sessionID() && active_->journalDigest == anchor.ledgerDigest() &&
                       active_->sequence == anchor.sequence();
  if (!current) throw h8Reject(V2BrokerError(V2BrokerErrorCode::replay), "ANCHOR_CURRENT_SESSION");
  if (!tailIs(ledger_->last(active_->binding.operationUUID), active_->journalDigest, active_->sequence)) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
}

void V2BrokerCore::invalidate(const Uuid& connectionID) {
  if (!active_ || active_->connectionID != connectionID) return;
  orphaned_ = std::move(active_);
  active_.reset();
  if (orphaned_->effectAnchor) orphaned_->effectAnchor->revoke();
  if (coordinator_) coordinator_->revoke();
  try {
    finishOrphanedAfterCleanup();
  } catch (const std::exception&) {
    // The orphan stays; no new operation binds while it does.
  }
}

void V2BrokerCore::finishOrphanedAfterCleanup() {
  if (!orphaned_) return;
  if (orphaned_->sequence >= kOrphanSequenceLimit) refuse(V2BrokerErrorCode::outOfOrder);
  const Uuid operation = orphaned_->binding.operationUUID;
  const bool recovery = orphaned_->phase == V2BrokerPhase::destructiveIntentDurable;
  const std::string reason = recovery ? "RECOVERY_REQUIRED_CLIENT_DISCONNECT" : "ABORTED_CLIENT_DISCONNECT";
  const std::string terminal = recovery ? "RECOVERY_REQUIRED_TERMINAL" : "ABORTED_CLIENT_DISCONNECT_TERMINAL";
  const auto appendRow = [&](const std::string& phase) {
    const std::uint64_t sequence = orphaned_->sequence + 1;
    orphaned_->journalDigest = ledger_->append(operation, phase, orphaned_->binding, orphaned_->journalDigest,
                                               static_cast<std::int64_t>(sequence), false);
    orphaned_->sequence = sequence;
  };

  Json last = ledger_->last(operation);
  const std::uint64_t sequence = orphaned_->sequence;
  if (tailIs(last, orphaned_->journalDigest, sequence)) {
    appendRow(reason);
    last = ledger_->last(operation);
  } else if (textIs(last, "phase", reason) && textIs(last, "previous", orphaned_->journalDigest) &&
             request_checks::sequenceIs(last, "sequence", sequence + 1)) {
    orphaned_->sequence = sequence + 1;
    orphaned_->journalDigest = textOf(last, "digest");
  } else if (textIs(last, "phase", terminal) && (request_checks::sequenceIs(last, "sequence", sequence + 1) ||
                                                 request_checks::sequenceIs(last, "sequence", sequence + 2))) {
    orphaned_->sequence = last.at("sequence").get<std::uint64_t>();
    orphaned_->journalDigest = textOf(last, "digest");
  } else {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
  if (!textIs(last, "phase", terminal)) {
    if (!textIs(last, "digest", orphaned_->journalDigest) || !textIs(last, "phase", reason)) {
      refuse(V2BrokerErrorCode::journalMismatch);
    }
    appendRow(terminal);
    last = ledger_->last(operation);
  }
  if (!tailIs(last, orphaned_->journalDigest, orphaned_->sequence, terminal)) refuse(V2BrokerErrorCode::journalMismatch);
  coordinator_.reset();
  orphaned_.reset();
  terminalizedOperations_.insert(operation);
}

V2BrokerResult V2BrokerCore::terminalizeFailure(const V2ValidatedPeer& peer, const Uuid& operation,
                                                const Uuid& sessionID, const std::string& expectedDigest) {
  if (peer.trustClass() != requiredTrust_) refuse(V2BrokerErrorCode::untrustedPeer);
  if (terminalizedOperations_.contains(operation)) {
    return V2BrokerResult(false, "ALREADY_TERMINAL", "RECOVERY_REQUIRED", std::nullopt, 0, "", requiredTrust_);
  }
  const bool ownSession = active_ && active_->binding.operationUUID == operation && active_->sessionID == sessionID &&
                          active_->connectionID == peer.connectionID() &&
                          sameOptional(active_->requestingUID, peer.effectiveUID()) &&
                          sameOptional(active_->requestingAuditSessionID, peer.auditSessionID()) &&
                          sameOptional(active_->requestingPID, peer.processID()) &&
                          active_->journalDigest == expectedDigest && active_->sequence < kSequenceLimit;
  if (!ownSession) refuse(V2BrokerErrorCode::replay);
  const Session session = *active_;
  if (!tailIs(ledger_->last(operation), expectedDigest, session.sequence)) refuse(V2BrokerErrorCode::journalMismatch);
  const std::uint64_t sequence = session.sequence + 1;
  const std::string digest = ledger_->append(operation, "RECOVERY_REQUIRED_TERMINAL", session.binding, expectedDigest,
                                             static_cast<std::int64_t>(sequence), false);
  if (session.effectAnchor) session.effectAnchor->revoke();
  if (coordinator_) coordinator_->revoke();
  coordinator_.reset();
  active_.reset();
  terminalizedOperations_.insert(operation);
  return V2BrokerResult(true, "FAILED_TERMINAL_DURABLE", "RECOVERY_REQUIRED_TERMINAL", std::nullopt, sequence, digest,
                        session.trustClass);
}

std::optional<V2BrokerCore::CoordinatorSnapshot> V2BrokerCore::coordinatorSnapshot() const {
  if (!coordinator_) return std::nullopt;
  return CoordinatorSnapshot{std::string(text(coordinator_->state())), coordinator_->source().digest()};
}

V2BrokerResult V2BrokerCore::advanceBoundOperation(const V2ValidatedPeer&, const V2BrokerBinding&, const Uuid&,
                                                   const std::string&, std::uint64_t) {
  refuse(V2BrokerErrorCode::productionUnavailable);
}

V2BrokerResult V2BrokerCore::s4Advance(const V2ValidatedPeer&, const V2BrokerBinding&, const Uuid&,
                                       const std::string&, std::uint64_t) {
  refuse(V2BrokerErrorCode::productionUnavailable);
}

V2BrokerResult V2BrokerCore::s4AcceptCapturedMaster(const V2ValidatedPeer&, const V2BrokerBinding&, const Uuid&,
                                                    const std::string&, std::uint64_t, std::int32_t) {
  refuse(V2BrokerErrorCode::productionUnavailable);
}

V2BrokerResult V2BrokerCore::submitSessionWritableFD(const V2ValidatedPeer&, const V2BrokerBinding&, const Uuid&,
                                                     const std::string&, std::uint64_t, std::int32_t) {
  throw h8Reject(V2BrokerError(V2BrokerErrorCode::productionUnavailable), writableDescriptorSite);
}

V2BrokerResult V2BrokerCore::submitSessionVerifierFD(const V2ValidatedPeer&, const V2BrokerBinding&, const Uuid&,
                                                     const std::string&, std::uint64_t, std::int32_t) {
  refuse(V2BrokerErrorCode::outOfOrder);
}

V2BrokerCore::SourceRuntimePlan V2BrokerCore::carrierSourceRuntimePlan(const Uuid&, const Uuid&) const {
  refuse(V2BrokerErrorCode::productionUnavailable);
}

}  // namespace morve::legacy
