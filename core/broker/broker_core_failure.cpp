// A bound operation closed as failed by its own client: one durable terminal
// row directly after the session's last known row.
#include <cstdint>
#include <string>

#include "core/broker/broker_core.h"
#include "core/broker/journal_row_values.h"
#include "core/model/broker_error.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

constexpr std::uint64_t kFailureSequenceLimit = 9223372036854775807ull;

}  // namespace

V2BrokerResult V2BrokerCore::terminalizeFailure(const V2ValidatedPeer& peer, const Uuid& operation,
                                                const Uuid& sessionID,
                                                const std::string& expectedDigest) {
  requireOnStateQueue("terminalizeFailure");
  if (peer.trustClass() != requiredTrust_) throw V2BrokerError(Code::untrustedPeer);
  if (terminalizedOperations_.contains(operation)) {
    return V2BrokerResult(false, "ALREADY_TERMINAL", "RECOVERY_REQUIRED", std::nullopt, 0, "",
                          requiredTrust_);
  }
  const std::optional<Session>& active = state_.active;
  const bool ownSession =
      active && active->binding.operationUUID == operation && active->sessionID == sessionID &&
      active->connectionID == peer.connectionID() &&
      active->peerIdentity == peer.signingIdentity() &&
      active->requestingUID == peer.effectiveUID() &&
      active->requestingAuditSessionID == peer.auditSessionID() &&
      active->requestingPID == peer.processID() && active->journalDigest == expectedDigest &&
      active->sequence < kFailureSequenceLimit;
  if (!ownSession) throw V2BrokerError(Code::replay);
  const Session session = *active;

  const bool production = requiredTrust_ == V2BrokerTrustClass::productionSigned;
  const std::shared_ptr<V2BrokerCarrierRetirement> retirement =
      requireNothingHeldFor(operation);
  if (!journal_row::standsAt(ledger_->last(operation), expectedDigest, session.sequence)) {
    throw V2BrokerError(Code::journalMismatch);
  }
  const std::uint64_t sequence = session.sequence + 1;
  const std::string digest =
      ledger_->append(operation, "RECOVERY_REQUIRED_TERMINAL", session.binding, expectedDigest,
                      static_cast<std::int64_t>(sequence), false);
  if (production && retirement) retirement->teardownAfterObservedExit(operation);

  if (session.effectAnchor) session.effectAnchor->revoke();
  if (state_.coordinator) state_.coordinator->revoke();
  state_.active.reset();
  releaseClosedOperation(operation);
  return V2BrokerResult(true, "FAILED_TERMINAL_DURABLE", "RECOVERY_REQUIRED_TERMINAL",
                        std::nullopt, sequence, digest, session.trustClass);
}

V2BrokerResult V2BrokerCore::submitSessionVerifierFD(const V2ValidatedPeer&, const V2BrokerBinding&,
                                                     const Uuid&, const std::string&,
                                                     std::uint64_t, std::int32_t) {
  throw V2BrokerError(Code::outOfOrder);
}

}  // namespace morve
