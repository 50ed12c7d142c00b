/*
 * Decides what a finished guest transcript proves and refuses anything that deviates from the
 * expected outline. readLines() applies the common checks and sorts lines into guest events and
 * carrier lines; the public methods then look for required events, their number and their order.
 * The three digest methods return the SHA-256 of the raw bytes once the outline holds, and
 * targetFailureReason() classifies a failed run. copyFileHashes() builds on writerDigest() and
 * afterwards matches the copy lines with the metadata plan. Nothing is kept between calls.
 */
#include "core/rendezvous/guest_transcript.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "core/model/entry_names.h"
#include "core/protocol/operation_target_serial.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/lines.h"

namespace morve {

namespace guest_transcript_detail {

// The result is a view of the caller's bytes, not a copy, so the transcript must outlive it.
std::optional<std::string_view> utf8Text(ByteView transcript) {
  const std::string_view text(reinterpret_cast<const char*>(transcript.data()), transcript.size());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

// Every carriage return is dropped, wherever it stands, so CRLF and LF consoles give the same
// lines. The returned views point into storage, which the caller must keep alive and unchanged
// while using them.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  storage.clear();
  storage.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') storage.push_back(c);
  }
  return splitWords(storage, '\n');
}

bool isPlainDecimal(std::string_view text) {
  return parseStrictDecimal(text).has_value();
}

}  // namespace guest_transcript_detail

