// The frozen source manifest the broker accepted for one session, with the
// source volume anchor and the journal position it was accepted at. Shared
// by the core and every producer context made from it, so that a revocation
// at the session's end is seen by all of them; nobody uses a revoked one.
#pragma once

#include <cstdint>
#include <string>

#include "core/source/frozen_manifest.h"
#include "core/source/source_volume_anchor.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerQualifiedFrozenManifest {
 public:
  // Made only by the core when it binds the coordinator; starts unrevoked.
  V2BrokerQualifiedFrozenManifest(V2FrozenManifestInspection inspection,
                                  V2NativeSourceVolumeAnchor sourceAnchor, Uuid session,
                                  Uuid coordinatorNonce, std::string journalAnchorDigest,
                                  std::uint64_t journalAnchorSequence,
                                  bool delegatedSourceProducer);

  // A copy would not see the original's revocation.
  V2BrokerQualifiedFrozenManifest(const V2BrokerQualifiedFrozenManifest&) = delete;
  V2BrokerQualifiedFrozenManifest& operator=(const V2BrokerQualifiedFrozenManifest&) = delete;

  const V2FrozenManifestInspection& inspection() const { return inspection_; }
  const V2NativeSourceVolumeAnchor& sourceAnchor() const { return sourceAnchor_; }
  const Uuid& session() const { return session_; }
  const Uuid& coordinatorNonce() const { return coordinatorNonce_; }
  const std::string& journalAnchorDigest() const { return journalAnchorDigest_; }
  std::uint64_t journalAnchorSequence() const { return journalAnchorSequence_; }
  // True when the signed source producer's evidence was present when the
  // manifest was qualified.
  bool delegatedSourceProducer() const { return delegatedSourceProducer_; }
  bool revoked() const { return revoked_; }

  // Final and repeatable: a second call changes nothing.
  void revoke() { revoked_ = true; }

 private:
  const V2FrozenManifestInspection inspection_;
  const V2NativeSourceVolumeAnchor sourceAnchor_;
  const Uuid session_;
  const Uuid coordinatorNonce_;
  const std::string journalAnchorDigest_;
  const std::uint64_t journalAnchorSequence_;
  const bool delegatedSourceProducer_;
  bool revoked_ = false;
};

}  // namespace morve
