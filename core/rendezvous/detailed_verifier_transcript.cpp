/*
 * Decides whether a verifier transcript proves that the target holds what the manifest lists.
 * assess() times the work and records its outcome, while assessBody() does the checking: it has
 * the guest transcript parser check the outline, then reads the manifest, compares fixed lines and
 * superblock facts, matches the lines of each entry, and finally hashes the results into the
 * evidence digest. Any mismatch ends in an exception, so an observation exists only after all
 * checks passed. The diagnostics cache is shared by the whole process behind one mutex.
 * readBackDiffers() stands apart and compares just the digests.
 */
#include "core/rendezvous/detailed_verifier_transcript.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/model/entry_names.h"
#include "core/model/pinned_digests.h"
#include "core/rendezvous/guest_transcript.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/lines.h"

namespace morve {

namespace {

// The failed checks here share one error code, so a caller cannot tell from the exception which of
// them refused. Because this never returns, code after a check may rely on what it tested.
[[noreturn]] void refuse() { throw V2DetailedVerifierError(V2DetailedVerifierErrorCode::invalid); }

// The lines that name an entry carry it as its "path_hex=" field, so a name
// can neither forge a line nor be read as one.
constexpr std::string_view kAclPrefix = "ALPHA_EVENT ACL_XATTR_ABSENT ";
constexpr std::string_view kDirPrefix = "ALPHA_EVENT VERIFY_DIR ";
constexpr std::string_view kFilePrefix = "ALPHA_EVENT VERIFY_FILE ";

// The prepared lines with an index of whole-line counts.
class LineIndex {
 public:
  // The line views and the map's keys point into storage_, so an index must stay where it was
  // built: a copy would still refer to the first object's text.
  explicit LineIndex(std::string_view text) {
    lines_ = guest_transcript_detail::splitLines(text, storage_);
    for (const std::string_view line : lines_) ++counts_[line];
  }

  // Exactly one line equals `text`.
  bool exactly(std::string_view text) const {
    // A line that occurs twice fails just as a missing one does, so a repeated acknowledgement is
    // not accepted.
    const auto found = counts_.find(text);
    return found != counts_.end() && found->second == 1;
  }

  std::size_t count(std::string_view prefix) const {
    // Counts by prefix, which also finds lines that nobody expected. The totals at the end of
    // assessBody() depend on that.
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](std::string_view line) { return line.starts_with(prefix); }));
  }

  // The value after `label` on the one line beginning with it, blanks
  // (spaces and tabs) trimmed at both ends.
  std::string_view field(std::string_view label) const {
    std::optional<std::string_view> value;
    for (const std::string_view line : lines_) {
      if (!line.starts_with(label)) continue;
      // Unlike exactly() and count(), this throws: a label that is absent or occurs twice ends the
      // assessment. The returned view lives no longer than the index.
      if (value) refuse();
      value = line.substr(label.size());
    }
    if (!value) refuse();
    std::string_view trimmed = *value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
      trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
      trimmed.remove_suffix(1);
    }
    return trimmed;
  }

  const std::vector<std::string_view>& lines() const { return lines_; }

 private:
  std::string storage_;
  std::vector<std::string_view> lines_;
  std::unordered_map<std::string_view, std::size_t> counts_;
};

// Empty text passes, which lets an empty label through the label check.
bool lowerHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

