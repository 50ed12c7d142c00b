/*
 * Builds and checks the canonical text of a manifest and the digests that seal it. Sealing derives
 * the counts, the payload total and the content digest from the listed entries, then hashes the
 * whole document; rendering writes the root as it stands, so sealing comes first. Reading goes the
 * other way: the final newline is dropped, then the text is parsed and must render back to the
 * same bytes. The schema number selects the domain text put in front of the hashed data and
 * decides whether file digests take part.
 */
#include "core/source/reference_manifest.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/source/manifest_rewalk.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace morve {

namespace {

using Code = V2FrozenManifestErrorCode;
using Inspection = V2FrozenManifestInspection;

[[noreturn]] void fail(Code code) { throw V2FrozenManifestError(code); }

void require(bool condition, Code code) {
  if (!condition) fail(code);
}

constexpr std::size_t kSha256Bytes = 32;

}  // namespace

const std::vector<V2ReferenceManifest::DeliveryProfile>& V2ReferenceManifest::deliveryProfiles() {
  static const std::vector<DeliveryProfile> kProfiles = {
      {"org.qel.dcp-morve.direct.mbr-ext3", "research-policy-bound-2",
       Inspection::pinnedEXT3DeliveryProfile(), Inspection::pinnedEXT3AlphaProfile()},
      {"org.qel.dcp-morve.direct.mbr-ext2-single-media", "alpha-single-media-ext2-1",
       Inspection::pinnedEXT2DeliveryProfile(), Inspection::pinnedEXT2AlphaProfile()},
  };
  return kProfiles;
}

bool V2ReferenceManifest::knownSchema(std::uint64_t schema) {
  return schema == fullContentSchema || schema == acceptedExclusionsSchema ||
         schema == metadataOnlySchema;
}

std::string_view V2ReferenceManifest::stateFor(std::uint64_t schema) {
  return metadataOnly(schema) ? metadataReadyState : frozenState;
}

// Any schema other than the first two gets the metadata domain, so the number must have passed
// knownSchema first, as it does in seal.
const std::string& V2ReferenceManifest::manifestDomain(std::uint64_t schema) {
  if (schema == fullContentSchema) return Inspection::v2Domain();
  if (schema == acceptedExclusionsSchema) return Inspection::v3Domain();
  return Inspection::metadataDomain();
}

const std::string& V2ReferenceManifest::contentDomain(std::uint64_t schema) {
  return metadataOnly(schema) ? Inspection::metadataContentDomain() : Inspection::contentDomain();
}

// The view points into `data` and must not outlive it. At most one final newline is dropped, and
// the size limits count that newline.
std::string_view V2ReferenceManifest::body(ByteView data) {
  require(data.size() >= minManifestBytes && data.size() <= Inspection::maxManifestBytes,
          Code::invalidJSON);
  std::size_t length = data.size();
  if (data.back() == '\n') --length;
  return {reinterpret_cast<const char*>(data.data()), length};
}

Json V2ReferenceManifest::parseCanonical(std::string_view body) {
  std::optional<Json> parsed = parseJsonStrict(body);
  // Parsing alone is not enough: text that spells the same value differently parses but does not
  // equal its canonical form, and is refused as binding.
  require(parsed.has_value() && parsed->is_object(), Code::binding);
  // canonical() throws invalidJSON itself for a value it cannot render.
  require(Inspection::canonical(*parsed) == body, Code::binding);
  return std::move(*parsed);
}

// A digest cannot cover itself, so its member is removed from a copy first. The result is
// therefore the same whether or not `root` already carries one.
std::string V2ReferenceManifest::manifestDigest(const Json& root, std::uint64_t schema) {
  Json unsealed = root;
  if (unsealed.is_object()) unsealed.erase("manifest_sha256");
  return Inspection::sha(manifestDomain(schema) + Inspection::canonical(unsealed));
}

std::string V2ReferenceManifest::foldedPath(std::string_view path) {
  std::string folded;
  for (const std::string& component : pathComponents(path)) {
    if (!folded.empty()) folded += '/';
    folded += foldForComparison(toNfc(component));
  }
  return folded;
}

