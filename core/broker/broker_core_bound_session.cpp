#include "core/broker/broker_core.h"
#include "core/broker/request_checks.h"

namespace morve {

bool V2BrokerCore::boundSessionHolds(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                     const Uuid& sessionID, std::string_view expectedJournalDigest,
                                     std::uint64_t requestedSequence) const {
  requireOnStateQueue("boundSessionHolds");
  using request_checks::sameOptional;
  if (requiredTrust_ != V2BrokerTrustClass::productionSigned ||
      peer.trustClass() != V2BrokerTrustClass::productionSigned || !state_.active) {
    return false;
  }
  const Session& session = *state_.active;
  return session.phase == V2BrokerPhase::destructiveIntentDurable && session.binding == binding &&
         session.sessionID == sessionID && session.connectionID == peer.connectionID() &&
         session.peerIdentity == peer.signingIdentity() &&
         sameOptional(session.requestingUID, peer.effectiveUID()) &&
         sameOptional(session.requestingAuditSessionID, peer.auditSessionID()) &&
         sameOptional(session.requestingPID, peer.processID()) &&
         session.journalDigest == expectedJournalDigest &&
         session.sequence < request_checks::kSequenceLimit &&
         requestedSequence == session.sequence + 1 && session.effectAnchor != nullptr;
}

}  // namespace morve
