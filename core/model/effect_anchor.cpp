#include "core/model/effect_anchor.h"

#include <utility>

#include "core/model/broker_error.h"

namespace morve {

std::shared_ptr<V2BrokerEffectAnchor> V2BrokerEffectAnchor::issue(
    V2BrokerBinding binding, Uuid sessionID, Uuid connectionID,
    std::string authorizationFormDigest, std::string ledgerDigest, std::uint64_t sequence,
    std::weak_ptr<const V2BrokerEffectAnchorIssuer> issuer) {
  return std::make_shared<V2BrokerEffectAnchor>(
      IssueKey{}, std::move(binding), sessionID, connectionID,
      std::move(authorizationFormDigest), std::move(ledgerDigest), sequence, std::move(issuer));
}

V2BrokerEffectAnchor::V2BrokerEffectAnchor(IssueKey, V2BrokerBinding binding, Uuid sessionID,
                                           Uuid connectionID,
                                           std::string authorizationFormDigest,
                                           std::string ledgerDigest, std::uint64_t sequence,
                                           std::weak_ptr<const V2BrokerEffectAnchorIssuer> issuer)
    : binding_(std::move(binding)),
      sessionID_(sessionID),
      connectionID_(connectionID),
      authorizationFormDigest_(std::move(authorizationFormDigest)),
      ledgerDigest_(std::move(ledgerDigest)),
      sequence_(sequence),
      issuer_(std::move(issuer)) {}

void V2BrokerEffectAnchor::advanceTo(std::string ledgerDigest, std::uint64_t sequence) {
  ledgerDigest_ = std::move(ledgerDigest);
  sequence_ = sequence;
}

void V2BrokerEffectAnchor::requireCurrent() const {
  if (revoked_) throw V2BrokerError(V2BrokerErrorCode::replay);
  // Without a live issuer nobody can vouch for the journal position, so the
  // anchor is stale however it was left.
  const std::shared_ptr<const V2BrokerEffectAnchorIssuer> issuer = issuer_.lock();
  if (!issuer) throw V2BrokerError(V2BrokerErrorCode::replay);
  issuer->requireCurrent(*this);
}

}  // namespace morve
