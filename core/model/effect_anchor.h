// The broker's authority to run physical effects for one operation. The core
// issues one anchor per session when it journals the destructive intent;
// every live step asks the anchor whether it is still current before it
// touches hardware. Anchors are compared by identity, so they exist only as
// shared objects made by issue().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/model/broker_binding.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerEffectAnchor;

// What an anchor asks whether it is still current: the broker core that
// issued it. The anchor holds its issuer weakly, so an anchor never keeps a
// core alive and reads as dead once the core is gone.
class V2BrokerEffectAnchorIssuer {
 public:
  virtual ~V2BrokerEffectAnchorIssuer() = default;

  // Returns when `anchor` is the current anchor of the issuer's active
  // session and the journal still ends where the session says; throws
  // V2BrokerError replay or journalMismatch, or the ledger's error.
  virtual void requireCurrent(const V2BrokerEffectAnchor& anchor) const = 0;
};

class V2BrokerEffectAnchor {
  struct IssueKey {
    explicit IssueKey() = default;
  };

 public:
  // Made only by the core, with the "DESTRUCTIVE_INTENT_DURABLE" row's digest
  // and sequence as the starting journal position.
  static std::shared_ptr<V2BrokerEffectAnchor> issue(
      V2BrokerBinding binding, Uuid sessionID, Uuid connectionID,
      std::string authorizationFormDigest, std::string ledgerDigest, std::uint64_t sequence,
      std::weak_ptr<const V2BrokerEffectAnchorIssuer> issuer);

  V2BrokerEffectAnchor(IssueKey, V2BrokerBinding binding, Uuid sessionID, Uuid connectionID,
                       std::string authorizationFormDigest, std::string ledgerDigest,
                       std::uint64_t sequence,
                       std::weak_ptr<const V2BrokerEffectAnchorIssuer> issuer);

  // An anchor is one object; a copy would be a different anchor.
  V2BrokerEffectAnchor(const V2BrokerEffectAnchor&) = delete;
  V2BrokerEffectAnchor& operator=(const V2BrokerEffectAnchor&) = delete;

  const V2BrokerBinding& binding() const { return binding_; }
  const Uuid& sessionID() const { return sessionID_; }
  const Uuid& connectionID() const { return connectionID_; }
  const std::string& authorizationFormDigest() const { return authorizationFormDigest_; }
  const std::string& ledgerDigest() const { return ledgerDigest_; }
  std::uint64_t sequence() const { return sequence_; }
  bool revoked() const { return revoked_; }

  // Moves the anchor to the journal row just written under it; the core
  // calls this in the same step in which it advances its session.
  void advanceTo(std::string ledgerDigest, std::uint64_t sequence);

  // Final: nothing makes a revoked anchor current again.
  void revoke() { revoked_ = true; }

  // Throws V2BrokerError replay when the anchor is revoked or its issuer is
  // gone, without asking anyone; otherwise whatever the issuer says about
  // this anchor.
  void requireCurrent() const;

 private:
  const V2BrokerBinding binding_;
  const Uuid sessionID_;
  const Uuid connectionID_;
  const std::string authorizationFormDigest_;
  std::string ledgerDigest_;
  std::uint64_t sequence_;
  std::weak_ptr<const V2BrokerEffectAnchorIssuer> issuer_;
  bool revoked_ = false;
};

}  // namespace morve
