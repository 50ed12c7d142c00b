// What the append phases of the reference guest print beyond the event
// lines of core/model/append_events.h (the one grammar the broker reads,
// which the phases use for every line it judges): the guest's own lines,
// the existing-metadata listing, the verified stage tree and the blocks that
// carry those two documents. Every function returns text without a final
// line feed unless it says otherwise. Names from the target travel
// hex-encoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::guest::append {

// The six phases, in their fixed order.
enum class Phase { inspector, writer, verifier, commit, finalRead, cleanup };

// Its wire text in core/model/append_phase.h.
std::string_view phaseName(Phase phase);
// The phase's number in the fixed order of append_phase.h.
std::size_t phaseIndex(Phase phase);
// The initial RAM disk's role ("append-inspector", ...) and its phase.
std::string_view roleName(Phase phase);
std::optional<Phase> phaseOfRole(std::string_view role);
// Whether the phase sees the target read-only (its carrier role is
// "verify").
bool readOnly(Phase phase);

// ".morve-append-" + operation.
std::string stagingName(std::string_view operation);
std::string boundLine(Phase phase, std::string_view operation, std::string_view targetSerial);
std::string healthLine(bool ext3);

// A tool's output, one "MORVE_GUEST_TOOL_OUTPUT" line per line of it, each
// hex-encoded: what a tool prints about an existing target may hold names
// from it. Ends with a line feed when not empty.
std::string toolOutputLines(std::string_view tool, std::string_view output);

// Standard Base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);
// The begin line, the document in Base64 lines of 76 characters and the end
// line (the event lines of `beginWord` and `endWord`), each ended by a line
// feed: one text, so that it reaches the console in one piece.
std::string documentBlock(std::string_view beginWord, std::string_view endWord, std::string_view document);

// One entry of a file system tree, relative to the tree's top ("." is the
// top itself).
struct TreeEntry {
  enum class Kind { file, directory, other };
  std::string path;
  Kind kind = Kind::file;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t mode = 0;  // st_mode, type bits included
  std::uint64_t links = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanoseconds = 0;
  std::int64_t ctimeSeconds = 0;
  std::int64_t ctimeNanoseconds = 0;
  bool operator==(const TreeEntry&) const = default;
};

// Valid UTF-8 without a control character (U+0000 to U+001F, U+007F).
bool listablePath(std::string_view path);

// "MORVE_EXISTING_METADATA_V1" and one record per entry (path, kind,
// inode, size, owner, group, mode, links, modification and change seconds),
// ending with a line feed. Nothing when an entry is neither file nor folder
// or its path is not listable.
std::optional<std::string> existingMetadataListing(const std::vector<TreeEntry>& entries);

// Whether a target file may hold DCP identifiers: "ASSETMAP",
// "ASSETMAP.xml", "CPL_*.xml" or "PKL_*.xml".
bool identifierDocument(std::string_view name);
// Every "urn:uuid:" followed by 36 hexadecimal digits or hyphens in `text`,
// lowercased, in order of appearance.
std::vector<std::string> dcpIdentifiers(std::string_view text);

// "YYYY-MM-DD HH:MM:SS.nnnnnnnnn +0000".
std::string timestampText(std::int64_t seconds, std::int64_t nanoseconds);
// The canonical lowercase 8-4-4-4-12 form.
std::string uuidText(const std::array<std::uint8_t, 16>& bytes);

// An earlier attempt's stage as the drive held it before its journal was
// replayed: its name and its folder's inode.
struct EarlierStage {
  std::string name;
  std::uint64_t inode = 0;
};

// The tree `after` a journal replay, without the commits of earlier attempts
// that the replay put in place: an attempt whose rename was durable in the
// journal, though not yet at its home on the drive, had its stage renamed by
// the replay to the name it published, keeping the stage's inode. A
// top-level folder that the tree `before` the replay does not hold and whose
// inode is that of a stage in `renamed` (the earlier stages the replay took
// away) is such a commit: it and everything below it are left out, and its
// name is added to `published`. Everything else is kept as it is, for the
// caller to compare with `before`.
std::vector<TreeEntry> withoutReplayedCommits(const std::vector<TreeEntry>& after,
                                              const std::vector<TreeEntry>& before,
                                              const std::vector<EarlierStage>& renamed,
                                              std::vector<std::string>& published);

// The verified stage tree document: the header, "FS_UUID|" with the file
// system's UUID, and one row per entry in ascending order; ends with a line
// feed. The row of "." has no change time (a rename changes it).
std::string verifiedTreeDocument(std::string_view filesystemUuid, const std::vector<TreeEntry>& entries);

}  // namespace morve::guest::append
