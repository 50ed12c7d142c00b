// The broker's proof, after the verifier has been released and again when
// the drive returns to the host, that the DCP source is still the one the
// operation qualified: the same volume anchor, the same frozen manifest and
// the same files. Either the broker re-inspects the source itself, or it
// binds a signed source producer's after-run inspection. Nothing here keeps
// state; journaling and consuming an observation belong to the callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/broker_binding.h"
#include "core/source/frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "core/source/source_volume_anchor.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2SourceAfterErrorCode {
  // The binding, anchor, share contract and frozen inspection do not belong
  // together; nothing was read.
  binding,
  // The source or the evidence differs from what was qualified.
  changed,
};

// The case name, which is the error's text.
const char* name(V2SourceAfterErrorCode code);

using V2SourceAfterError = FamilyError<V2SourceAfterErrorCode>;

// One after-run or host-return observation of the source, held in memory.
struct V2BrokerSourceAfterObservation {
  Uuid operation;
  std::string sourceAnchorDigest;
  std::string manifestDigest;
  std::string sourceShareDigest;
  std::uint64_t journalSequence = 0;
  std::string observationDigest;
  // Excluded paths whose content changed during the run, each as the
  // lowercase hexadecimal of its UTF-8, in the inspection's order.
  std::vector<std::string> excludedContentChurnPathHex;

  bool operator==(const V2BrokerSourceAfterObservation&) const = default;
};

struct V2BrokerSourceAfterMonitor {
  V2BrokerSourceAfterMonitor() = delete;

  // Head the observation digests: 25 and 34 ASCII characters, the same in
  // every program.
  static constexpr std::string_view brokerDomain = "morve_v2_broker_src_after";
  static constexpr std::string_view producerDomain = "morve_v2_signed_src_after_producer";

  // The broker's own re-inspection: checks that binding, anchor, contract
  // and frozen inspection belong together (else binding), re-observes the
  // anchor, inspects the frozen canonical bytes again (excluded metadata
  // churn allowed), re-observes the anchor once more, and requires the new
  // inspection to equal the frozen one (else changed). Errors of the anchor
  // and the inspection pass through unchanged. `journalSequence` is the
  // caller's journal position for this observation and never 0.
  static V2BrokerSourceAfterObservation observe(const V2BrokerBinding& binding,
                                                const V2SourceShareContract& source,
                                                const V2NativeSourceVolumeAnchor& anchor,
                                                const V2FrozenManifestInspection& frozen,
                                                std::uint64_t journalSequence);

  // Binds a signed source producer's after-run inspection (`after`, built
  // by the broker core from the producer's evidence) to the operation, with
  // the producer's process id, answered nonce and audit session. Reads
  // nothing from disk. Throws changed on any disagreement.
  static V2BrokerSourceAfterObservation attestedProducer(
      const V2BrokerBinding& binding, const V2SourceShareContract& source,
      const V2NativeSourceVolumeAnchor& anchor, const V2FrozenManifestInspection& frozen,
      const V2FrozenManifestInspection& after, std::uint64_t journalSequence,
      std::int32_t producerPID, const Uuid& producerNonce, std::uint32_t auditSession);

  // At host return: `observe`, unless the operation's source checks are
  // delegated to the source producer, when the observation must come from
  // the producer and this throws V2BrokerError productionUnavailable.
  static V2BrokerSourceAfterObservation observeHostReturn(const V2BrokerBinding& binding,
                                                          const V2SourceShareContract& source,
                                                          const V2NativeSourceVolumeAnchor& anchor,
                                                          const V2FrozenManifestInspection& frozen,
                                                          std::uint64_t journalSequence,
                                                          bool delegatedSourceProducer);

  // SHA-256 of `elements` joined by one zero byte, lowercase hexadecimal.
  static std::string observationDigest(const std::vector<std::string>& elements);
};

}  // namespace morve
