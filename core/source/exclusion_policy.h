// The accepted-exclusion policy of a DCP source: the files and folders a
// frozen reference manifest leaves out of the payload (Finder metadata,
// AppleDouble companions, macOS volume service folders and, in classified
// manifests, files the user added), recorded in its exclusion ledger.
//
// Two checks: the attested shape of a ledger against the manifest's own path
// sets (reading nothing), and the detailed validation that observes every
// excluded file and folder on disk. Every refusal is a V2FrozenManifestError;
// nothing is kept between calls and every operation may run on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

// How the detailed validation treats the source (outside the policy type so
// that it can be a defaulted argument of its members).
struct V2AcceptedExclusionOptions {
  // Changed content of Finder metadata, AppleDouble companions and service
  // folders is reported in `churnPaths` instead of refused; the file must
  // still be the same file (device, inode, link count).
  bool allowExcludedContentChurn = false;
  // The manifest is of the classified schema: it may exclude user-added
  // files, and it never accepts a resource fork.
  bool classified = false;
};

struct V2AcceptedExclusionPolicy {
  V2AcceptedExclusionPolicy() = delete;

  // What the detailed validation found.
  struct Validation {
    // Every ledger entry's path and every path below a volume service folder
    // entry, relative to the source base.
    std::set<std::string> excludedPaths;
    // Entries whose content changed since the freeze (only when churn is
    // allowed), each once, in ascending byte order.
    std::vector<std::string> churnPaths;

    bool operator==(const Validation&) const = default;
  };

  using Options = V2AcceptedExclusionOptions;

  // Most ledger entries, and most descendants of one service folder.
  static constexpr std::size_t maxEntries = 100'000;

  // The exclusion ledger domain: 27 ASCII characters and the zero byte that
  // closes them, 28 bytes in all; a ledger digest is sha(domain + JSON).
  static const std::string& ledgerDomain();

  // The twelve members of every ledger entry.
  static const std::set<std::string>& keys();

  // The ledger digest: SHA-256 over the domain and the canonical JSON of
  // {"entries": entries, "schema_version": 1}. Throws invalidJSON for entries
  // without a canonical form.
  static std::string ledgerDigest(const Json& entries);

  // Each UTF-8 byte of `text` as two lowercase hexadecimal digits.
  static std::string rawHex(std::string_view text);

  // The bytes `rawHex` would have written, or nothing unless `text` is an
  // even number of "0"-"9" and "a"-"f" characters (upper case is refused).
  static std::optional<Bytes> decodeHex(std::string_view text);

  // True when the two values have the same canonical JSON; throws
  // invalidJSON when either has none.
  static bool same(const Json& a, const Json& b);

  // "directory" or "regular_file"; any other file type throws sourceDrift.
  static std::string kind(const struct stat& status);

  // Checks the ledger's form, digest and rules against the paths the
  // manifest includes (`included`) and its source metadata inventory
  // (`metadata`), without reading any file. `entries` is the ledger's
  // "entries" array. Throws policy, inventory (the inventory is not exactly
  // the included, excluded and service folder paths) or invalidJSON.
  static void validateAttestedShape(const Json& ledger, const Json& entries,
                                    const std::set<std::string>& included,
                                    const std::set<std::string>& metadata);

  // Checks the ledger against the source as it is now: every excluded file
  // and folder is observed below its root without following any link, and
  // the manifest's `warnings` must be exactly the warnings the ledger and
  // `includedPaths` call for. `roots` are the share contract's roots, with
  // distinct names. Throws policy or sourceDrift, and passes on invalidJSON
  // and the inventory walk's V2SourceClassificationError.
  static Validation validateDetailed(const Json& ledger, const Json& entries, const Json& warnings,
                                     const std::vector<V2SourceShareContract::Root>& roots,
                                     const std::set<std::string>& includedPaths,
                                     Options options = {});

  // The detailed validation of an unclassified manifest, returning only the
  // excluded paths.
  static std::set<std::string> validate(const Json& ledger, const Json& entries,
                                        const Json& warnings,
                                        const std::vector<V2SourceShareContract::Root>& roots,
                                        const std::set<std::string>& includedPaths,
                                        bool allowExcludedContentChurn = false);

  // AppleDouble companions ("._name"); the layout is in appledouble.h.

  // Succeeds when the companion at the absolute `path` has its partner (the
  // same name without "._") beside it as a regular file or a folder; throws
  // policy otherwise. No component of `path` is followed through a link.
  static void regularPair(const std::string& path);
  // The same for the companion `name` in the open folder `directory`.
  static void regularPair(int directory, const std::string& name);

  // "NONE" or "PRESENT": whether the companion at the absolute `path`, which
  // the caller saw as `observed` (lstat), carries a resource fork. Throws
  // policy when it is not a well-formed companion carrying only Finder
  // information and non-payload attributes, or not the file observed;
  // sourceDrift when it cannot be opened or changed while it was read.
  static std::string appleDoubleResource(const std::string& path, const struct stat& observed);
  // The same for the companion `name` in the open folder `directory`.
  static std::string appleDoubleResource(int directory, const std::string& name,
                                         const struct stat& observed);

  // Checks the Finder information entry at `offset` (`length` bytes) of the
  // open companion `fd` of `size` bytes: alias flag clear, and an attribute
  // area, if any, holding only non-payload attribute names. Throws policy.
  static void finderMetadata(int fd, std::uint64_t offset, std::uint64_t length,
                             std::uint64_t size);
};

}  // namespace morve
