// The package listing's minimum safe access: one candidate folder walked
// read-only, bounded and without following any link, proven to be exactly
// one complete DCP package by the DCP policy's classification, and described
// by its package record with its capacity entries.
#pragma once

#include <optional>
#include <string>

#include "source-inspector/source_package.h"

namespace morve {

struct MinimumPackageAccess {
  MinimumPackageAccess() = delete;

  // The walk with provider "FolderSource", no medium and no generation.
  static SourcePackage folder(const std::string& root);
  // The walk with the caller's provider, medium and generation.
  static SourcePackage inspect(const std::string& root, const std::string& provider,
                               const std::optional<std::string>& media,
                               const std::optional<std::string>& generation);
  // The walk itself. Refuses with a SourceFailure code, passes the
  // classification's V2SourceClassificationError on unchanged, and throws
  // std::system_error when reading an entry fails.
  static SourcePackage referencedPackage(const std::string& root, const std::string& provider,
                                         const std::optional<std::string>& media,
                                         const std::optional<std::string>& generation);

  // "urn:uuid:" and a hyphenated UUID, lowercased; refuses "PACKAGE_UUID".
  static std::string uuid(const std::optional<std::string>& text);
  // Refuses "ASSET_PATH" or "ASSET_PATH_TRAVERSAL" unless `path` is a safe
  // relative asset path.
  static void safe(const std::string& path);

  // The package's capacity entries rebuilt from a fresh walk of `folder`
  // that counts every visible directory and regular file; the package comes
  // back unchanged unless that walk is complete, clean, and finds exactly
  // the package's file count and bytes. Never fails.
  static SourcePackage capacityPreview(const SourcePackage& package, const std::string& folder);

  // The macOS metadata names a walk sets apart (with "._" names).
  static bool isMetadataName(const std::string& name);
  // The source identity of a package on a medium: the SHA-256 of its parts
  // joined by "|", each part's "\" and "|" escaped with "\" so that no two
  // different lists of parts give the same text.
  static std::string mediaSourceId(const std::string& provider, const std::string& media,
                                   const std::string& generation, const std::string& packageIdentity,
                                   const std::string& folderName);
};

}  // namespace morve