namespace {

using namespace guest_transcript_detail;

// The prefix tells who wrote a line: the guest reports as ALPHA_EVENT, the carrier as
// CARRIER_EVENT. Lines with neither prefix stay in the full list but take no part in the event
// checks.
constexpr std::string_view kEventPrefix = "ALPHA_EVENT ";
constexpr std::string_view kCarrierPrefix = "CARRIER_EVENT ";
constexpr std::string_view kBoundPrefix = "ALPHA_EVENT TARGET_BOUND=";

[[noreturn]] void refuse() { throw V2GuestTranscriptError(V2GuestTranscriptErrorCode::invalid); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A guest event line with its place among the event lines.
struct EventLine {
  // Counted among event lines only, so other console output in between does not shift it. It is
  // not an index into Lines::all.
  std::size_t position;
  std::string_view text;
};

// A transcript that passed the common checks: size, UTF-8 and, when a
// terminal line is given, the exact last bytes.
struct Lines {
  // The views in the other members point into this text, so it must stay unchanged for as long as
  // they are used.
  std::string storage;
  std::vector<std::string_view> all;
  std::vector<EventLine> events;
  std::vector<std::string_view> carrier;
};

Lines readLines(ByteView transcript, std::optional<std::string_view> role) {
  if (transcript.empty() || transcript.size() > kV2GuestTranscriptLimit) refuse();
  const auto text = utf8Text(transcript);
  if (!text) refuse();
  if (role) {
    // Compared with the raw bytes, before carriage returns are dropped: the transcript must end in
    // the terminal line and a bare line feed. One cut off early, or with anything behind that
    // line, refuses.
    const std::string ending = v2CarrierTerminalLine(*role) + "\n";
    if (!text->ends_with(ending)) refuse();
  }
  Lines lines;
  lines.all = splitLines(*text, lines.storage);
  for (const std::string_view line : lines.all) {
    if (startsWith(line, kEventPrefix)) {
      // The size before the insertion is the position, so the first event has position 0 and the
      // last has size - 1.
      lines.events.push_back({lines.events.size(), line});
    } else if (startsWith(line, kCarrierPrefix)) {
      lines.carrier.push_back(line);
    }
  }
  return lines;
}

// The carrier wrote exactly one line of its own, the terminal line, and it
// is the last line.
void requireOnlyTerminal(const Lines& lines, std::string_view role) {
  const std::string terminal = v2CarrierTerminalLine(role);
  // Any further line with the carrier's prefix refuses, even when it repeats the terminal line
  // word for word.
  if (lines.carrier.size() != 1 || lines.carrier.front() != terminal) refuse();
  if (lines.all.empty() || lines.all.back() != terminal) refuse();
}

void refuseIfAnyEventContains(const Lines& lines, std::initializer_list<std::string_view> texts) {
  for (const EventLine& line : lines.events) {
    for (const std::string_view text : texts) {
      // Searches the whole line rather than its start, so a failure marker placed later in an
      // event line refuses too.
      if (contains(line.text, text)) refuse();
    }
  }
}

template <typename Match>
std::vector<EventLine> eventsWhere(const Lines& lines, Match match) {
  std::vector<EventLine> found;
  for (const EventLine& line : lines.events) {
    if (match(line.text)) found.push_back(line);
  }
  // The hits keep their original positions, so results of different searches can be compared for
  // order.
  return found;
}

// The one event line the test matches; refuses zero or several.
template <typename Match>
EventLine onlyEventWhere(const Lines& lines, Match match) {
  const auto found = eventsWhere(lines, match);
  if (found.size() != 1) refuse();
  return found.front();
}

// Ends right before the profile identifier, the one part of the bound line that the caller does
// not dictate. boundLine() checks what follows.
std::string boundPrefix(const Uuid& operation, std::string_view targetSerial) {
  return std::string(kBoundPrefix) + std::string(targetSerial) +
         " OPERATION_UUID=" + operation.lowercase() + " PROFILE=";
}

// "key=<digits>" with the given key, for the count fields of event lines.
bool decimalField(std::string_view token, std::string_view key) {
  return startsWith(token, key) && token.size() > key.size() && token[key.size()] == '=' &&
         isPlainDecimal(token.substr(key.size() + 1));
}

// `line` is `prefix` followed by exactly the space-separated "key=<digits>"
// fields named, in order.
bool countsLine(std::string_view line, std::string_view prefix,
                std::initializer_list<std::string_view> keys) {
  if (!startsWith(line, prefix)) return false;
  std::string_view rest = line.substr(prefix.size());
  std::size_t index = 0;
  for (const std::string_view key : keys) {
    // For "copied_bytes=300 files_completed=2" the first token ends at the blank and the rest
    // becomes "files_completed=2". The second token has no blank behind it and is the last key, so
    // the line passes. A third field or a trailing blank leaves a blank after the last key and
    // refuses.
    const std::size_t space = rest.find(' ');
    const std::string_view token = rest.substr(0, space);
    if (!decimalField(token, key)) return false;
    ++index;
    if (index == keys.size()) return space == std::string_view::npos;
    if (space == std::string_view::npos) return false;
    rest = rest.substr(space + 1);
  }
  return false;
}

// These two prefixes are looser than the full line forms below. Searching by prefix and then
// testing the form makes a malformed second line count as a duplicate instead of being overlooked.
constexpr std::string_view kCopyDonePrefix = "ALPHA_EVENT COPY_DONE copied_bytes=";
constexpr std::string_view kInventoryPrefix = "ALPHA_EVENT INVENTORY_PASS files=";

bool copyDoneLine(std::string_view line) {
  return countsLine(line, "ALPHA_EVENT COPY_DONE ", {"copied_bytes", "files_completed"});
}

bool inventoryLine(std::string_view line) {
  return countsLine(line, "ALPHA_EVENT INVENTORY_PASS ",
                    {"files", "directories", "verified_bytes"});
}

std::string transcriptDigest(ByteView transcript) { return sha256Hex(transcript); }

// The failure values of each role, matched as whole texts.
constexpr std::array kWriterIoValues = {
    "prefix_zero", "tail_zero",  "mbr_write",  "partition_reread", "volume_label_read",
    "file_create", "destination_size", "file_chown", "file_chmod", "dir_chown",
    "dir_chmod",   "root_chown", "root_chmod", "mkdir",            "partition_flush",
    "target_flush"};
constexpr std::array kWriterFilesystemValues = {
    "formatter",           "format_inspection",     "mount_write",   "capacity_after_format",
    "unmount_write",       "after_copy_inspection", "writer_e2fsck"};
constexpr std::array kVerifierMismatchValues = {
    "destination_sha", "volume_label_mismatch", "missing_dir",     "missing_file",
    "file_size",       "root_metadata",         "lostfound_metadata", "dir_metadata",
    "file_metadata",   "extra_inventory",       "payload_acl_or_xattr"};
constexpr std::array kVerifierFilesystemValues = {"e2fsck",         "feature_inspection",
                                                  "mount_readonly", "inode_number",
                                                  "metadata_inspection", "missing_inode"};

template <std::size_t N>
bool among(const std::array<const char*, N>& values, std::string_view value) {
  // Whole texts are compared, so a known value with something added to it is not recognised.
  for (const char* candidate : values) {
    if (value == candidate) return true;
  }
  return false;
}

}  // namespace

std::string v2TargetSerial(const Uuid& operation) { return operationTargetSerial(operation.lowercase()); }

std::string v2CarrierTerminalLine(std::string_view role) {
  return "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + std::string(role);
}

bool V2GuestTranscriptParser::boundLine(std::string_view line, const Uuid& operation,
                                        std::string_view targetSerial,
                                        std::string_view profileDigest,
                                        std::string_view manifestDigest) {
  // The line is taken apart from both ends. What stays between prefix and suffix must be the
  // profile: "P1" passes, while "P1 X=2" contains a blank and fails, so no extra field fits in.
  const std::string prefix = boundPrefix(operation, targetSerial);
  if (!startsWith(line, prefix)) return false;
  const std::string suffix = " PROFILE_SHA256=" + std::string(profileDigest) +
                             " MANIFEST_SHA256=" + std::string(manifestDigest);
  const std::string_view rest = line.substr(prefix.size());
  if (!rest.ends_with(suffix)) return false;
  // The profile identifier: one word, never empty.
  const std::string_view profile = rest.substr(0, rest.size() - suffix.size());
  return !profile.empty() && !contains(profile, " ");
}

std::optional<std::string> V2GuestTranscriptParser::targetFailureReason(
    ByteView transcript, std::string_view role, const Uuid& operation,
    std::string_view targetSerial, std::string_view profileDigest,
    std::string_view manifestDigest) {
  if (role != "write" && role != "verify") refuse();
  // Two kinds of negative outcome must be kept apart: a transcript that breaks the outline throws,
  // while a well-formed failure with a value from neither list returns nothing.
  const Lines lines = readLines(transcript, role);
  const std::string terminal = v2CarrierTerminalLine(role);
  if (lines.carrier.size() != 1 || lines.carrier.front() != terminal) refuse();

  const auto bound = eventsWhere(lines, [](auto l) { return startsWith(l, kBoundPrefix); });
  const auto failures = eventsWhere(
      lines, [](auto l) { return startsWith(l, "ALPHA_EVENT FAIL_REASON="); });
  const auto results =
      eventsWhere(lines, [](auto l) { return startsWith(l, "ALPHA_EVENT RESULT="); });
  if (bound.size() != 1 ||
      !boundLine(bound.front().text, operation, targetSerial, profileDigest, manifestDigest)) {
    refuse();
  }
  if (failures.size() != 1 || results.size() != 1) refuse();
  // Both clean=0 and clean=1 are accepted, as the reason does not depend on whether the guest
  // stopped cleanly. The role in the result must be the caller's role.
  const std::string expectedResult = std::string("ALPHA_EVENT RESULT=FAIL_") +
                                     (role == "write" ? "WRITE" : "VERIFY") + " clean=";
  const EventLine& result = results.front();
  if (result.text != expectedResult + "0" && result.text != expectedResult + "1") refuse();
  // The result has to be the last event. The subtraction cannot wrap, because the result itself is
  // one of the events.
  if (result.position != lines.events.size() - 1) refuse();
  const EventLine& failure = failures.front();
  // A failure reported before the target was bound says nothing about this target, so it is
  // refused.
  if (!(bound.front().position < failure.position && failure.position < result.position)) {
    refuse();
  }

  // 24 is the length of "ALPHA_EVENT FAIL_REASON=", twelve characters for each half. It must
  // follow any change to the prefix searched for above.
  const std::string_view value = failure.text.substr(24);
  // The lists belong to their role: "mount_write" is a filesystem failure for a writer but returns
  // nothing for a verifier.
  if (role == "write") {
    if (among(kWriterIoValues, value)) return "TARGET_IO_FAILURE";
    if (among(kWriterFilesystemValues, value)) return "TARGET_FILESYSTEM_FAILURE";
  } else {
    if (among(kVerifierMismatchValues, value)) return "TARGET_VERIFY_MISMATCH";
    if (among(kVerifierFilesystemValues, value)) return "TARGET_FILESYSTEM_FAILURE";
  }
  return std::nullopt;
}

std::string V2GuestTranscriptParser::writerDigest(ByteView transcript, const Uuid& operation,
                                                  std::string_view targetSerial,
                                                  std::string_view profileDigest,
                                                  std::string_view manifestDigest) {
  const Lines lines = readLines(transcript, "write");
  // A single failure marker, or a pass of the other role, outweighs a complete set of success
  // lines.
  refuseIfAnyEventContains(lines, {"FAIL_REASON=", "RESULT=FAIL", "RESULT=PASS_VERIFY"});
  if (eventsWhere(lines, [](auto l) { return startsWith(l, kBoundPrefix); }).size() != 1) {
    refuse();
  }
  const auto results =
      eventsWhere(lines, [](auto l) { return startsWith(l, "ALPHA_EVENT RESULT="); });
  if (results.size() != 1 || results.front().text != "ALPHA_EVENT RESULT=PASS_WRITE") refuse();
  requireOnlyTerminal(lines, "write");

  // Each step is matched by exactly one event line, strictly after the one
  // before. Lines that only begin like a step (a second bound or copy-done
  // line of another form) count as matches, so they refuse.
  std::optional<std::size_t> cursor;
  // The first test finds candidates and the second checks the one found. The cursor holds the
  // position of the previous step; other events, such as progress lines, may lie between two
  // steps.
  auto step = [&](auto match, auto exact) {
    const auto found = eventsWhere(lines, match);
    if (found.size() != 1 || !exact(found.front().text)) refuse();
    if (cursor && found.front().position <= *cursor) refuse();
    cursor = found.front().position;
  };
  auto equals = [](std::string_view expected) {
    return [expected](std::string_view l) { return l == expected; };
  };
  auto any = [](std::string_view) { return true; };
  step([](auto l) { return startsWith(l, kBoundPrefix); },
       [&](auto l) {
         return boundLine(l, operation, targetSerial, profileDigest, manifestDigest);
       });
  step(equals("ALPHA_EVENT PARTITION_READY"), any);
  step(equals("ALPHA_EVENT FORMAT_READY"), any);
  // This step does not compare the counts with anything. copyFileHashes() does that with the
  // plan's totals.
  step([](auto l) { return startsWith(l, kCopyDonePrefix); }, copyDoneLine);
  step(equals("ALPHA_EVENT AFTER_COPY_INSPECTION"), any);
  step(equals("ALPHA_EVENT FSCK_PASS"), any);
  step(equals("ALPHA_EVENT RESULT=PASS_WRITE"), any);
  // The steps prove order but not that nothing follows; an event after the pass refuses here.
  if (lines.events.back().text != "ALPHA_EVENT RESULT=PASS_WRITE") refuse();
  // The digest covers the raw bytes, including carriage returns and lines that no check looked at.
  return transcriptDigest(transcript);
}

std::string V2GuestTranscriptParser::cancelledWriterDigest(ByteView transcript,
                                                           const Uuid& operation,
                                                           std::string_view targetSerial,
                                                           std::string_view profileDigest,
                                                           std::string_view manifestDigest) {
  const Lines lines = readLines(transcript, "write");
  // The acknowledgement names both operation and target, so one that belongs to another run cannot
  // stand in for it.
  const std::string ack = "ALPHA_EVENT CANCEL_ACK OPERATION_UUID=" + operation.lowercase() +
                          " TARGET_TOKEN=" + std::string(targetSerial);
  // Only a clean stop is accepted as cancelled; clean=0 does not match and refuses.
  constexpr std::string_view result = "ALPHA_EVENT RESULT=CANCELLED_WRITE clean=1";
  const EventLine bound =
      onlyEventWhere(lines, [](auto l) { return startsWith(l, kBoundPrefix); });
  if (!boundLine(bound.text, operation, targetSerial, profileDigest, manifestDigest)) refuse();
  const EventLine acknowledged = onlyEventWhere(lines, [&](auto l) { return l == ack; });
  const EventLine stopped = onlyEventWhere(lines, [&](auto l) { return l == result; });
  if (!(bound.position < acknowledged.position && acknowledged.position < stopped.position)) {
    refuse();
  }
  if (lines.events.back().text != result) refuse();
  // "RESULT=PASS" covers the pass lines of both roles, so a writer that reported success as well
  // is not taken for a cancelled one.
  refuseIfAnyEventContains(lines, {"FAIL_REASON=", "RESULT=PASS", "RESULT=FAIL"});
  requireOnlyTerminal(lines, "write");
  return transcriptDigest(transcript);
}

std::string V2GuestTranscriptParser::verifierDigest(ByteView transcript, const Uuid& operation,
                                                    std::string_view targetSerial,
                                                    std::string_view profileDigest,
                                                    std::string_view manifestDigest) {
  const Lines lines = readLines(transcript, "verify");
  // The mirror of the writer's check: a write pass inside a verifier transcript refuses.
  refuseIfAnyEventContains(lines, {"FAIL_REASON=", "RESULT=FAIL", "RESULT=PASS_WRITE"});
  constexpr std::string_view pass = "ALPHA_EVENT RESULT=PASS_VERIFY";
  const auto results =
      eventsWhere(lines, [](auto l) { return startsWith(l, "ALPHA_EVENT RESULT="); });
  if (results.size() != 1 || results.front().text != pass) refuse();
  if (lines.events.back().text != pass) refuse();
  requireOnlyTerminal(lines, "verify");

  const EventLine bound =
      onlyEventWhere(lines, [](auto l) { return startsWith(l, kBoundPrefix); });
  const EventLine fsck =
      onlyEventWhere(lines, [](auto l) { return l == "ALPHA_EVENT FSCK_PASS"; });
  // Found by prefix, so a second inventory line of any form refuses. The form is checked below,
  // and the numbers are left to the detailed verifier, which has the manifest.
  const EventLine inventory =
      onlyEventWhere(lines, [](auto l) { return startsWith(l, kInventoryPrefix); });
  const EventLine passed = onlyEventWhere(lines, [&](auto l) { return l == pass; });
  if (!inventoryLine(inventory.text)) refuse();
  // The filesystem check must pass before the inventory is taken, and both must lie between the
  // binding and the final pass.
  if (!(bound.position < fsck.position && fsck.position < inventory.position &&
        inventory.position < passed.position)) {
    refuse();
  }
  if (!boundLine(bound.text, operation, targetSerial, profileDigest, manifestDigest)) refuse();
  return transcriptDigest(transcript);
}

namespace {

std::optional<std::int64_t> planInteger(const Json& value) {
  return readStrictSigned(value, INT64_MIN, INT64_MAX);
}

// A signed 64-bit decimal with an optional sign, nothing else.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  // "+5" gives 5 and "-5" gives -5, while "+", "++5" and "+-5" give nothing. from_chars accepts no
  // plus sign itself, which is why it is removed first.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // One sign at most: "+" was taken off, from_chars reads a "-" itself.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use without reporting an error, so "5x" is
  // caught only by comparing the end.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty text passes, so callers check the length themselves.
bool lowerHexDigits(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> V2GuestTranscriptParser::copyFileHashes(
    ByteView transcript, ByteView metadataPlan, const Uuid& operation,
    std::string_view targetSerial, std::string_view profileDigest,
    std::string_view manifestDigest) {
  // Called for its checks, with the digest unused. It throws unless the transcript is a complete
  // successful write, and the steps below rely on that for UTF-8 text.
  writerDigest(transcript, operation, targetSerial, profileDigest, manifestDigest);

  const auto plan = parseJsonStrict(toText(metadataPlan));
  if (!plan) throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON);
  if (!plan->is_object()) refuse();
  // The plan must name the operation and manifest digest that the transcript's bound line was just
  // checked against.
  if (!jsonTextIs(*plan, "operation_uuid", operation.lowercase()) ||
      !jsonTextIs(*plan, "manifest_sha256", manifestDigest)) {
    refuse();
  }
  const Json* included = jsonMember(*plan, "included");
  if (!included || !included->is_object()) refuse();
  const Json* entries = jsonMember(*included, "entries");
  if (!entries || !entries->is_array()) refuse();
  // Checked for all entries up front, because the passes below read members from them without
  // testing again.
  for (const Json& entry : *entries) {
    if (!entry.is_object()) refuse();
  }
  const Json* fileCountValue = jsonMember(*included, "file_count");
  const Json* totalValue = jsonMember(*included, "total_payload_bytes");
  const auto fileCount = fileCountValue ? planInteger(*fileCountValue) : std::nullopt;
  const auto totalBytes = totalValue ? planInteger(*totalValue) : std::nullopt;
  if (!fileCount || !totalBytes) refuse();

  auto isRegularFile = [](const Json& entry) {
    return jsonTextIs(entry, "type", "regular_file");
  };

  const Json* schema = jsonMember(*plan, "schema_version");
  const bool metadataReady = schema && planInteger(*schema) == std::int64_t{4};
  std::map<std::string, std::string> result;
  // With any other schema the plan already holds the hashes, so they are taken from there and the
  // COPY_FILE lines are not consulted. A path listed twice refuses instead of overwriting the
  // earlier hash.
  if (!metadataReady) {
    for (const Json& entry : *entries) {
      if (!isRegularFile(entry)) continue;
      const Json* path = jsonMember(entry, "path");
      const Json* hash = jsonMember(entry, "sha256");
      if (!path || !path->is_string() || !hash || !hash->is_string()) refuse();
      if (!result.emplace(path->get<std::string>(), hash->get<std::string>()).second) refuse();
    }
    return result;
  }

  if (!jsonTextIs(*plan, "state", "METADATA_READY")) refuse();
  std::string storage;
  const auto lines =
      splitLines(*utf8Text(transcript), storage);  // the writer check proved UTF-8
  const std::string formatLine = "ALPHA_EVENT FORMAT_READY";
  // Built from the plan's totals, so 300 bytes in 2 files require "copied_bytes=300
  // files_completed=2". A transcript with other numbers leaves doneAt empty and refuses.
  const std::string copyDone = std::string(kCopyDonePrefix) + std::to_string(*totalBytes) +
                               " files_completed=" + std::to_string(*fileCount);
  std::optional<std::size_t> formatAt;
  std::optional<std::size_t> doneAt;
  // These indices count all lines, not just events, and the loop over the copy lines uses the same
  // numbering.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!formatAt && lines[i] == formatLine) formatAt = i;
    if (!doneAt && lines[i] == copyDone) doneAt = i;
  }
  if (!formatAt || !doneAt || *formatAt >= *doneAt) refuse();