// The profile text is preceded by its length, which fixes where it ends in the hashed stream. The
// entry count is hashed before the entries, so it must be known up front and match the number of
// add calls that follow.
V2ReferenceManifest::ContentDigest::ContentDigest(std::uint64_t schema, std::string_view profileID,
                                                  std::uint64_t entryCount) {
  digest_.update(contentDomain(schema));
  digest_.update(Inspection::number(profileID.size(), 4));
  digest_.update(profileID);
  digest_.update(Inspection::number(entryCount, 8));
}

// The order of calls changes the digest. An empty `sha256` is hashed as 32 zero bytes, so records
// with and without a digest have the same layout.
void V2ReferenceManifest::ContentDigest::add(bool directory, std::string_view path,
                                             std::uint64_t sizeBytes, ByteView sha256) {
  static constexpr std::array<std::uint8_t, kSha256Bytes> kNoDigest{};
  const std::uint8_t type = directory ? 0x44 : 0x46;
  digest_.update(ByteView(&type, 1));
  digest_.update(Inspection::number(path.size(), 4));
  digest_.update(path);
  digest_.update(Inspection::number(sizeBytes, 8));
  digest_.update(sha256.empty() ? ByteView(kNoDigest) : sha256);
}

std::string V2ReferenceManifest::ContentDigest::finishHex() { return digest_.finishHex(); }

// Entries are hashed in their array order, without sorting. Members of `root` are written only
// after the loop, so a refused entry leaves it unchanged, and sealing again overwrites the earlier
// values.
void V2ReferenceManifest::seal(Json& root) {
  const Json* schemaValue = jsonMember(root, "schema_version");
  const std::uint64_t schema = Inspection::unsignedInteger(schemaValue);
  require(knownSchema(schema), Code::unsupportedSchema);
  const Json* profile = jsonMember(root, "delivery_profile");
  const Json* profileID = profile ? jsonMember(*profile, "id") : nullptr;
  // contains() is asked first because operator[] would add a missing member.
  Json* included = root.is_object() && root.contains("included") ? &root["included"] : nullptr;
  const Json* entries = included ? jsonMember(*included, "entries") : nullptr;
  require(profileID && profileID->is_string() && entries && entries->is_array(), Code::inventory);

  ContentDigest content(schema, profileID->get_ref<const std::string&>(), entries->size());
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t payload = 0;
  for (const Json& entry : *entries) {
    const Json* type = jsonMember(entry, "type");
    const Json* path = jsonMember(entry, "path");
    require(type && type->is_string() && path && path->is_string(), Code::inventory);
    const bool directory = *type == directoryType;
    require(directory || *type == regularFileType, Code::inventory);
    const std::uint64_t size = Inspection::unsignedInteger(jsonMember(entry, "size_bytes"));
    Bytes digest;
    // For folders and metadata-only schemas `digest` stays empty and any "sha256" in the entry is
    // not looked at here.
    if (!directory && !metadataOnly(schema)) {
      const Json* sha = jsonMember(entry, "sha256");
      auto decoded = sha && sha->is_string()
                         ? V2FrozenManifestRewalk::hexString(sha->get_ref<const std::string&>())
                         : std::nullopt;
      // hexString accepts any even length, so the size is checked too: 64 digits give the required
      // 32 bytes.
      require(decoded && decoded->size() == kSha256Bytes, Code::inventory);
      digest = std::move(*decoded);
    }
    content.add(directory, path->get_ref<const std::string&>(), size, digest);
    if (directory) {
      ++directories;
    } else {
      ++files;
      // Only files add to the payload. Files of 100 and 200 bytes beside a folder of 4096 give a
      // total of 300, though the folder's size still enters the content digest.
      payload += size;
      require(payload <= Inspection::maxInteger, Code::inventory);
    }
  }
  (*included)["file_count"] = files;
  (*included)["directory_count"] = directories;
  (*included)["total_payload_bytes"] = payload;
  (*included)["content_sha256"] = content.finishHex();
  // Must stay last, because this digest covers the counts, total and content digest written just
  // above.
  root["manifest_sha256"] = manifestDigest(root, schema);
}

// Adds the one newline that body() removes; the newline is not part of what manifestDigest hashes.
Bytes V2ReferenceManifest::render(const Json& root) {
  return toBytes(Inspection::canonical(root) + "\n");
}

}  // namespace morve
