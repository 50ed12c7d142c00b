/*
 * Turns a phase's raw output into lines of text and judges them against the expected events, tree
 * and files. Decoding and line break handling come first, and the checks then compare whole lines
 * or their beginnings. The tree parser and the byte evidence checks refuse by throwing, while the
 * cleanup proof answers true or false and works on text of its own. The writer's evidence yields a
 * digest for each source file, and the verifier's check takes that map, so the writer's transcript
 * has to be read first.
 */
#include "core/append/append_transcript.h"

#include <algorithm>
#include <regex>
#include <set>

#include "core/append/append_durable.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/model/entry_names.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/lines.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve {

namespace ev = append_events;

namespace {

// Both helpers throw, and the code after a call counts on not being reached: it dereferences what
// was just tested.
[[noreturn]] void refuseProof() { throw AppendDispatchError(AppendDispatchErrorCode::proof); }
[[noreturn]] void refuseBinding() { throw AppendDispatchError(AppendDispatchErrorCode::binding); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Length of the well-formed UTF-8 sequence at `at`, 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds of the second byte, narrowed for four lead bytes. E0 and F0 raise the lower one to shut
  // out overlong forms, ED lowers the upper one to shut out surrogates, and F4 ends at U+10FFFF.
  // So ED A0 80, which would spell U+D800, is ill-formed.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the data is ill-formed; this test must come before the reads
  // below.
  if (at + length > bytes.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Replaces ill-formed bytes one by one with U+FFFD, then turns CR LF into LF. The bytes E2 82 41
// become two replacement characters and "A": E2 fails because 41 does not continue it, and 82
// cannot lead.
std::string decodeLossy(ByteView transcript) {
  const std::string_view bytes(reinterpret_cast<const char*>(transcript.data()), transcript.size());
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = sequenceLength(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    text.append(bytes.substr(at, length));
    at += length;
  }
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR just before an LF; any other CR stays. "a\r\r\n" therefore becomes "a\r\n", as
    // the test looks at the input and not at the result.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  return normalized;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text and lines

AppendTranscriptText::AppendTranscriptText(ByteView transcript) : text_(decodeLossy(transcript)) { split(); }

// Takes the text as it is: a CR left before a line break would stay on its line and make the whole
// line comparisons fail.
AppendTranscriptText::AppendTranscriptText(std::string normalizedText) : text_(std::move(normalizedText)) { split(); }

void AppendTranscriptText::split() {
  for (const std::string_view line : splitWords(text_, '\n')) lines_.emplace_back(line);
}

std::size_t AppendTranscriptText::count(std::string_view line) const {
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::size_t AppendTranscriptText::countStartingWith(std::string_view prefix) const {
  return static_cast<std::size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return startsWith(line, prefix); }));
}

bool AppendTranscriptText::hasEvent(std::string_view word) const { return has(ev::eventLine(word)); }

// The stop line must be complete, with its newline, and must stand on a line of its own: the text
// either consists of it alone or has a newline right before it.
bool AppendTranscriptText::endsWithStopLine(std::string_view role) const {
  const std::string last = ev::stopLine(role) + "\n";
  if (text_.size() < last.size() || text_.compare(text_.size() - last.size(), last.size(), last) != 0) return false;
  return text_.size() == last.size() || text_[text_.size() - last.size() - 1] == '\n';
}

bool AppendTranscriptText::showsFormatting() const {
  for (const std::string& line : lines_) {
    const std::vector<std::string_view> fields = splitWords(line, ' ');
    if (fields.empty()) continue;
    const bool appendEvent = fields[0] == ev::kPrefix;
    const bool guestEvent = appendEvent || fields[0] == "ALPHA_EVENT";
    // The word to judge is the second field of an event line and the first field of any other
    // line. It is cut at "=", so "WORD=3" is judged as "WORD"; without "=" it stays whole.
    std::string_view word = guestEvent ? (fields.size() > 1 ? fields[1] : std::string_view{}) : fields[0];
    word = word.substr(0, word.find('='));
    if (word == ev::kFormatReady || word == ev::kPartitionReady) return true;
    // The broader prefix test holds for append events alone; other lines must carry one of the two
    // exact words above.
    if (appendEvent && startsWith(word, ev::kFormatWordPrefix)) return true;
  }
  return false;
}

std::optional<std::size_t> AppendTranscriptText::firstIndexOf(std::string_view line) const {
  const auto found = std::find(lines_.begin(), lines_.end(), line);
  if (found == lines_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - lines_.begin());
}

// The first fail line decides. When its reason is not 1 to 64 characters of A-Z, 0-9 and
// underscore, the result is nothing, even if a later fail line is well-formed: "DISK_FULL" is
// returned, "disk full" is not.
std::optional<std::string> appendGuestFailReason(const AppendTranscriptText& transcript) {
  const std::string prefix = ev::failLine("");
  for (const std::string& line : transcript.lines()) {
    if (!line.starts_with(prefix)) continue;
    const std::string_view reason = std::string_view(line).substr(prefix.size());
    const bool word = !reason.empty() && reason.size() <= 64 && std::all_of(reason.begin(), reason.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    return word ? std::optional<std::string>(reason) : std::nullopt;
  }
  return std::nullopt;
}

// Reports the last usable figure and does not add figures up: complete lines with 100 and then 250
// give 250. A line with no byte count field, with two of them or with an unreadable number is
// passed over and leaves the earlier figure standing.
std::uint64_t appendStagedBytes(const AppendTranscriptText& transcript) {
  const std::string prefix = ev::eventLine(ev::kFileComplete) + " ";
  std::uint64_t staged = 0;
  for (const std::string& line : transcript.lines()) {
    if (!startsWith(line, prefix)) continue;
    std::optional<std::uint64_t> value;
    int found = 0;
    for (std::string_view field : splitWords(line, ' ')) {
      if (!startsWith(field, ev::kCopiedBytesKey)) continue;
      ++found;
      value = parseStrictDecimal(field.substr(ev::kCopiedBytesKey.size()));
    }
    if (found == 1 && value) staged = *value;
  }
  return staged;
}

// ---------------------------------------------------------------------------
// Verified stage tree

namespace {

// Leaves room for the largest document: 2,097,152 bytes make 699,051 groups of three, the last one
// padded, and so 2,796,204 base64 characters. Raise the two limits together.
constexpr std::size_t kTreeBase64MaxBytes = 2'800'000;
constexpr std::size_t kTreeDocumentMaxBytes = 2'097'152;
constexpr std::size_t kTreePathHexMax = 8192;

// Allows one spelling for each number: "0" and "70" pass, "" and "07" do not. The tree check finds
// repeated identities by comparing text, so a second spelling would slip past it.
bool canonicalDecimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  return parseStrictDecimal(text).has_value();
}

// Checks the form and the zero offset; the fraction may be missing or have one to nine digits. The
// pattern is compiled once, on the first call.
bool timestamp(std::string_view text) {
  static const std::regex pattern(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})? \+0000$)");
  return std::regex_match(text.begin(), text.end(), pattern);
}

// The size counts for kind 'F' only; a directory carries 0 as a filler that is not compared.
struct Expected {
  char kind;
  std::uint64_t size;
};

// The relative path of an entry below `root`, or nothing for the root
// itself; binding/proof refusals as the tree and the evidence need.
std::map<std::string, Expected> expectedTree(const std::vector<Json>& entries, std::string_view root) {
  // The root is expected as "." from the start, whether or not the reference lists it.
  std::map<std::string, Expected> tree{{".", {'D', 0}}};
  const std::string prefix = std::string(root) + "/";
  for (const Json& entry : entries) {
    if (!entry.is_object()) refuseProof();
    const std::string* path = jsonTextMember(entry, "path");
    const std::string* type = jsonTextMember(entry, "type");
    if (path == nullptr || type == nullptr) refuseProof();
    const std::string pathText = *path;
    const std::string typeText = *type;
    if (typeText != "directory" && typeText != "regular_file") refuseProof();
    if (pathText == root) {
      if (typeText != "directory") refuseProof();
      continue;
    }
    if (!startsWith(pathText, prefix)) refuseProof();
    const std::string relative = pathText.substr(prefix.size());
    // An empty name or a second entry for the same path is refused, so the size of the map is the
    // exact number of rows to expect.
    if (relative.empty() || tree.contains(relative)) refuseProof();
    std::size_t at = 0;
    // The bound includes the end of the text so that a trailing slash shows up as an empty part.
    // For "a/" the first round reads "a" and moves to 2, which equals the size, and the second
    // round reads "" and refuses.
    while (at <= relative.size()) {
      const std::size_t end = std::min(relative.find('/', at), relative.size());
      const std::string_view part(relative.data() + at, end - at);
      if (part.empty() || part == "." || part == "..") refuseProof();
      at = end + 1;
    }
    if (typeText == "directory") {
      tree.emplace(relative, Expected{'D', 0});
    } else {
      const auto size = entry.find("size_bytes");
      if (size == entry.end()) refuseProof();
      const std::optional<std::uint64_t> bytes = readStrictUnsigned(*size);
      if (!bytes) refuseProof();
      tree.emplace(relative, Expected{'F', *bytes});
    }
  }
  return tree;
}

// Gives one piece more than there are separators: "a||b" split at '|' is "a", "", "b". Text that
// ends in the separator has an empty last piece, which the callers use to prove the final newline.
std::vector<std::string> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(at));
      return pieces;
    }
    pieces.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

