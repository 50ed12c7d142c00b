// "REFERENCE_MANIFEST.json", the frozen reference manifest of one operation:
// its file form, its fixed member values, its two digests and the folding
// that makes two entry paths the same path. The inspection reads a manifest
// only through these rules, and a writer that seals a manifest with them
// produces exactly the bytes the inspection accepts.
//
// A manifest is one JSON object in the frozen-manifest canonical form (no
// whitespace, members in UTF-8 byte order, integers 0..2^53-1 only, strings
// escaping only '"', '\' and U+0000-U+001F as \u00xx), optionally followed by
// one line feed. Failures are V2FrozenManifestError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/frozen_manifest.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"

namespace morve {

struct V2ReferenceManifest {
  V2ReferenceManifest() = delete;

  // The file the source producer reads from the top of the source base.
  static constexpr std::string_view fileName = "REFERENCE_MANIFEST.json";
  static constexpr std::string_view kind = "direct_reference_manifest";
  static constexpr std::string_view frozenState = "FROZEN";
  static constexpr std::string_view metadataReadyState = "METADATA_READY";
  static constexpr std::string_view payloadPolicyID = "org.qel.dcp-morve.payload-selection/1";
  static constexpr std::uint64_t payloadPolicyVersion = 1;
  static constexpr std::string_view directoryType = "directory";
  static constexpr std::string_view regularFileType = "regular_file";

  // Smallest manifest file ("{}" and a line feed).
  static constexpr std::uint64_t minManifestBytes = 3;

  // The schemas: 2 and 3 digest every file's content, 4 is metadata-only.
  static constexpr std::uint64_t fullContentSchema = 2;
  static constexpr std::uint64_t acceptedExclusionsSchema = 3;
  static constexpr std::uint64_t metadataOnlySchema = 4;

  // One delivery profile a manifest may name, with the write profile digest
  // an operation's binding must carry for it.
  struct DeliveryProfile {
    std::string_view id;
    std::string_view version;
    const std::string& canonicalDigest;
    const std::string& bindingProfileDigest;
  };

  // The ext3 profile first, then the ext2 profile: the order they are tried.
  static const std::vector<DeliveryProfile>& deliveryProfiles();

  // True for 2, 3 and 4.
  static bool knownSchema(std::uint64_t schema);
  static bool metadataOnly(std::uint64_t schema) { return schema == metadataOnlySchema; }

  // The state a manifest of `schema` must be in.
  static std::string_view stateFor(std::uint64_t schema);

  // The domain heading the manifest digest and the content digest of
  // `schema` (a known schema), each with its closing zero byte.
  static const std::string& manifestDomain(std::uint64_t schema);
  static const std::string& contentDomain(std::uint64_t schema);

  // The manifest text without its one optional final line feed. Throws
  // invalidJSON when `data` is shorter than 3 or longer than 16 MiB bytes.
  static std::string_view body(ByteView data);

  // The object `body` spells, which must be exactly its canonical text.
  // Throws binding for text that is not a JSON object (duplicate keys
  // included) or is laid out any other way, invalidJSON for a value that has
  // no canonical form (fractions, negative or too large numbers).
  static Json parseCanonical(std::string_view body);

  // The manifest digest: sha(domain of `schema` + canonical text of `root`
  // without "manifest_sha256"). Throws invalidJSON when a value has no
  // canonical form.
  static std::string manifestDigest(const Json& root, std::uint64_t schema);

  // The key under which two entry paths are the same path: each non-empty
  // "/"-separated component composed (NFC), then folded case- and
  // diacritic-insensitively, joined with "/". Throws UnicodeError for text
  // that is not UTF-8.
  static std::string foldedPath(std::string_view path);

  // The content digest ("included" "content_sha256"), fed one entry at a
  // time in array order; the numbers are unsigned big-endian.
  class ContentDigest {
   public:
    ContentDigest(std::uint64_t schema, std::string_view profileID, std::uint64_t entryCount);

    // `sha256` is the file's 32 digest bytes, or empty for a folder and for
    // every entry of a metadata-only manifest (hashed as 32 zero bytes).
    void add(bool directory, std::string_view path, std::uint64_t sizeBytes, ByteView sha256);
    // Ends the digest: 64 lowercase hexadecimal characters.
    std::string finishHex();

   private:
    Sha256 digest_;
  };

  // Writer side: fills "included" "file_count", "directory_count",
  // "total_payload_bytes" and "content_sha256" from the entries, then
  // "manifest_sha256", for a root whose other members are final. Throws
  // inventory for entries that cannot be summed, invalidJSON for values
  // without a canonical form.
  static void seal(Json& root);

  // The file bytes of `root`: its canonical text and one line feed.
  static Bytes render(const Json& root);
};

}  // namespace morve
