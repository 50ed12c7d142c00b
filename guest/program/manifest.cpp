/*
 * Turns the operation's manifest JSON into a GuestManifest and later merges the writer's digests
 * into it. readManifest settles the profile, the sorted roots and the declared counts before it
 * calls readEntries, which checks each entry against those roots and the sums against those
 * counts. The sorted position of a root also decides its share name, so sharePath depends on the
 * same order. A refused document yields a short reason through an optional out-parameter, and no
 * partly filled manifest is handed back.
 */
#include "guest/program/manifest.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/model/entry_names.h"
#include "core/model/pinned_digests.h"
#include "platform/json_fields.h"

namespace morve::guest {

namespace {

// One accepted pairing: the delivery profile as the manifest states it, and the write profile and
// file system choice that readManifest copies out for it.
struct Profile {
  std::string_view deliveryID;
  std::string_view deliveryDigest;
  std::string_view profileID;
  std::string_view profileDigest;
  bool ext3;
};

// ID and digest must both match the same row, so a known ID with another digest is refused like an
// unknown one.
constexpr Profile kProfiles[] = {
    {"org.qel.dcp-morve.direct.mbr-ext3", kExt3DeliveryProfileDigest, kProfile7FeatureID,
     kProfile7FeatureDigest, true},
    {"org.qel.dcp-morve.direct.mbr-ext2-single-media", kExt2DeliveryProfileDigest,
     kProfileExt2SingleMediaID, kProfileExt2SingleMediaDigest, false},
};

// Returns false so that bool functions can refuse in one statement; those returning an optional
// call it for the reason alone. `why` may be null.
bool fail(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// Needs `manifest.roots` sorted and the three declared counts set. On failure the entries read so
// far stay in `manifest`, which readManifest then drops.
bool readEntries(const Json& included, GuestManifest& manifest, std::string* why) {
  const Json* entries = jsonMember(included, "entries");
  if (entries == nullptr || !entries->is_array()) return fail(why, "entries");
  std::uint64_t files = 0, directories = 0, bytes = 0;
  for (const Json& item : *entries) {
    ManifestEntry entry;
    const auto path = jsonText(item, "path");
    const auto type = jsonText(item, "type");
    const auto size = jsonUnsigned(item, "size_bytes");
    if (!path || !type || !size || !isSafeEntryPath(*path)) return fail(why, "entry");
    entry.path = *path;
    entry.sizeBytes = *size;
    // A directory must carry a size too, but it does not count towards the payload total.
    if (*type == "directory") {
      entry.directory = true;
      ++directories;
    } else if (*type == "regular_file") {
      if (const auto digest = jsonText(item, "sha256")) entry.sha256 = *digest;
      ++files;
      // Unsigned addition wraps: with 10 bytes so far, an entry of 2^64 - 4 would give 6, which is
      // less than 10. Without this test a wrapped sum could match the declared total.
      if (bytes + entry.sizeBytes < bytes) return fail(why, "total");
      bytes += entry.sizeBytes;
    } else {
      return fail(why, "entry type");
    }
    // For a path without a slash, find gives npos and the whole path is taken, so an entry may be
    // a root itself.
    const std::string root = entry.path.substr(0, entry.path.find('/'));
    if (!std::binary_search(manifest.roots.begin(), manifest.roots.end(), root)) {
      return fail(why, "entry outside the roots");
    }
    manifest.entries.push_back(std::move(entry));
  }
  if (files != manifest.fileCount || directories != manifest.directoryCount ||
      bytes != manifest.totalPayloadBytes) {
    return fail(why, "totals");
  }
  return true;
}

}  // namespace

// Four digits is a minimum width: position 7 gives "dcp_0007", 12345 gives "dcp_12345". The buffer
// holds even the longest 64-bit number.
std::string shareRootName(std::size_t position) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "dcp_%04zu", position);
  return buffer;
}

// `path` must begin with one of `roots`, because lower_bound gives a position for an absent name
// too. With roots "A" and "B", "B/x/y" becomes "dcp_0001/x/y" and "B" alone becomes "dcp_0001".
std::string GuestManifest::sharePath(std::string_view path) const {
  const std::size_t slash = path.find('/');
  const std::string_view root = path.substr(0, slash);
  const auto found = std::lower_bound(roots.begin(), roots.end(), root);
  std::string mapped = shareRootName(static_cast<std::size_t>(found - roots.begin()));
  if (slash != std::string_view::npos) mapped += path.substr(slash);
  return mapped;
}

