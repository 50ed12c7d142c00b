#include "core/broker/native_effect_proof.h"

#include <unistd.h>

#include <utility>

#include "core/model/broker_error.h"

namespace morve {

V2NativeEffectProof::V2NativeEffectProof(V2BrokerNativeEffect kind, std::string resultDigest,
                                         std::string resultDetail,
                                         const std::shared_ptr<V2BrokerEffectAnchor>& anchor)
    : kind_(kind),
      resultDigest_(std::move(resultDigest)),
      resultDetail_(std::move(resultDetail)),
      anchor_(anchor),
      issuerPID_(static_cast<std::int32_t>(::getpid())) {}

bool V2NativeEffectProof::madeUnder(const V2BrokerEffectAnchor& anchor) const {
  // Held weakly, so a later anchor that happens to reuse a dead one's address
  // is never taken for it.
  const std::shared_ptr<const V2BrokerEffectAnchor> own = anchor_.lock();
  return own != nullptr && own.get() == &anchor;
}

void V2NativeEffectProof::requireUsableUnder(const V2BrokerEffectAnchor& anchor) const {
  // A forked child inherits the proof's memory but did not make the effect.
  const bool madeHere = issuerPID_ == static_cast<std::int32_t>(::getpid());
  if (!madeUnder(anchor) || spent_ || !madeHere) throw V2BrokerError(V2BrokerErrorCode::replay);
}

void V2NativeEffectProof::markSpent() {
  if (spent_) throw V2BrokerError(V2BrokerErrorCode::replay);
  spent_ = true;
}

}  // namespace morve
