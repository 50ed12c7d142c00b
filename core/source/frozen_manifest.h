// The frozen reference manifest: its error family, the binding that ties one
// inspection to one operation, the record an inspection produces, and the
// fixed values and pure operations every manifest and exclusion-ledger check
// stands on. Two programs must write identical canonical bytes for the same
// document, so the canonical writer here is the one the whole system uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2FrozenManifestErrorCode {
  invalidJSON,
  unsupportedSchema,
  binding,
  policy,
  inventory,
  sourceDrift,
};

// The case name, which is the error's whole text.
const char* name(V2FrozenManifestErrorCode code);

using V2FrozenManifestError = FamilyError<V2FrozenManifestErrorCode>;

// What one inspection is bound to. A plain value: nothing is validated when
// it is built; the inspection compares it with the manifest.
struct V2FrozenManifestInspectionBinding {
  Uuid operationUUID;
  std::string manifestDigest;
  std::string profileDigest;
  std::string payloadPolicyDigest;
  std::string sourceShareDigest;

  bool operator==(const V2FrozenManifestInspectionBinding&) const = default;
};

// The result of one successful inspection, made only by the inspection walk.
// The static members are the fixed values and pure operations of the frozen
// manifest; they keep no state and may be used from any thread.
struct V2FrozenManifestInspection {
  Bytes canonicalBytes;
  std::string digest;
  Uuid operation;
  std::string sourceShareDigest;
  std::string profileDigest;
  std::string policyDigest;
  std::int64_t fileCount = 0;
  std::int64_t directoryCount = 0;
  std::uint64_t payloadBytes = 0;
  std::string inspectionDigest;
  std::vector<std::string> excludedChurnPaths;

  bool operator==(const V2FrozenManifestInspection&) const = default;

  // Digest domains. Each text already ends in its zero byte, which is part of
  // the domain: a digest is sha(domain + guarded bytes). Do not hand them to
  // domainSha256Hex, which adds a zero byte of its own.
  static const std::string& v2Domain();               // 30 bytes: schema 2 manifest digest
  static const std::string& v3Domain();               // 45 bytes: schema 3 manifest digest
  static const std::string& metadataDomain();         // 32 bytes: schema 4 manifest digest
  static const std::string& contentDomain();          // 27 bytes: schema 2 and 3 content digest
  static const std::string& metadataContentDomain();  // 30 bytes: schema 4 content digest

  // Pinned digests: fixed values of the system, compared and never derived.
  static const std::string& pinnedPolicy();
  static const std::string& pinnedEXT3AlphaProfile();
  static const std::string& pinnedEXT3DeliveryProfile();
  static const std::string& pinnedEXT2AlphaProfile();
  static const std::string& pinnedEXT2DeliveryProfile();

  // Largest manifest file, counted with its final line feed.
  static constexpr std::uint64_t maxManifestBytes = 16'777'216;
  // Most included entries, and most source metadata inventory rows.
  static constexpr std::uint64_t maxEntries = 100'000;
  // Largest integer the canonical writer and the integer reader accept.
  static constexpr std::uint64_t maxInteger = kMaxJsonSafeInteger;

  // Two lowercase hexadecimal characters per byte.
  static std::string hex(ByteView bytes);
  // Lowercase hexadecimal SHA-256 (64 characters); text is hashed as its
  // UTF-8 bytes.
  static std::string sha(ByteView bytes);
  static std::string sha(std::string_view text);
  // A JSON string literal, quotes included: only '"', '\' and U+0000-U+001F
  // escaped, the latter always as \u00xx.
  static std::string quote(std::string_view text);
  // The canonical JSON text of `value`; throws invalidJSON for any value
  // without a canonical form (fractions, integers outside 0..maxInteger,
  // text that is not UTF-8).
  static std::string canonical(const Json& value);
  // The value of a JSON integer in 0..maxInteger. `value` is null when the
  // member is absent; absence, booleans, text, fractions and out-of-range
  // values throw invalidJSON. (The natural name is a C++ keyword.)
  static std::uint64_t unsignedInteger(const Json* value);
  // Exactly 64 characters "0"-"9" or "a"-"f".
  static bool validSHA(std::string_view text);
  // A relative path under the one name rule of every entry (isSafeEntryPath,
  // core/model/entry_names.h): components of 1 to 255 bytes of UTF-8, not
  // "." or "..", without controls (C0, U+007F, C1) or backslash.
  static bool cleanPath(std::string_view path);
  // `width` bytes, big-endian: high bytes beyond the value are zero, bytes of
  // the value beyond `width` are dropped.
  static Bytes number(std::uint64_t value, std::size_t width);
};

}  // namespace morve
