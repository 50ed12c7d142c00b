// The source producer's evidence for one source check, as the producer sends
// it and the broker core accepts it: one definition for both ends (the
// source-producer service gives it its record schema).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dcp/dcp_classification.h"
#include "core/source/frozen_manifest.h"
#include "platform/bytes.h"

namespace morve {

struct V2SourceEvidenceRequest {
  std::string operationUUID;
  std::string purpose = "SOURCE_BEFORE";
  std::string brokerSession;
  std::string producerNonce;
  std::int64_t journalSequence = 0;
  std::string journalDigest;
  std::string sourceClass;
  std::string sourceBase;
  std::vector<std::string> selectedNames;
  std::string controlPath;
  std::string sourceIdentityDigest;
  std::string sourceShareDigest;
  std::string inspectionDigest;
  Bytes manifestBytes;
  Bytes sourceObservationBytes;
  Bytes anchorObservationBytes;

  bool operator==(const V2SourceEvidenceRequest&) const = default;
};

// How the source producer says it failed: this prefix, then its error's
// text, on one line of its standard error.
inline constexpr std::string_view kSourceProducerFailurePrefix = "V2_SOURCE_PRODUCER_FAIL ";

// Whether the producer's standard error says that the source is no longer
// the one frozen before the run: its failure line carries the frozen
// manifest's drift ("sourceDrift") or the source policy's ("SOURCE_DRIFT",
// with the path after ": "). Compares codes, never words.
inline bool sourceProducerFoundDrift(std::string_view standardError) {
  if (!standardError.starts_with(kSourceProducerFailurePrefix)) return false;
  std::string_view text = standardError.substr(kSourceProducerFailurePrefix.size());
  if (const std::size_t end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
  return text == name(V2FrozenManifestErrorCode::sourceDrift) || text == kSourceDrift ||
         (text.starts_with(kSourceDrift) && text.substr(kSourceDrift.size()).starts_with(": "));
}

}  // namespace morve