// Takes the base64 block between the two markers, decodes it, compares each row with the reference
// and last ties the bytes to the digest the transcript announces. The first mismatch throws, so a
// returned tree has passed the whole chain.
AppendVerifiedTree AppendVerifiedTree::parse(const AppendTranscriptText& transcript, const std::vector<Json>& entries,
                                             std::string_view root) {
  const std::vector<std::string>& lines = transcript.lines();
  const std::string begin = ev::eventLine(ev::kVerifiedTreeBegin);
  const std::string end = ev::eventLine(ev::kVerifiedTreeEnd);
  // With each marker present exactly once, the two lookups below must find a line and can be
  // dereferenced.
  if (transcript.count(begin) != 1 || transcript.count(end) != 1) refuseProof();
  const std::size_t first = *transcript.firstIndexOf(begin);
  const std::size_t last = *transcript.firstIndexOf(end);
  // Refuses an end marker that stands before the begin marker or directly after it.
  if (last <= first + 1) refuseProof();
  std::string base64;
  for (std::size_t index = first + 1; index < last; ++index) {
    base64 += lines[index];
    // Tested while the text grows, so an overlong block is refused before it is all collected and
    // decoded.
    if (base64.size() > kTreeBase64MaxBytes) refuseProof();
  }
  const std::optional<Bytes> decoded = base64DecodeStrict(base64);
  if (!decoded || decoded->empty() || decoded->size() > kTreeDocumentMaxBytes) refuseProof();
  const std::string document(decoded->begin(), decoded->end());
  if (document.back() != '\n') refuseProof();
  for (char c : document) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) refuseProof();
  }
  const std::vector<std::string> pieces = splitKeepingEmpty(document, '\n');
  // A header, a UUID line, at least one row and the empty piece after the final newline make four
  // pieces or more.
  if (pieces.size() <= 3 || pieces[0] != ev::kVerifiedTreeHeader ||
      !startsWith(pieces[1], ev::kVerifiedTreeUuidPrefix) || !pieces.back().empty()) {
    refuseProof();
  }
  const std::string uuid = pieces[1].substr(ev::kVerifiedTreeUuidPrefix.size());
  if (!isAppendLowercaseUuidText(uuid)) refuseProof();

  const std::map<std::string, Expected> tree = expectedTree(entries, root);
  const std::vector<std::string> rows(pieces.begin() + 2, pieces.end() - 1);
  // As many rows as expected entries, together with the checks below that each path is known and
  // new, means that no entry is missing. The rows must also be in ascending order of their text.
  if (rows.size() != tree.size() || !std::is_sorted(rows.begin(), rows.end())) refuseProof();
  std::set<std::string> seenPaths;
  std::set<std::string> seenIdentities;
  for (const std::string& row : rows) {
    const std::vector<std::string> fields = splitKeepingEmpty(row, '|');
    if (fields.size() != 11 || fields[0] != "M") refuseProof();
    const std::string& pathHex = fields[1];
    if (pathHex.empty() || pathHex.size() > kTreePathHexMax) refuseProof();
    // The decoder reads a field with its key, so the key is put back in front of the bare hex
    // digits.
    const std::optional<std::string> path = pathFromHexField(std::string(kPathHexKey) + pathHex);
    if (!path) refuseProof();
    const auto expected = tree.find(*path);
    if (expected == tree.end() || !seenPaths.insert(*path).second) refuseProof();
    const char kind = expected->second.kind;
    if (fields[2] != std::string(1, kind)) refuseProof();
    // The identity must be a nonzero number that no other row has, so two paths cannot stand for
    // one and the same object.
    if (!canonicalDecimal(fields[3]) || fields[3] == "0" || !seenIdentities.insert(fields[3]).second) refuseProof();
    if (!canonicalDecimal(fields[4]) || fields[5] != "0" || fields[6] != "0") refuseProof();
    if (fields[7] != (kind == 'F' ? "644" : "755")) refuseProof();
    if (!canonicalDecimal(fields[8])) refuseProof();
    const std::uint64_t links = *parseStrictDecimal(fields[8]);
    // A regular file must have exactly one link, which rules out a further hard link to it; a
    // directory needs at least two.
    if (kind == 'F' ? links != 1 : links < 2) refuseProof();
    if (!timestamp(fields[9])) refuseProof();
    // The root has "-" in the last field, where every other row needs a timestamp.
    if (*path == "." ? fields[10] != "-" : !timestamp(fields[10])) refuseProof();
    // Only a file's size is held against the reference; for a directory it is enough that the
    // number is well spelled.
    if (kind == 'F' && *parseStrictDecimal(fields[4]) != expected->second.size) refuseProof();
  }
  AppendVerifiedTree verified{.data = *decoded, .sha256 = appendDigest(*decoded), .filesystemUUID = uuid};
  if (!matchesDigest(transcript, verified.sha256)) refuseProof();
  return verified;
}

