/*
 * Checks a binding rule by rule and stops at the first that fails, always with the same
 * invalidRequest, which does not tell which rule it was. The digests, bounded texts and profile
 * version come first. The volume label comes last, because its rules also look at the profile and
 * the capacity evidence.
 */
#include "core/model/broker_binding.h"

#include <optional>
#include <string_view>

#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"

namespace morve {

namespace {

constexpr std::size_t kMaxTargetGenerationBytes = 128;
constexpr std::size_t kMaxProfileIDBytes = 96;
// Counts hex digits, two to a byte, so 32 digits allow a label of 16 bytes.
constexpr std::size_t kMaxVolumeLabelHexBytes = 32;

void require(bool rule) {
  if (!rule) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
}

bool isEmptyOrDigest(std::string_view text) { return text.empty() || isLowerHexDigest(text); }

// Invalid UTF-8 has no length "in UTF-8" and could never be written into a
// journal row, so it fails with the length rule.
bool isBoundedText(std::string_view text, std::size_t maxBytes) {
  return !text.empty() && text.size() <= maxBytes && isValidUtf8(text);
}

void validateVolumeLabel(const V2BrokerBinding& binding) {
  const std::string_view hex = binding.volumeLabelHex;
  require(hex.size() <= kMaxVolumeLabelHexBytes);
  // Decoded first because the UTF-8 and NUL rules hold for the label's bytes, not its digits:
  // "4100" is well-formed hex but decodes to "A" and a NUL, and is refused.
  const std::optional<Bytes> bytes = decodeLowerHex(hex);
  require(bytes.has_value());
  const std::string label = toText(*bytes);
  require(isValidUtf8(label));
  require(label.find('\0') == std::string::npos);
  // Evidence without a label is refused too, so the two are present or absent together.
  if (hex.empty()) {
    require(binding.volumeLabelCapacityEvidenceSHA256.empty());
    return;
  }
  require(binding.profileID == kProfile7FeatureID);
  require(binding.profileDigest == kProfile7FeatureDigest);
  require(binding.volumeLabelCapacityEvidenceSHA256 == kVolumeLabelCapacityEvidenceDigest);
}

}  // namespace

void V2BrokerBinding::validate() const {
  require(isLowerHexDigest(targetTokenDigest) && isLowerHexDigest(profileDigest) &&
          isLowerHexDigest(manifestDigest) && isLowerHexDigest(sourceJournalAnchor));
  require(isEmptyOrDigest(sourceIdentityDigest));
  require(isEmptyOrDigest(payloadPolicyDigest));
  require(isEmptyOrDigest(sourceShareDigest));
  require(isBoundedText(targetGeneration, kMaxTargetGenerationBytes));
  require(isBoundedText(profileID, kMaxProfileIDBytes));
  require(profileVersion != 0);
  validateVolumeLabel(*this);
}

}  // namespace morve
