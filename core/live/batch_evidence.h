// The broker's native stage evidence of a batch slot: a complete writer
// barrier while the master descriptor is still retained after the writer's
// release, a complete verification proof after the verifier's release and
// the master's close; each with the digest of the journal row that ended the
// stage, and only while that row is still the journal's last.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/batch/proofs.h"
#include "core/broker/broker_core.h"
#include "core/live/live_lifetime.h"

namespace morve {

struct V2BatchStageEvidence {
  V2BatchStageEvidence() = delete;

  static constexpr std::string_view kindWriter = "writer";
  static constexpr std::string_view kindVerify = "verify";

  struct Evidence {
    std::optional<WriterBarrier> barrier;
    std::optional<VerificationProof> proof;
    std::string digest;
  };

  // For "writer" or "verify" (compared exactly; any other kind is
  // invalidRequest once the lifetime and session were found). outOfOrder
  // without a lifetime of the session's anchor or at the wrong stage;
  // bindingDrift for a descriptor, claim or target that changed;
  // journalMismatch unless the stage's closing row is the journal's last.
  static Evidence s4NativeStageEvidence(const V2BrokerCore& core, std::string_view kind);

  // The lifetime's own checks, for each kind.
  static void s4RetainedWriterProof(V2BrokerLiveLifetime& lifetime);
  static void s4ReleasedVerifierProof(const V2BrokerLiveLifetime& lifetime);
};

}  // namespace morve
