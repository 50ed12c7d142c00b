// What the append phases of the reference guest print, built in one place
// so that every phase prints exactly the lines the broker's append parsers
// read, and so that the host's tests can build the same texts: the event
// lines, the existing-metadata listing, the verified stage tree and the
// blocks that carry those two documents. Every function returns text
// without a final line feed unless it says otherwise. Names from the target
// travel hex-encoded; the one exception is the verify line, whose form
// carries the staged path as text (the source's names passed the entry name
// rule, so none holds a line break).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::guest::append {

// The six phases, in their fixed order.
enum class Phase { inspector, writer, verifier, commit, finalRead, cleanup };

// "INSPECTOR", "WRITER", "VERIFIER", "COMMIT", "FINAL_READ", "CLEANUP".
std::string_view phaseName(Phase phase);
// The initial RAM disk's role ("append-inspector", ...) and its phase.
std::string_view roleName(Phase phase);
std::optional<Phase> phaseOfRole(std::string_view role);
// INSPECTOR, VERIFIER and FINAL_READ see the target read-only.
bool readOnly(Phase phase);

inline constexpr std::string_view kEventPrefix = "NATIVE_APPEND_EVENT";
inline constexpr std::string_view kStagePrefix = ".morve-append-";

// "NATIVE_APPEND_EVENT " + word.
std::string event(std::string_view word);
// "NATIVE_APPEND_EVENT FAIL=" + reason.
std::string failLine(std::string_view reason);
// ".morve-append-" + operation.
std::string stagingName(std::string_view operation);
std::string boundLine(Phase phase, std::string_view operation, std::string_view targetSerial);
std::string cancelAckLine(std::string_view operation, Phase phase);
std::string cancelStageCleanedLine(std::string_view operation);
std::string capacityLine(std::uint64_t freeBlocks, std::uint64_t blockBytes, std::uint64_t freeInodes);
std::string healthLine(bool ext3);
// After each staged file: its staged path and the bytes staged so far.
std::string fileCompleteLine(std::string_view stagedPath, std::uint64_t size, std::uint64_t copiedBytes);
std::string verifyFileLine(std::string_view stagedPath, std::uint64_t size, std::string_view sha256Hex);
std::string verifyProgressLine(std::uint64_t files, std::uint64_t verifiedBytes);
std::string verifiedTreeDigestLine(std::string_view sha256Hex);
// A tool's output, one "MORVE_GUEST_TOOL_OUTPUT" line per line of it, each
// hex-encoded: what a tool prints about an existing target may hold names
// from it. Ends with a line feed when not empty.
std::string toolOutputLines(std::string_view tool, std::string_view output);

// Standard Base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);
// The begin line, the document in Base64 lines of 76 characters and the end
// line, each ended by a line feed: one text, so that it reaches the console
// in one piece.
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

// The verified stage tree document: the header, "FS_UUID|" with the file
// system's UUID, and one row per entry in ascending order; ends with a line
// feed. The row of "." has no change time (a rename changes it).
std::string verifiedTreeDocument(std::string_view filesystemUuid, const std::vector<TreeEntry>& entries);

}  // namespace morve::guest::append
