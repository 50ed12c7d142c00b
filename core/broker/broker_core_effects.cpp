// The effect anchor's currency and the journalling of native effects under
// it: the only writer that advances session and anchor together.
#include <cstdint>
#include <limits>
#include <utility>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"

namespace morve {

namespace {

constexpr std::uint64_t kLastSessionSequence =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool sameSequence(const Json& value, std::uint64_t expected) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
  if (!value.is_number_integer()) return false;
  const std::int64_t sequence = value.get<std::int64_t>();
  return sequence >= 0 && static_cast<std::uint64_t>(sequence) == expected;
}

}  // namespace

void V2BrokerCore::requireCurrent(const V2BrokerEffectAnchor& anchor) const {
  requireOnStateQueue("requireCurrent");
  requireSessionHolds(anchor);
  requireLedgerTail(*state_.active);
}

void V2BrokerCore::requireSessionHolds(const V2BrokerEffectAnchor& anchor) const {
  const std::optional<Session>& session = state_.active;
  // Identity, not equality: an equal anchor issued elsewhere is not this
  // session's authority.
  const bool current = session && session->effectAnchor.get() == &anchor && !anchor.revoked() &&
                       session->phase == V2BrokerPhase::destructiveIntentDurable &&
                       session->binding == anchor.binding() &&
                       session->connectionID == anchor.connectionID() &&
                       session->sessionID == anchor.sessionID() &&
                       session->journalDigest == anchor.ledgerDigest() &&
                       session->sequence == anchor.sequence();
  if (!current) throw h8Reject(V2BrokerError(V2BrokerErrorCode::replay), "ANCHOR_CURRENT_SESSION");
}

void V2BrokerCore::requireLedgerTail(const Session& session) const {
  const Json row = ledger_->last(session.binding.operationUUID);
  const auto digest = row.find("digest");
  const auto sequence = row.find("sequence");
  const bool matches = digest != row.end() && digest->is_string() &&
                       digest->get<std::string>() == session.journalDigest &&
                       sequence != row.end() && sameSequence(*sequence, session.sequence);
  if (!matches) {
    throw h8Reject(V2BrokerError(V2BrokerErrorCode::journalMismatch), "ANCHOR_LEDGER_TAIL");
  }
}

std::shared_ptr<V2BrokerEffectAnchor> V2BrokerCore::makeEffectAnchor(
    V2BrokerBinding binding, Uuid sessionID, Uuid connectionID,
    std::string authorizationFormDigest, std::string ledgerDigest,
    std::uint64_t sequence) const {
  requireOnStateQueue("makeEffectAnchor");
  return V2BrokerEffectAnchor::issue(std::move(binding), sessionID, connectionID,
                                     std::move(authorizationFormDigest), std::move(ledgerDigest),
                                     sequence, weak_from_this());
}

std::string V2BrokerCore::commitNativeEffect(const V2BrokerEffectAnchor& anchor,
                                             V2NativeEffectProof& proof) {
  requireOnStateQueue("commitNativeEffect");
  requireCurrent(anchor);
  proof.requireUsableUnder(anchor);
  Session session = *state_.active;
  if (session.sequence >= kLastSessionSequence) throw V2BrokerError(V2BrokerErrorCode::replay);
  const std::uint64_t sequence = session.sequence + 1;

  const V2LedgerAppend row{.authorizationFormDigest = anchor.authorizationFormDigest(),
                           .nativeEffect = proof.kind(),
                           .nativeResultDigest = proof.resultDigest(),
                           .nativeResultDetail = proof.resultDetail(),
                           .sessionID = anchor.sessionID()};
  std::string digest = ledger_->append(
      session.binding.operationUUID, nativeEffectJournalPhase(proof.kind()), session.binding,
      session.journalDigest, static_cast<std::int64_t>(sequence), false, row);

  // The row is durable: from here the proof, the session and the anchor
  // move to it together, so the anchor stays current for the next effect.
  proof.markSpent();
  session.sequence = sequence;
  session.journalDigest = digest;
  session.effectAnchor->advanceTo(digest, sequence);
  state_.active = std::move(session);
  if (state_.coordinator) state_.coordinator->updateJournal(digest, sequence);
  return digest;
}

}  // namespace morve
