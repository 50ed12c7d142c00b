// The binding of one physical operation: the target, the filesystem profile,
// the frozen source and the volume label that every later step is checked
// against. It is validated before any use and compared whole wherever
// something claims to belong to the operation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/uuid.h"

namespace morve {

// Built field by field (the last five default to empty) with no checks; call
// validate() before using one that came from outside.
struct V2BrokerBinding {
  Uuid operationUUID;
  std::string targetTokenDigest;
  std::string targetGeneration;
  std::string profileID;
  std::uint32_t profileVersion = 0;
  std::string profileDigest;
  std::string manifestDigest;
  std::string sourceJournalAnchor;
  std::string sourceIdentityDigest;
  std::string payloadPolicyDigest;
  std::string sourceShareDigest;
  std::string volumeLabelHex;
  std::string volumeLabelCapacityEvidenceSHA256;

  // Throws V2BrokerError invalidRequest at the first rule that does not hold:
  // digest forms, text lengths, a non-zero profile version, a volume label
  // that is lowercase hex of valid UTF-8 without NUL and at most 16 bytes,
  // and a label only together with the pinned ext3 profile and the pinned
  // label capacity evidence.
  void validate() const;

  // Every field compared exactly, byte for byte: a binding that would write
  // different journal bytes is a different binding.
  bool operator==(const V2BrokerBinding&) const = default;
};

}  // namespace morve