  // The first entry of each path, as a linear search would find it.
  std::unordered_map<std::string, const Json*> firstEntry;
  // emplace() keeps an existing key, so the first entry wins. The pointers refer into the parsed
  // plan, which stays unchanged until the method returns.
  for (const Json& entry : *entries) {
    const Json* path = jsonMember(entry, "path");
    if (path && path->is_string()) firstEntry.emplace(path->get<std::string>(), &entry);
  }

  constexpr std::string_view copyPrefix = "ALPHA_EVENT COPY_FILE ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!startsWith(lines[i], copyPrefix)) continue;
    // A copy line counts only between the end of formatting and the end of copying; one outside
    // that span refuses the whole transcript.
    if (!(*formatAt < i && i < *doneAt)) refuse();
    // The six pieces are ALPHA_EVENT, COPY_FILE, path, size, digest and method. Since the path is
    // hexadecimal, a name with blanks in it still makes one piece.
    const auto pieces = splitWords(lines[i], ' ');
    if (pieces.size() != 6 || pieces[5] != "method=COPY_STREAM_SHA256" ||
        !startsWith(pieces[2], "path_hex=") || !startsWith(pieces[3], "size=") ||
        !startsWith(pieces[4], "sha256=")) {
      refuse();
    }
    auto decoded = pathFromHexField(pieces[2]);
    if (!decoded) refuse();
    std::string path = std::move(*decoded);
    // 5 is the length of "size=", as 7 is that of "sha256=" below.
    const auto size = signedDecimal(pieces[3].substr(5));
    if (!size) refuse();