// Both counts are needed: the first refuses a second digest line with another value, the second
// demands that the single line is exactly this hash.
bool AppendVerifiedTree::matchesDigest(const AppendTranscriptText& transcript, std::string_view hash) {
  const std::string prefix = ev::eventLine(ev::kVerifiedTreeSha256);
  return transcript.countStartingWith(prefix) == 1 && transcript.count(prefix + std::string(hash)) == 1;
}

// ---------------------------------------------------------------------------
// Same-writer cleanup

bool AppendSameWriterCleanupProof::acceptsTranscript(std::string_view text, std::string_view operation) {
  if (!isAppendLowercaseUuidText(operation)) return false;
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  const std::vector<std::string> pieces = splitKeepingEmpty(normalized, '\n');
  // The text must end with the writer's stop line and its newline, so the last piece is empty and
  // the stop line is the one before it.
  if (pieces.size() < 2 || !pieces.back().empty() || pieces[pieces.size() - 2] != ev::stopLine(ev::kRoleWrite)) {
    return false;
  }
  const std::string cleanedPrefix = ev::eventLine(ev::kCancelStageCleaned);
  const std::string failPrefix = ev::eventLine(ev::kFailPrefix);
  std::optional<std::size_t> cleaned;
  std::optional<std::size_t> fail;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    // Found by prefix and compared in full only later, so a line that names another operation
    // still counts as the one allowed and leads to a refusal.
    if (startsWith(pieces[index], cleanedPrefix)) {
      if (cleaned) return false;
      cleaned = index;
    }
    if (startsWith(pieces[index], failPrefix)) {
      if (fail) return false;
      fail = index;
    }
  }
  if (!cleaned || !fail || pieces[*cleaned] != ev::cancelStageCleanedLine(operation) ||
      pieces[*fail] != ev::eventLine(ev::kFailCancelPreCommit) || *fail >= *cleaned) {
    return false;
  }
  const std::string identical = ev::eventLine(ev::kOldManifestIdentical);
  const std::string absent = ev::eventLine(ev::kCancelStageAbsent);
  const std::string fsck = ev::eventLine(ev::kCleanUnmountFsckPass);
  // Collects just the three kinds of line that matter between the failure and the cleanup; other
  // lines there are ignored. The sequence must then match exactly, so identical, absent, fsck
  // without the second identical is refused, and so is any repeat.
  std::vector<std::string> window;
  for (std::size_t index = *fail + 1; index < *cleaned; ++index) {
    const std::string& line = pieces[index];
    if (line == identical || line == absent || line == fsck) window.push_back(line);
  }
  if (window != std::vector<std::string>{identical, absent, identical, fsck}) return false;
  // The stop line lies in this range too, so a stop line that began with this prefix would make
  // every transcript fail.
  for (std::size_t index = *cleaned + 1; index < pieces.size(); ++index) {
    if (startsWith(pieces[index], ev::kLinePrefix)) return false;
  }
  const std::string renamePrefix = ev::transactionLine("RENAME_");
  const std::string commitPrefix = ev::transactionLine("COMMIT_");
  // Runs over the whole transcript, since a sign of a rename, a commit or a pass refuses the proof
  // even when it stands before the failure.
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const std::string& line = pieces[index];
    if (startsWith(line, renamePrefix) || startsWith(line, commitPrefix) ||
        line == ev::transactionLine(ev::kTxnUncertainCommit) ||
        line == ev::eventLine(append_phase::kPhases[append_phase::kWriter].passMarker) ||
        line == ev::eventLine(append_phase::kPhases[append_phase::kCommit].passMarker) ||
        line == ev::eventLine(ev::kResultPass) ||
        line == ev::eventLine(ev::kCancelStageCleanupIncomplete)) {
      return false;
    }
    // Error results count only after the fail line; one that came before it does not refuse the
    // proof.
    if (index > *fail && startsWith(line, ev::kTransactionResultPrefix)) {
      const std::vector<std::string_view> fields = splitWords(line, ' ');
      if (std::find(fields.begin(), fields.end(), ev::kTxnResultError) != fields.end()) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Byte evidence

namespace {

struct SourceFile {
  std::string path;
  std::uint64_t size;
};

// The regular files of the source reference; `onMalformed` refuses.
template <typename Refuse>
std::vector<SourceFile> regularFiles(const std::vector<Json>& entries, std::string_view root, Refuse refuse) {
  std::vector<SourceFile> files;
  const std::string prefix = std::string(root) + "/";
  for (const Json& entry : entries) {
    if (!entry.is_object()) refuse();
    // Entries of another type are skipped without a look at their path or size.
    if (!jsonTextIs(entry, "type", "regular_file")) continue;
    const std::string* path = jsonTextMember(entry, "path");
    const Json* size = jsonMember(entry, "size_bytes");
    // The callable must throw: if it returned, the lines below would read through a null pointer.
    if (path == nullptr || size == nullptr) refuse();
    const std::optional<std::uint64_t> bytes = readStrictUnsigned(*size);
    const std::string pathText = *path;
    if (!bytes || !startsWith(pathText, prefix)) refuse();
    files.push_back({pathText, *bytes});
  }
  return files;
}

// Swaps the root for the staging name: with root "src" and staging "tmp", "src/a/b" becomes
// "tmp/a/b". The path must begin with the root, which regularFiles has checked.
std::string stagedPath(std::string_view stagingName, std::string_view root, std::string_view path) {
  return std::string(stagingName) + std::string(path.substr(root.size()));
}

std::vector<std::string> linesStartingWith(const AppendTranscriptText& transcript, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& line : transcript.lines()) {
    if (startsWith(line, prefix)) found.push_back(line);
  }
  return found;
}

}  // namespace