V2DetailedVerifierObservation assessBody(
    ByteView transcript, ByteView frozenManifest, const Uuid& operation,
    std::string_view targetSerial, std::string_view profileDigest, std::string_view manifestDigest,
    const std::vector<std::string>& expectedFeatures,
    const std::optional<std::string>& expectedProfileID, std::string_view labelHex,
    const std::optional<std::map<std::string, std::string>>& copyHashes) {
  // 1-2: the outline, its digest and the UTF-8 text.
  const std::string transcriptDigest = V2GuestTranscriptParser::verifierDigest(
      transcript, operation, targetSerial, profileDigest, manifestDigest);
  // verifierDigest() has already refused text that is not UTF-8; this obtains the view the line
  // index is built from.
  const auto text = guest_transcript_detail::utf8Text(transcript);
  if (!text) refuse();

  // 3-8: the manifest.
  const auto manifest = parseJsonStrict(toText(frozenManifest));
  // A manifest that does not parse gets the JSON error family; one that parses but has the wrong
  // shape gets this verifier's own error.
  if (!manifest) throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON);
  if (!manifest->is_object()) refuse();
  // Schema 4 decides two things: the state the manifest must carry, and further down that file
  // hashes come from copyHashes instead of the manifest. A missing or different schema number
  // takes the FROZEN path.
  const bool metadataReady = jsonSigned(*manifest, "schema_version") == std::int64_t{4};
  const Json* state = jsonMember(*manifest, "state");
  if (!state || !state->is_string() ||
      state->get_ref<const std::string&>() != (metadataReady ? "METADATA_READY" : "FROZEN")) {
    refuse();
  }
  const Json* operationText = jsonMember(*manifest, "operation_uuid");
  if (!operationText || !operationText->is_string() ||
      operationText->get_ref<const std::string&>() != operation.lowercase()) {
    refuse();
  }
  // The transcript's bound line was checked against this same digest and operation, so matching
  // both here ties manifest and transcript to each other.
  const Json* manifestText = jsonMember(*manifest, "manifest_sha256");
  if (!manifestText || !manifestText->is_string() ||
      manifestText->get_ref<const std::string&>() != manifestDigest) {
    refuse();
  }
  const Json* included = jsonMember(*manifest, "included");
  if (!included || !included->is_object()) refuse();
  const Json* entries = jsonMember(*included, "entries");
  if (!entries || !entries->is_array()) refuse();
  for (const Json& entry : *entries) {
    if (!entry.is_object()) refuse();
  }
  const auto fileCount = jsonSigned(*included, "file_count");
  if (!fileCount) refuse();
  const auto directoryCount = jsonSigned(*included, "directory_count");
  if (!directoryCount) refuse();
  const auto payloadBytes = jsonSigned(*included, "total_payload_bytes");
  if (!payloadBytes) refuse();
  // Ruling out negative counts here is what makes the later casts to std::size_t keep their value.
  if (*fileCount < 0 || *directoryCount < 0 || *payloadBytes < 0) refuse();
  std::int64_t entryCount = 0;
  // The two counts come from the manifest and may be huge, so their sum is checked for overflow
  // before it is compared with the number of entries.
  if (__builtin_add_overflow(*fileCount, *directoryCount, &entryCount)) refuse();
  if (static_cast<std::int64_t>(entries->size()) != entryCount) refuse();

  // 9-10: the lines and the fixed lines.
  const LineIndex lines(*text);
  // The parser checked only the form of the inventory line; here its numbers must be the
  // manifest's. Two files, one directory and 300 bytes require exactly "ALPHA_EVENT INVENTORY_PASS
  // files=2 directories=1 verified_bytes=300".
  for (const std::string& fixed :
       {std::string("ALPHA_EVENT SOURCE_SHARES_MOUNTED=payload_ro,control_ro"),
        std::string("ALPHA_EVENT RUNTIME_NETWORK_DEVICES=0"), std::string("ALPHA_EVENT FSCK_PASS"),
        "ALPHA_EVENT INVENTORY_PASS files=" + std::to_string(*fileCount) +
            " directories=" + std::to_string(*directoryCount) +
            " verified_bytes=" + std::to_string(*payloadBytes)}) {
    if (!lines.exactly(fixed)) refuse();
  }

  // 11-13: magic, profile, check passes.
  if (lines.field("Filesystem magic number:") != "0xEF53") refuse();
  // The outline check accepts any one-word profile, so the id is compared here when the caller
  // names one. The blanks around the needle make it match whole fields: an id that merely begins
  // or ends like the expected one does not count.
  if (expectedProfileID) {
    const std::string needle =
        " PROFILE=" + *expectedProfileID + " PROFILE_SHA256=" + std::string(profileDigest) + " ";
    const auto bound = std::count_if(
        lines.lines().begin(), lines.lines().end(), [&](std::string_view line) {
          return line.starts_with("ALPHA_EVENT TARGET_BOUND=") &&
                 line.find(needle) != std::string_view::npos;
        });
    if (bound != 1) refuse();
  }
  // Each pass must be announced once, so a check that started over refuses. The colon is part of
  // the prefix, so a line "Pass 1B:" is not counted as pass 1.
  for (int pass = 1; pass <= 5; ++pass) {
    if (lines.count("Pass " + std::to_string(pass) + ":") != 1) refuse();
  }

  // 14: the volume label.
  if (labelHex.size() > 32 || labelHex.size() % 2 != 0 || !lowerHexDigits(labelHex)) refuse();
  // The superblock field is 16 bytes, shown as 32 digits and filled up with zeros: label hex
  // "414243" gets 26 zeros behind it. The length test above keeps the subtraction from wrapping.
  const std::string padded = std::string(labelHex) + std::string(32 - labelHex.size(), '0');
  constexpr std::string_view labelPrefix = "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=";
  const std::size_t labelLines = lines.count(labelPrefix);
  // Without a label the superblock line may be missing, but if it is there it must occur once and
  // be all zeros. With a label it is required.
  if (labelHex.empty()) {
    if (lines.field("Filesystem volume name:") != "<none>") refuse();
    if (labelLines != 0 && !(labelLines == 1 && lines.exactly(std::string(labelPrefix) + padded))) {
      refuse();
    }
  } else if (labelLines != 1 || !lines.exactly(std::string(labelPrefix) + padded)) {
    refuse();
  }

  // 15-18: journal, superblock values, filesystem UUID, features.
  const bool journal = std::find(expectedFeatures.begin(), expectedFeatures.end(),
                                 "has_journal") != expectedFeatures.end();
  // With a journal its start must be 0, meaning nothing is left to replay. Without the feature the
  // line must not appear at all.
  if (journal) {
    if (lines.field("Journal start:") != "0") refuse();
  } else if (lines.count("Journal start:") != 0) {
    refuse();
  }
  if (lines.field("Filesystem state:") != "clean" ||
      lines.field("Reserved block count:") != "0" || lines.field("Block size:") != "4096" ||
      lines.field("Inode size:") != "128") {
    refuse();
  }
  const auto filesystemUUID = Uuid::parse(lines.field("Filesystem UUID:"));
  // An all-zero UUID parses but identifies no filesystem, so it is refused as well.
  if (!filesystemUUID || *filesystemUUID == Uuid{}) refuse();
  std::vector<std::string> reported;
  {
    for (const std::string_view name : splitWords(lines.field("Filesystem features:"), ' ')) {
      reported.emplace_back(name);
    }
  }
  std::vector<std::string> expected = expectedFeatures;
  // Sorting both sides makes the order irrelevant while duplicates still count: a feature reported
  // twice does not equal one expected once.
  std::sort(reported.begin(), reported.end());
  std::sort(expected.begin(), expected.end());
  if (reported != expected) refuse();

  // 19: every entry.
  std::set<std::string> aclLines;
  // These sets guard against a manifest that lists one path twice. Both entries would find the
  // same single transcript line, but the second insert fails.
  std::set<std::string> directoryLines;
  std::set<std::string> fileLines;
  std::int64_t payloadSum = 0;
  for (const Json& entry : *entries) {
    const Json* pathValue = jsonMember(entry, "path");
    if (!pathValue || !pathValue->is_string()) refuse();
    const std::string& path = pathValue->get_ref<const std::string&>();
    // The host's own name rule: ".." only as a whole component leaves a
    // folder, so "reel..1.mxf" is a name like any other.
    if (!isSafeEntryPath(path)) refuse();
    const Json* typeValue = jsonMember(entry, "type");
    if (!typeValue || !typeValue->is_string()) refuse();
    // A file "a" of 5 bytes gives the field "path_hex=61" and needs the line "ALPHA_EVENT
    // VERIFY_FILE path_hex=61 size=5 sha256=<hash> owner=0:0 mode=0644" exactly once, besides its
    // ACL line.
    const std::string field = pathHexField(path);
    const std::string acl = std::string(kAclPrefix) + field;
    if (!lines.exactly(acl) || !aclLines.insert(acl).second) refuse();
    const std::string& type = typeValue->get_ref<const std::string&>();
    if (type == "directory") {
      const std::string line = std::string(kDirPrefix) + field + " owner=0:0 mode=0755";
      if (!lines.exactly(line) || !directoryLines.insert(line).second) refuse();
    } else if (type == "regular_file") {
      const auto size = jsonSigned(entry, "size_bytes");
      if (!size || *size < 0) refuse();
      std::string hash;
      if (metadataReady) {
        // Under schema 4 the caller has to supply the writer's hashes, and a file without one
        // refuses.
        if (!copyHashes) refuse();
        const auto found = copyHashes->find(path);
        if (found == copyHashes->end()) refuse();
        hash = found->second;
      } else {
        const Json* sha = jsonMember(entry, "sha256");
        if (!sha || !sha->is_string()) refuse();
        hash = sha->get<std::string>();
      }
      if (hash.size() != 64) refuse();
      const std::string line = std::string(kFilePrefix) + field + " size=" +
                               std::to_string(*size) + " sha256=" + hash + " owner=0:0 mode=0644";
      if (!lines.exactly(line) || !fileLines.insert(line).second) refuse();
      // The sum is compared with total_payload_bytes below, so it must not wrap into a value that
      // happens to match.
      if (__builtin_add_overflow(payloadSum, *size, &payloadSum)) refuse();
    } else {
      refuse();
    }
  }

  // 20: totals.
  const auto files = static_cast<std::size_t>(*fileCount);
  const auto directories = static_cast<std::size_t>(*directoryCount);
  // The loop proved that each expected line is there; counting by prefix proves there are no
  // others. With two files listed, a third VERIFY_FILE line for an unlisted path is caught only
  // here.
  const auto named = [&](std::string_view prefix) {
    return lines.count(std::string(prefix) + std::string(kPathHexKey));
  };
  if (fileLines.size() != files || directoryLines.size() != directories ||
      payloadSum != *payloadBytes || named(kFilePrefix) != files ||
      named(kDirPrefix) != directories || named(kAclPrefix) != entries->size() ||
      lines.count("ALPHA_EVENT VERIFY_PROGRESS current=") != files) {
    refuse();
  }

  // 21-23: the observation.
  std::string evidence;
  // The order of the parts and the separator are part of the digest, so changing either changes
  // the evidence for the same transcript.
  for (const std::string& part :
       {std::string(V2DetailedVerifierTranscript::evidenceDomain), transcriptDigest,
        std::string(manifestDigest), std::string(profileDigest), std::to_string(*fileCount),
        std::to_string(*directoryCount), std::to_string(*payloadBytes),
        filesystemUUID->lowercase()}) {
    // A zero byte goes between parts, so 1 file with 23 directories and 12 files with 3
    // directories cannot run together into the same input. The first part is never empty, which is
    // why testing the text for emptiness finds the start.
    if (!evidence.empty()) evidence.push_back('\0');
    evidence += part;
  }
  return V2DetailedVerifierObservation{transcriptDigest, std::string(manifestDigest), *fileCount,
                                       *directoryCount,  *payloadBytes,
                                       *filesystemUUID,  sha256Hex(evidence)};
}