std::optional<GuestManifest> readManifest(std::string_view text_, std::string* why) {
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  Json root = Json::parse(text_, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    fail(why, "not a JSON object");
    return std::nullopt;
  }
  GuestManifest manifest;
  const auto schema = jsonUnsigned(root, "schema_version");
  const auto operation = jsonText(root, "operation_uuid");
  const auto digest = jsonText(root, "manifest_sha256");
  const Json* profile = jsonMember(root, "delivery_profile");
  const Json* included = jsonMember(root, "included");
  const Json* roots = jsonMember(root, "source_roots");
  if (!schema || !operation || !digest || profile == nullptr || included == nullptr ||
      roots == nullptr || !roots->is_array()) {
    fail(why, "members");
    return std::nullopt;
  }
  manifest.schemaVersion = *schema;
  manifest.operation = *operation;
  manifest.manifestDigest = *digest;

  const auto deliveryID = jsonText(*profile, "id");
  const auto deliveryDigest = jsonText(*profile, "canonical_sha256");
  const auto known = std::find_if(std::begin(kProfiles), std::end(kProfiles), [&](const Profile& p) {
    return deliveryID && deliveryDigest && p.deliveryID == *deliveryID &&
           p.deliveryDigest == *deliveryDigest;
  });
  if (known == std::end(kProfiles)) {
    fail(why, "delivery profile");
    return std::nullopt;
  }
  manifest.profileID = known->profileID;
  manifest.profileDigest = known->profileDigest;
  manifest.ext3 = known->ext3;
  const Json* generator = jsonMember(root, "generator");
  const Json* access = generator != nullptr && generator->is_object() ? jsonMember(*generator, "source_access") : nullptr;
  // As the carrier: an empty block lends no disk.
  manifest.copyFromSourceDisk = access != nullptr && access->is_object() && !access->empty();

  for (const Json& item : *roots) {
    const auto name = jsonText(item, "destination_root");
    if (!name || !isSafeEntryName(*name)) {
      fail(why, "source root");
      return std::nullopt;
    }
    manifest.roots.push_back(*name);
  }
  // std::string compares bytes as unsigned, so this is UTF-8 byte order. The binary searches need
  // it, and it brings equal names together for the duplicate test below.
  std::sort(manifest.roots.begin(), manifest.roots.end());
  if (std::adjacent_find(manifest.roots.begin(), manifest.roots.end()) != manifest.roots.end()) {
    fail(why, "source root twice");
    return std::nullopt;
  }

  const auto files = jsonUnsigned(*included, "file_count");
  const auto directories = jsonUnsigned(*included, "directory_count");
  const auto bytes = jsonUnsigned(*included, "total_payload_bytes");
  if (!files || !directories || !bytes) {
    fail(why, "counts");
    return std::nullopt;
  }
  manifest.fileCount = *files;
  manifest.directoryCount = *directories;
  manifest.totalPayloadBytes = *bytes;
  if (!readEntries(*included, manifest, why)) return std::nullopt;
  return manifest;
}

// Works in two passes, so that a refusal at a late file leaves every digest as it was. Names in
// the document that match no file entry are ignored.
bool applyWriterDigests(std::string_view text_, GuestManifest& manifest, std::string* why) {
  const Json root = Json::parse(text_, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return fail(why, "not a JSON object");
  const auto operation = jsonText(root, "operation_uuid");
  const auto digest = jsonText(root, "manifest_sha256");
  const Json* files = jsonMember(root, "files");
  if (!operation || !digest || files == nullptr || !files->is_object()) return fail(why, "members");
  if (*operation != manifest.operation || *digest != manifest.manifestDigest) {
    return fail(why, "another operation");
  }
  const auto lowerHex = [](const std::string& value) {
    return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  // Runs parallel to `manifest.entries`; an empty string marks a directory or a file the document
  // gives no digest for.
  std::vector<std::string> found(manifest.entries.size());
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    if (entry.directory) continue;
    const auto value = jsonText(*files, entry.path.c_str());
    if (!value) continue;
    if (!lowerHex(*value)) return fail(why, "digest");
    // A digest the manifest itself holds is the reference; one that differs
    // from it is a document that cannot be trusted as a whole.
    if (!entry.sha256.empty() && entry.sha256 != *value) return fail(why, "digest differs from the manifest");
    found[i] = *value;
  }
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    if (!found[i].empty()) manifest.entries[i].sha256 = found[i];
  }
  return true;
}

}  // namespace morve::guest