// Returns the digest the writer reported for each regular file, keyed by the path in the reference
// and not by the staged one. A malformed reference is refused as a binding error, a transcript
// that does not fit it as a proof error.
std::map<std::string, std::string> appendWriterEvidence(const AppendTranscriptText& transcript,
                                                        const std::vector<Json>& entries, std::string_view root,
                                                        std::string_view stagingName) {
  const std::vector<SourceFile> files = regularFiles(entries, root, refuseBinding);
  const std::string prefix = ev::eventLine(ev::kCopyFile) + " ";
  const std::vector<std::string> evidence = linesStartingWith(transcript, prefix);
  // With equal counts and exactly one matching line for each file, no copy line is left over for a
  // file the reference does not have.
  if (evidence.size() != files.size()) refuseProof();
  const std::string ending = " " + std::string(ev::kCopyMethod);
  std::map<std::string, std::string> digests;
  for (const SourceFile& file : files) {
    const std::string beginning = prefix + pathHexField(stagedPath(stagingName, root, file.path)) +
                                  " size=" + std::to_string(file.size) + " sha256=";
    std::optional<std::string> digest;
    int matches = 0;
    for (const std::string& line : evidence) {
      // The length test keeps the beginning and the ending from overlapping in a short line, which
      // would make the length taken below wrap around.
      if (line.size() < beginning.size() + ending.size() || !startsWith(line, beginning) ||
          line.compare(line.size() - ending.size(), ending.size(), ending) != 0) {
        continue;
      }
      ++matches;
      digest = line.substr(beginning.size(), line.size() - beginning.size() - ending.size());
    }
    // The count is tested first, so the digest is set when it is read. Whatever stood between
    // beginning and ending must be a bare digest, which refuses a line with an extra field there.
    if (matches != 1 || !isLowerHexDigest(*digest)) refuseProof();
    if (!digests.emplace(file.path, *digest).second) refuseProof();
  }
  return digests;
}

// Demands for each file one verify line with the digest the writer reported, so the two phases
// must agree on the content. Unlike in the writer's check, a malformed reference is a proof error
// here.
void appendVerifierEvidence(const AppendTranscriptText& transcript, const std::vector<Json>& entries,
                            std::string_view root, std::string_view stagingName,
                            const std::map<std::string, std::string>& copyHashes) {
  const std::vector<SourceFile> files = regularFiles(entries, root, refuseProof);
  const std::vector<std::string> evidence = linesStartingWith(transcript, ev::eventLine(ev::kVerifyFile) + " ");
  // All three counts must agree, which refuses a digest or a verify line that belongs to no file
  // in the reference.
  if (evidence.size() != files.size() || copyHashes.size() != files.size()) refuseProof();
  for (const SourceFile& file : files) {
    const auto digest = copyHashes.find(file.path);
    if (digest == copyHashes.end()) refuseProof();
    const std::string expected =
        ev::verifyFileLine(stagedPath(stagingName, root, file.path), file.size, digest->second);
    if (transcript.count(expected) != 1) refuseProof();
  }
}

}  // namespace morve