// Function-local statics are built on first use, and the language makes that construction safe
// between threads.
std::mutex& diagnosticLock() {
  static std::mutex lock;
  return lock;
}

// The returned reference is unprotected by itself: callers hold diagnosticLock() for as long as
// they use it.
std::map<std::string, Json>& diagnosticCache() {
  static std::map<std::string, Json> cache;
  return cache;
}

void rememberDiagnostic(const Uuid& operation, Json record) {
  std::lock_guard lock(diagnosticLock());
  auto& cache = diagnosticCache();
  const std::string key = operation.lowercase();
  // Replacing the record of a known operation needs no room. For a new one at capacity, the entry
  // that goes is the first in key order, meaning the smallest UUID text, which need not be the
  // oldest record.
  if (!cache.contains(key) && cache.size() >= V2DetailedVerifierTranscript::diagnosticCapacity) {
    cache.erase(cache.begin());
  }
  cache[key] = std::move(record);
}

}  // namespace

std::vector<std::string> V2BrokerPinnedVerifierProfile::features(std::string_view id,
                                                                 std::string_view digest) {
  // Both id and digest must match a row, so a known id with another digest refuses. The order of
  // the names does not matter, as assessBody() sorts them. Whether "has_journal" is listed also
  // selects which journal check applies.
  if (id == kProfile7FeatureID && digest == kProfile7FeatureDigest) {
    return {"has_journal", "ext_attr",     "resize_inode", "dir_index",
            "filetype",    "sparse_super", "large_file"};
  }
  if (id == "PROFILE_3_FEATURE_CANDIDATE" && digest == profile3FeatureCandidateDigest) {
    return {"has_journal", "sparse_super", "large_file"};
  }
  if (id == kProfileExt2SingleMediaID && digest == kProfileExt2SingleMediaDigest) {
    return {"ext_attr", "resize_inode", "dir_index", "filetype", "sparse_super", "large_file"};
  }
  refuse();
}

