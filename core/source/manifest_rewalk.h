// The file-system half of the frozen manifest inspection: each entry the
// manifest lists is opened again and checked against what was frozen, and
// the source roots are walked for the paths really present. Everything here
// only reads; every open is read-only, close-on-exec and never follows a
// symbolic link, and no FIFO or device is ever opened for reading.
//
// Failures are V2FrozenManifestError (inventory: the manifest lacks
// something or holds something ill-formed; sourceDrift: the disk differs or
// changed while it was read; invalidJSON and policy from the checks called),
// and V2SourceClassificationError from the source inventory walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_share_contract.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/file_reads.h"

namespace morve {

struct V2FrozenManifestRewalk {
  V2FrozenManifestRewalk() = delete;

  // Read buffer of a full-content digest ("sha256").
  static constexpr std::size_t contentReadBytes = 1'048'576;
  // Read buffer of a structure digest ("structure_sha256").
  static constexpr std::size_t structureReadBytes = 65'536;
  // Largest file that may carry a structure digest.
  static constexpr std::uint64_t maxStructureBytes = 16'777'216;

  // Inventoried path (root name or full path below it) to its sorted
  // extended-attribute names.
  using MetadataNames = std::map<std::string, std::vector<std::string>>;

  // Checks one "included" entry against the file or folder it names:
  // `root` is the share root named by the entry's first path component and
  // `relative` the components after it (empty for the root folder itself).
  // Kind, device, recorded identity and size must match; a regular file's
  // content is read in full and must match "sha256" (or, in a metadata-only
  // manifest, its "structure_sha256" when it has one), and its identity is
  // checked again after the read.
  //
  // With `reads`, a regular file's full content is checked through it,
  // maybe beside the walk (its failure then comes at reads.finish()); the
  // entry's other checks stay here.
  static void inspectEntry(const Json& entry, const V2SourceShareContract::Root& root,
                           const std::vector<std::string>& relative, bool metadataOnly,
                           FileReads* reads = nullptr);

  // Every root's name and the full path ("name/relative") of every folder
  // and regular file below the roots, except the paths in `excluded`
  // (compared as canonically equivalent text). Excluded entries are still
  // checked for device, kind, Finder alias and extended attributes. With
  // `metadataNames` every path found must be inventoried there with exactly
  // its attributes, and every inventoried path must be found; without, no
  // entry may carry an attribute.
  static std::set<std::string> enumerateIncluded(
      const std::vector<V2SourceShareContract::Root>& roots, const std::set<std::string>& excluded,
      const std::optional<MetadataNames>& metadataNames);

  // The bytes an even-length text of "0"-"9" and "a"-"f" spells; nothing
  // for any other text (upper case included). The empty text is no bytes.
  static std::optional<Bytes> hexString(std::string_view text);

  // Reads the open regular file `fd` from offset 0 to its end through a
  // buffer of `bufferBytes`, and requires exactly `sizeBytes` bytes whose
  // lowercase hexadecimal SHA-256 is `expected`. Stops with sourceDrift as
  // soon as more bytes arrive than expected; an interrupted read is retried.
  static void requireContent(int fd, std::uint64_t sizeBytes, std::string_view expected,
                             std::size_t bufferBytes);
};

}  // namespace morve
