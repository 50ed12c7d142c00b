// A bound operation closed as failed by its own client: one durable terminal
// row directly after the session's last known row.
#include <cstdint>
#include <string>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

constexpr std::uint64_t kFailureSequenceLimit = 9223372036854775807ull;

bool lastRowIs(const Json& row, const std::string& digest, std::uint64_t sequence) {
  const auto foundDigest = row.find("digest");
  const auto foundSequence = row.find("sequence");
  if (foundDigest == row.end() || !foundDigest->is_string() ||
      foundDigest->get<std::string>() != digest || foundSequence == row.end()) {
    return false;
  }
  if (foundSequence->is_number_unsigned()) return foundSequence->get<std::uint64_t>() == sequence;
  return foundSequence->is_number_integer() && foundSequence->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(foundSequence->get<std::int64_t>()) == sequence;
}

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

  if (liveLifetime_ && !liveLifetime_->nativeResourcesReleased()) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  const bool production = requiredTrust_ == V2BrokerTrustClass::productionSigned;
  const std::shared_ptr<V2BrokerCarrierRetirement> retirement = carrierRetirement_.lock();
  if (production && (!retirement || !retirement->canTeardown(operation))) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  if (!lastRowIs(ledger_->last(operation), expectedDigest, session.sequence)) {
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

}  // namespace morve
