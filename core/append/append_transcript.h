// The readers of an append phase's guest transcript: the text the verdicts
// are judged on, the verified stage tree the VERIFIER seals, the proof that
// a cancelled WRITER removed its own staging, and the per-file byte
// evidence of the WRITER and the VERIFIER. Every marker counts only as a
// whole line of its exact grammar (append_events.h); file names travel
// hex-encoded, except in the VERIFIER's verify lines, which name the staged
// path as text and are only ever compared whole. None of them keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_records.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::size_t kAppendTranscriptMaxBytes = 4'194'304;

// A transcript as text: the bytes decoded as UTF-8 (every ill-formed
// sequence one U+FFFD), each CR LF pair made one LF; its lines are the
// pieces between LFs, empty pieces dropped.
class AppendTranscriptText {
 public:
  explicit AppendTranscriptText(ByteView transcript);
  explicit AppendTranscriptText(std::string normalizedText);

  const std::string& text() const { return text_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // How many lines equal `line` as a whole.
  std::size_t count(std::string_view line) const;
  bool has(std::string_view line) const { return count(line) > 0; }
  // How many lines begin with `prefix`.
  std::size_t countStartingWith(std::string_view prefix) const;
  // The event line "NATIVE_APPEND_EVENT <word>" is present.
  bool hasEvent(std::string_view word) const;
  // The text's last line is the carrier's stop line for `role`, ended by
  // one LF with nothing after it.
  bool endsWithStopLine(std::string_view role) const;
  // A line that belongs to formatting or partitioning the target.
  bool showsFormatting() const;
  // Index of the first line equal to `line`, or nothing.
  std::optional<std::size_t> firstIndexOf(std::string_view line) const;

 private:
  void split();

  std::string text_;
  std::vector<std::string> lines_;
};

// The reason word of the guest's first failure line ("NATIVE_APPEND_EVENT
// FAIL=<reason>"), when it is one of the guest's own words (1 to 64
// capitals, digits and "_"); nothing otherwise, so that no text on the drive
// passes for a reason.
std::optional<std::string> appendGuestFailReason(const AppendTranscriptText& transcript);

// The staged bytes a WRITER reports: the "copied_bytes=" field of its last
// FILE_COMPLETE line that carries a well-formed one; 0 without any.
std::uint64_t appendStagedBytes(const AppendTranscriptText& transcript);

// The listing of the staged tree that the VERIFIER read back, sealed by its
// SHA-256.
struct AppendVerifiedTree {
  Bytes data;
  std::string sha256;
  std::string filesystemUUID;

  // Reads the one verified-tree block of `transcript` and holds it against
  // the tree the source reference promised (`entries`, `root`): the rows
  // name exactly its directories and files with their kinds and sizes,
  // owner 0:0, the fixed modes and link counts; the digest line quotes the
  // listing's SHA-256. AppendDispatchError proof for every refusal.
  static AppendVerifiedTree parse(const AppendTranscriptText& transcript, const std::vector<Json>& entries,
                                  std::string_view root);

  // Exactly one line begins with the digest prefix, and it is that prefix
  // and `hash` as a whole.
  static bool matchesDigest(const AppendTranscriptText& transcript, std::string_view hash);

  bool operator==(const AppendVerifiedTree&) const = default;
};

// Whether a cancelled WRITER's transcript proves that it removed the
// operation's staging itself and stopped before anything of a commit.
struct AppendSameWriterCleanupProof {
  static bool acceptsTranscript(std::string_view text, std::string_view operation);
};

// The per-file byte evidence, held against the regular files of the source
// reference. The WRITER's copy lines give each staged file's digest
// (returned, keyed by the entry's path, the staged path hex-encoded); the
// VERIFIER's verify lines must repeat exactly those digests (the staged
// path as text). binding for a malformed entry, proof for
// missing, extra, repeated or malformed evidence.
std::map<std::string, std::string> appendWriterEvidence(const AppendTranscriptText& transcript,
                                                        const std::vector<Json>& entries, std::string_view root,
                                                        std::string_view stagingName);
void appendVerifierEvidence(const AppendTranscriptText& transcript, const std::vector<Json>& entries,
                            std::string_view root, std::string_view stagingName,
                            const std::map<std::string, std::string>& copyHashes);

}  // namespace morve
