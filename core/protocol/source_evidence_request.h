// The source producer's evidence for one source check, as the producer sends
// it and the broker core accepts it: one definition for both ends (the
// source-producer service gives it its record schema).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace morve
