// The record of one physical effect that has happened, made by the live
// operation right after the effect and journaled by the core exactly once.
// It names the anchor it ran under without keeping it alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/model/broker_phase.h"
#include "core/model/effect_anchor.h"

namespace morve {

class V2NativeEffectProof {
 public:
  // Takes the calling process's ID as the issuer; starts unspent.
  V2NativeEffectProof(V2BrokerNativeEffect kind, std::string resultDigest,
                      std::string resultDetail,
                      const std::shared_ptr<V2BrokerEffectAnchor>& anchor);

  // One proof stands for one effect; a copy would let it be journaled twice.
  V2NativeEffectProof(const V2NativeEffectProof&) = delete;
  V2NativeEffectProof& operator=(const V2NativeEffectProof&) = delete;

  V2BrokerNativeEffect kind() const { return kind_; }
  const std::string& resultDigest() const { return resultDigest_; }
  const std::string& resultDetail() const { return resultDetail_; }
  std::int32_t issuerPID() const { return issuerPID_; }
  bool spent() const { return spent_; }

  // True only for the very anchor object the proof was made under, and only
  // while that anchor exists.
  bool madeUnder(const V2BrokerEffectAnchor& anchor) const;

  // The proof's own conditions for being journaled under `anchor`: made
  // under it, not spent, made by this process. Throws V2BrokerError replay
  // otherwise.
  void requireUsableUnder(const V2BrokerEffectAnchor& anchor) const;

  // Records that the effect has been journaled. A second call throws
  // V2BrokerError replay: the effect is journaled once.
  void markSpent();

 private:
  const V2BrokerNativeEffect kind_;
  const std::string resultDigest_;
  const std::string resultDetail_;
  const std::weak_ptr<const V2BrokerEffectAnchor> anchor_;
  const std::int32_t issuerPID_;
  bool spent_ = false;
};

}  // namespace morve