V2DetailedVerifierObservation V2DetailedVerifierTranscript::assess(
    ByteView transcript, ByteView frozenManifest, const Uuid& operation,
    std::string_view targetSerial, std::string_view profileDigest, std::string_view manifestDigest,
    const std::vector<std::string>& expectedFeatures,
    const std::optional<std::string>& expectedProfileID, std::string_view expectedVolumeLabelHex,
    const std::optional<std::map<std::string, std::string>>& copyHashes) {
  const double startedAt = uptimeSeconds();
  Json record = {{"assessmentStartedAt", startedAt},
                 {"byteCount", transcript.size()}};
  // The exception is rethrown unchanged, so callers still see which error family refused. The
  // record itself carries the same errorClass for every cause.
  try {
    V2DetailedVerifierObservation observation =
        assessBody(transcript, frozenManifest, operation, targetSerial, profileDigest,
                   manifestDigest, expectedFeatures, expectedProfileID, expectedVolumeLabelHex,
                   copyHashes);
    record["assessmentFinishedAt"] = uptimeSeconds();
    record["accepted"] = true;
    record["transcriptDigest"] = observation.transcriptDigest;
    rememberDiagnostic(operation, std::move(record));
    return observation;
  } catch (...) {
    record["assessmentFinishedAt"] = uptimeSeconds();
    record["accepted"] = false;
    record["errorClass"] = "VERIFIER_ASSESSMENT_REJECTED";
    rememberDiagnostic(operation, std::move(record));
    throw;
  }
}

