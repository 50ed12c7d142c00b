// The per-entry checks the frozen manifest inspection walk runs on each
// entry of a DCP source: its recorded identity against a fresh status, the
// Finder alias refusal, the allowed extended attributes, the no-follow open
// from a share root, and the proof that a listed entry, its path and an
// open descriptor are one object. They only read; a change seen between two
// looks at the same object is a drift. Failures are V2FrozenManifestError.
//
// Extended attributes as this host names them: "user.X" is the attribute
// "X" a Mac would show; "security.*" and "system.posix_acl_*" belong to the
// host and are not payload metadata; any other name is kept as it is.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve {

struct V2FrozenManifestEntryChecks {
  // A listed entry: its canonical absolute path and its path under the root.
  struct EnumeratedEntry {
    std::string path;
    std::string relative;

    bool operator==(const EnumeratedEntry&) const = default;
  };

  // The "source_identity" record of `status`: "dev" (the device number as a
  // signed 32-bit decimal text), "ino", "mtime_ns" and "ctime_ns" as decimal
  // texts, "nlink" and "size_bytes" as integers. Nothing when a time in
  // nanoseconds does not fit 64 bits.
  static std::optional<Json> sourceIdentityRecord(const struct stat& status);

  // Throws sourceDrift unless every member of `identity` is present, of its
  // JSON type and equal to `status`.
  static void sourceIdentity(const Json& identity, const struct stat& status);

  // Refuses (policy) a regular file that carries the Finder alias or
  // bookmark magic, or a "com.apple.FinderInfo" of type "alis", or that
  // cannot be examined; anything else passes at once. Throws sourceDrift
  // when the file is no longer the one `status` describes.
  static void rejectFinderAlias(const std::string& path, const struct stat& status);

  // The attributes an entry may carry when the manifest lists them.
  static const std::set<std::string>& nonPayloadXattrNames();

  // The attribute name as the manifest records it, or nothing for the
  // host's own attributes.
  static std::optional<std::string> recordedXattrName(std::string_view hostName);

  // Without `expectedNames` the entry must carry no attribute; with them it
  // may carry only non-payload attributes, exactly those listed, in
  // ascending order. Throws policy or sourceDrift.
  static void rejectUnqualifiedXattrs(const std::string& path, const struct stat& status,
                                      const std::optional<std::vector<std::string>>& expectedNames);

  // Opens the entry at `components` below `root`, one component at a time,
  // never through a symbolic link: every component but the last must be a
  // directory, and the last a directory when `directory` is set, else a
  // regular file (examined before it is opened for reading, so no FIFO or
  // device is ever opened). Throws sourceDrift.
  static UniqueFd openRelative(const V2SourceShareContract::Root& root,
                               const std::vector<std::string>& components, bool directory);

  // The canonical path of the entry at `path` found while listing `root`,
  // and its path under the root; proves the listing, the path and an open
  // descriptor name the same regular file or directory. Throws sourceDrift,
  // or malformed (V2SourceShareError) from the canonical path.
  static EnumeratedEntry enumeratedEntry(const std::string& path,
                                         const V2SourceShareContract::Root& root);
};

}  // namespace morve
