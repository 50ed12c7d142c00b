/*
 * Supplies the fixed values and small pure operations that manifest checks share: digest domains,
 * pinned digests, canonical JSON text, strict integers, path and digest tests, and big-endian
 * numbers. Most operations hand their work to a platform or model helper and fix its parameters
 * here, so callers share one canonical form and one integer bound. A JSON value without a
 * canonical form, or a member that is not an accepted integer, leaves as invalidJSON. The domain
 * and pinned accessors return references to strings that last until the program ends.
 */
#include "core/source/frozen_manifest.h"

#include "core/model/entry_names.h"
#include "core/model/pinned_digests.h"
#include "platform/crypto.h"

namespace morve {

namespace {

using namespace std::string_view_literals;

// The zero byte closing each domain is hashed with it, so it is part of the
// literal and of its length.
constexpr std::string_view kV2Domain = "MORVE_FROZEN_MANIFEST_V2_HASH\0"sv;
constexpr std::string_view kV3Domain = "MORVE_FROZEN_MANIFEST_V3_ACCEPTED_EXCLUSIONS\0"sv;
constexpr std::string_view kMetadataDomain = "MORVE_METADATA_MANIFEST_V4_HASH\0"sv;
constexpr std::string_view kContentDomain = "MORVE_FROZEN_CONTENT_V2_V3\0"sv;
constexpr std::string_view kMetadataContentDomain = "MORVE_FROZEN_METADATA_CONTENT\0"sv;

// The sizes count the closing zero. Without the sv suffix the view would be built from a plain
// character pointer and stop before that zero, giving 29 here instead of 30, and the assertion
// would fail.
static_assert(kV2Domain.size() == 30 && kV2Domain.back() == '\0');
static_assert(kV3Domain.size() == 45 && kV3Domain.back() == '\0');
static_assert(kMetadataDomain.size() == 32 && kMetadataDomain.back() == '\0');
static_assert(kContentDomain.size() == 27 && kContentDomain.back() == '\0');
static_assert(kMetadataContentDomain.size() == 30 && kMetadataContentDomain.back() == '\0');

// The statics are built once, on first use, so no other initializer can see
// them unbuilt.
template <const std::string_view& text>
const std::string& fixedText() {
  // Each view passed as the template argument makes its own instantiation and so its own string.
  // Initialization of a local static is thread-safe, so concurrent first calls build it once.
  static const std::string value(text);
  return value;
}

[[noreturn]] void refuseJSON() {
  throw V2FrozenManifestError(V2FrozenManifestErrorCode::invalidJSON);
}

}  // namespace

const char* name(V2FrozenManifestErrorCode code) {
  switch (code) {
    case V2FrozenManifestErrorCode::invalidJSON: return "invalidJSON";
    case V2FrozenManifestErrorCode::unsupportedSchema: return "unsupportedSchema";
    case V2FrozenManifestErrorCode::binding: return "binding";
    case V2FrozenManifestErrorCode::policy: return "policy";
    case V2FrozenManifestErrorCode::inventory: return "inventory";
    case V2FrozenManifestErrorCode::sourceDrift: return "sourceDrift";
  }
  // Reached only when `code` holds a number outside the enumerators, as a cast could produce.
  return "invalidJSON";
}

const std::string& V2FrozenManifestInspection::v2Domain() { return fixedText<kV2Domain>(); }

const std::string& V2FrozenManifestInspection::v3Domain() { return fixedText<kV3Domain>(); }

const std::string& V2FrozenManifestInspection::metadataDomain() {
  return fixedText<kMetadataDomain>();
}

const std::string& V2FrozenManifestInspection::contentDomain() {
  return fixedText<kContentDomain>();
}

const std::string& V2FrozenManifestInspection::metadataContentDomain() {
  return fixedText<kMetadataContentDomain>();
}

const std::string& V2FrozenManifestInspection::pinnedPolicy() { return fixedText<kPinnedPolicyDigest>(); }

const std::string& V2FrozenManifestInspection::pinnedEXT3AlphaProfile() {
  return fixedText<kProfile7FeatureDigest>();
}

const std::string& V2FrozenManifestInspection::pinnedEXT3DeliveryProfile() {
  return fixedText<kExt3DeliveryProfileDigest>();
}

const std::string& V2FrozenManifestInspection::pinnedEXT2AlphaProfile() {
  return fixedText<kProfileExt2SingleMediaDigest>();
}

const std::string& V2FrozenManifestInspection::pinnedEXT2DeliveryProfile() {
  return fixedText<kExt2DeliveryProfileDigest>();
}

std::string V2FrozenManifestInspection::hex(ByteView bytes) { return lowerHex(bytes); }

std::string V2FrozenManifestInspection::sha(ByteView bytes) { return sha256Hex(bytes); }

std::string V2FrozenManifestInspection::sha(std::string_view text) { return sha256Hex(text); }

std::string V2FrozenManifestInspection::quote(std::string_view text) {
  return quoteJsonText(text, CanonicalForm::frozenManifest);
}

std::string V2FrozenManifestInspection::canonical(const Json& value) {
  try {
    // Only CanonicalJsonError becomes invalidJSON; other exceptions, such as a failed allocation,
    // pass through unchanged.
    return canonicalJson(value, CanonicalForm::frozenManifest);
  } catch (const CanonicalJsonError&) {
    refuseJSON();
  }
}

std::uint64_t V2FrozenManifestInspection::unsignedInteger(const Json* value) {
  if (value == nullptr) refuseJSON();
  // The optional is tested for presence, not for its value, so a recorded 0 is accepted.
  const auto number = readStrictUnsigned(*value, maxInteger);
  if (!number) refuseJSON();
  return *number;
}

bool V2FrozenManifestInspection::validSHA(std::string_view text) { return isLowerHexDigest(text); }

bool V2FrozenManifestInspection::cleanPath(std::string_view path) { return isSafeEntryPath(path); }

Bytes V2FrozenManifestInspection::number(std::uint64_t value, std::size_t width) {
  Bytes out(width, 0);
  // number(258, 4) gives 00 00 01 02 and number(258, 1) gives 02. The second bound keeps the shift
  // below 64 bits, beyond which it would be undefined; wider output keeps its leading zeros from
  // the constructor.
  for (std::size_t i = 0; i < width && i < sizeof value; ++i) {
    out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

}  // namespace morve
