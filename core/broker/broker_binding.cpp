/*
 * Checks a broker binding's fields for form and consistency and throws V2BrokerError
 * invalidRequest at the first rule that does not hold. `validate` tests the digests, texts and
 * version, then hands the volume label to a helper that decodes it and ties a non-empty label to
 * one fixed profile. Nothing is changed or returned, so coming back without an exception is the
 * sign of success.
 */
#include "core/broker/broker_binding.h"

#include <string_view>

#include "core/broker/broker_error.h"
#include "core/pinned_digests.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"

namespace morve {

namespace {

constexpr std::size_t kMaxTargetGenerationBytes = 128;
constexpr std::size_t kMaxProfileIDBytes = 96;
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

// Returns -1 for a character that is no lowercase hex digit, uppercase letters included.
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isLowerHexText(std::string_view text) {
  for (const char c : text) {
    if (lowerHexValue(c) < 0) return false;
  }
  return true;
}

// The label bytes of a hex text already checked to be lowercase hex of even
// length.
std::string decodeLabel(std::string_view hex) {
  std::string label;
  label.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
    label.push_back(static_cast<char>(lowerHexValue(hex[i]) * 16 + lowerHexValue(hex[i + 1])));
  }
  return label;
}

void validateVolumeLabel(const V2BrokerBinding& binding) {
  const std::string_view hex = binding.volumeLabelHex;
  // Must precede the decoding, which reads two digits at a time and would run past the end of an
  // odd length. The limit of 32 digits allows a label of at most 16 bytes.
  require(hex.size() <= kMaxVolumeLabelHexBytes && hex.size() % 2 == 0 && isLowerHexText(hex));
  const std::string label = decodeLabel(hex);
  require(isValidUtf8(label));
  // A zero byte is valid UTF-8, so it needs a test of its own.
  require(label.find('\0') == std::string::npos);
  // Without a label there must be no capacity evidence either, and the profile is not restricted.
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