bool V2DetailedVerifierTranscript::readBackDiffers(ByteView transcript,
                                                   const std::map<std::string, std::string>& copyHashes) {
  const auto text = guest_transcript_detail::utf8Text(transcript);
  // False here means that no difference was shown, not that the contents match.
  if (!text) return false;
  std::string storage;
  std::multiset<std::string_view> read;
  constexpr std::string_view kFileLine = "ALPHA_EVENT VERIFY_FILE ";
  constexpr std::string_view kDigest = " sha256=";
  for (const std::string_view line : guest_transcript_detail::splitLines(*text, storage)) {
    if (!line.starts_with(kFileLine)) continue;
    const std::size_t at = line.find(kDigest);
    // A read-back line without a digest cannot confirm any file, so it counts as a difference.
    if (at == std::string_view::npos) return true;
    read.insert(line.substr(at + kDigest.size(), 64));
  }
  std::multiset<std::string_view> written;
  for (const auto& [path, digest] : copyHashes) written.insert(digest);
  // Multisets keep repeated contents apart: if two written files share digest A and only one A is
  // read back, the result is a difference. Line order plays no part. The views in both sets point
  // into storage and copyHashes, which outlive them.
  return read != written;
}

Json V2DetailedVerifierTranscript::diagnosticSnapshot(const Uuid& operation) {
  std::lock_guard lock(diagnosticLock());
  const auto& cache = diagnosticCache();
  const auto found = cache.find(operation.lowercase());
  if (found == cache.end()) return Json{{"state", "NOT_OBSERVED"}};
  // The record is copied out before the lock is released, so the caller's value is unaffected by
  // later changes to the cache.
  return found->second;
}

}  // namespace morve