    const auto found = firstEntry.find(path);
    if (found == firstEntry.end()) refuse();
    const Json& entry = *found->second;
    if (!isRegularFile(entry)) refuse();
    const Json* sizeValue = jsonMember(entry, "size_bytes");
    // size is known to hold a value here, so a plan size that is no integer compares unequal and
    // refuses too.
    if (!sizeValue || planInteger(*sizeValue) != size) refuse();
    const Json* planHash = jsonMember(entry, "sha256");
    // Under schema 4 the plan must carry an explicit null: an absent member refuses as well as a
    // hash that is already filled in. The copy line is then the one source of the hash.
    if (!planHash || !planHash->is_null()) refuse();
    // A second copy line for the same path refuses, even when it reports the same hash.
    if (result.contains(path)) refuse();

    const std::string_view hash = pieces[4].substr(7);
    if (hash.size() != 64 || !lowerHexDigits(hash)) refuse();
    // Where the plan has a text structure_sha256, the copied file must have that digest. A missing
    // or non-text value sets no condition.
    const Json* structure = jsonMember(entry, "structure_sha256");
    if (structure && structure->is_string() && structure->get_ref<const std::string&>() != hash) {
      refuse();
    }
    result.emplace(std::move(path), std::string(hash));
  }

  // Catches regular files that were never reported as copied, which the loop over the copy lines
  // cannot notice.
  if (static_cast<std::int64_t>(result.size()) != *fileCount) refuse();
  std::set<std::string> planFiles;
  for (const Json& entry : *entries) {
    const Json* path = jsonMember(entry, "path");
    if (isRegularFile(entry) && path && path->is_string()) planFiles.insert(path->get<std::string>());
  }
  // Equal sizes, together with every result path being in the plan, make the two sets the same.
  if (planFiles.size() != result.size()) refuse();
  for (const auto& [path, hash] : result) {
    if (!planFiles.contains(path)) refuse();
  }
  return result;
}

}  // namespace morve
