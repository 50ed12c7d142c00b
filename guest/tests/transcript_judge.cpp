/*
 * Judges a guest transcript by plain text matching and returns the verdict as a string. The three
 * judge functions and failureClass first pass the transcript through frame, which checks its
 * ending and binding and collects the event lines. They then hand those lines to sequence, which
 * enforces the order of the required steps; the pass and cancel judges run refusing in between to
 * reject results of another kind. The judges return an empty string for acceptance and otherwise
 * the first problem found, while failureClass always returns text: a class name, "UNCLASSIFIED",
 * or "INVALID: " with the problem. No state is kept between calls.
 */
#include "guest/tests/transcript_judge.h"

#include <algorithm>
#include <array>

namespace morve::guest::testing {

namespace {

// The trailing space is part of the match, so a line whose first word merely begins with
// ALPHA_EVENT is not taken for an event.
constexpr std::string_view kEvent = "ALPHA_EVENT ";
constexpr std::string_view kCarrier = "CARRIER_EVENT ";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string terminalLine(std::string_view role) {
  return "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + std::string(role);
}

std::string boundText(const Expected& e) {
  return "ALPHA_EVENT TARGET_BOUND=" + e.serial + " OPERATION_UUID=" + e.operation +
         " PROFILE=" + e.profileID + " PROFILE_SHA256=" + e.profileDigest +
         " MANIFEST_SHA256=" + e.manifestDigest;
}

// An empty problem means the frame holds. Callers must test it before using events, which may be
// empty or partly filled when it is set. Both vectors keep transcript order, which sequence
// depends on.
struct Parsed {
  std::vector<std::string> events;
  std::vector<std::string> carrier;
  std::string problem;
};

// The common frame: ends with the role's terminal line and one line feed,
// which is the only carrier line; exactly one bound line, for this binding.
Parsed frame(std::string_view transcript, std::string_view role, const Expected& expected) {
  Parsed parsed;
  const std::string terminal = terminalLine(role) + "\n";
  // The min keeps substr's start from wrapping below zero when the transcript is shorter than the
  // terminal line. The comparison is on the raw bytes, before carriage returns are dropped, so an
  // ending of "\r\n" is refused here although transcriptLines would accept it.
  if (transcript.empty() || transcript.size() > 16'777'216 ||
      transcript.substr(transcript.size() - std::min(transcript.size(), terminal.size())) !=
          terminal) {
    parsed.problem = "does not end with the terminal line";
    return parsed;
  }
  for (const std::string& line : transcriptLines(transcript)) {
    if (startsWith(line, kEvent)) parsed.events.push_back(line);
    if (startsWith(line, kCarrier)) parsed.carrier.push_back(line);
  }
  // Comparing whole vectors also refuses a terminal line that appears twice, or one for the other
  // role earlier in the transcript.
  if (parsed.carrier != std::vector<std::string>{terminalLine(role)}) {
    parsed.problem = "carrier lines other than the terminal line";
    return parsed;
  }
  const auto bound = std::count_if(parsed.events.begin(), parsed.events.end(), [](const auto& l) {
    return startsWith(l, "ALPHA_EVENT TARGET_BOUND=");
  });
  // Both halves are needed: the count refuses a second binding to another operation, and the
  // search refuses a single binding whose serial, digests or other fields differ.
  if (bound != 1 || std::find(parsed.events.begin(), parsed.events.end(), boundText(expected)) ==
                        parsed.events.end()) {
    parsed.problem = "not exactly one bound line for this operation";
  }
  return parsed;
}

// Each step matched by exactly one event line (by prefix when the step ends
// with "=" or " ", else whole), in strictly increasing positions; the last
// step is the last event line.
std::string sequence(const std::vector<std::string>& events,
                     const std::vector<std::string>& steps) {
  // Starts before index 0 so that the first step may match the very first event.
  std::ptrdiff_t cursor = -1;
  for (const std::string& step : steps) {
    const bool prefix = step.back() == '=' || step.back() == ' ';
    std::ptrdiff_t found = -1;
    int matches = 0;
    // Scans all events, even those before the cursor, so a duplicate anywhere is counted. found is
    // meaningful only when matches is 1. Events that match no step are tolerated between steps:
    // with steps at positions 0, 2 and 5 of six events, the sequence passes.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (prefix ? startsWith(events[i], step) : events[i] == step) {
        ++matches;
        found = static_cast<std::ptrdiff_t>(i);
      }
    }
    if (matches != 1) return "step '" + step + "' matched " + std::to_string(matches) + " lines";
    if (found <= cursor) return "step '" + step + "' out of order";
    cursor = found;
  }
  if (cursor != static_cast<std::ptrdiff_t>(events.size()) - 1) return "events after the result";
  return {};
}

// Searches the whole line, not just its start, so a forbidden text counts wherever it stands in an
// event.
std::string refusing(const std::vector<std::string>& events,
                     std::initializer_list<std::string_view> texts) {
  for (const std::string& line : events) {
    for (const std::string_view text : texts) {
      if (line.find(text) != std::string::npos) return "event line holds " + std::string(text);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> transcriptLines(std::string_view transcript) {
  std::string text;
  for (const char c : transcript) {
    if (c != '\r') text.push_back(c);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A last line without a line feed is still taken, since end falls back to the text's size. Empty
  // lines are skipped and carriage returns vanish even inside a line: "a\r\n\nb" gives "a" and
  // "b".
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string judgeWriter(std::string_view transcript, const Expected& expected) {
  const Parsed parsed = frame(transcript, "write", expected);
  if (!parsed.problem.empty()) return parsed.problem;
  if (auto problem = refusing(parsed.events, {"FAIL_REASON=", "RESULT=FAIL", "RESULT=PASS_VERIFY"});
      !problem.empty()) {
    return problem;
  }
  return sequence(parsed.events,
                  {"ALPHA_EVENT TARGET_BOUND=", "ALPHA_EVENT PARTITION_READY",
                   "ALPHA_EVENT FORMAT_READY", "ALPHA_EVENT COPY_DONE copied_bytes=",
                   "ALPHA_EVENT AFTER_COPY_INSPECTION", "ALPHA_EVENT FSCK_PASS",
                   "ALPHA_EVENT RESULT=PASS_WRITE"});
}

std::string judgeCancelledWriter(std::string_view transcript, const Expected& expected) {
  const Parsed parsed = frame(transcript, "write", expected);
  if (!parsed.problem.empty()) return parsed.problem;
  // "RESULT=PASS" covers the write and verify forms alike.
  if (auto problem = refusing(parsed.events, {"FAIL_REASON=", "RESULT=PASS", "RESULT=FAIL"});
      !problem.empty()) {
    return problem;
  }
  return sequence(parsed.events,
                  {"ALPHA_EVENT TARGET_BOUND=",
                   "ALPHA_EVENT CANCEL_ACK OPERATION_UUID=" + expected.operation +
                       " TARGET_TOKEN=" + expected.serial,
                   "ALPHA_EVENT RESULT=CANCELLED_WRITE clean=1"});
}

std::string judgeVerifier(std::string_view transcript, const Expected& expected) {
  const Parsed parsed = frame(transcript, "verify", expected);
  if (!parsed.problem.empty()) return parsed.problem;
  if (auto problem = refusing(parsed.events, {"FAIL_REASON=", "RESULT=FAIL", "RESULT=PASS_WRITE"});
      !problem.empty()) {
    return problem;
  }
  return sequence(parsed.events, {"ALPHA_EVENT TARGET_BOUND=", "ALPHA_EVENT FSCK_PASS",
                                  "ALPHA_EVENT INVENTORY_PASS files=",
                                  "ALPHA_EVENT RESULT=PASS_VERIFY"});
}

// Any role other than "write" is treated as the verifier when choosing the result text and the
// tables.
std::string failureClass(std::string_view transcript, std::string_view role,
                         const Expected& expected) {
  const Parsed parsed = frame(transcript, role, expected);
  if (!parsed.problem.empty()) return "INVALID: " + parsed.problem;
  const std::string result =
      std::string("ALPHA_EVENT RESULT=FAIL_") + (role == "write" ? "WRITE" : "VERIFY") + " clean=";
  if (const std::string problem =
          sequence(parsed.events, {"ALPHA_EVENT TARGET_BOUND=", "ALPHA_EVENT FAIL_REASON=",
                                   "ALPHA_EVENT RESULT="});
      !problem.empty()) {
    return "INVALID: " + problem;
  }
  // back() is valid because sequence has just shown that the last event is the single RESULT=
  // line. A pass, a cancellation or the other role's failure is still refused here.
  const std::string& last = parsed.events.back();
  if (last != result + "0" && last != result + "1") return "INVALID: result line " + last;
  std::string value;
  for (const std::string& line : parsed.events) {
    // 24 is the length of "ALPHA_EVENT FAIL_REASON=". The rest of the line must equal a table
    // entry exactly, so any trailing text leads to UNCLASSIFIED.
    if (startsWith(line, "ALPHA_EVENT FAIL_REASON=")) value = line.substr(24);
  }
  static constexpr std::array kWriteIO = {
      "prefix_zero", "tail_zero",  "mbr_write",  "partition_reread", "volume_label_read",
      "file_create", "destination_size", "file_chown", "file_chmod", "dir_chown",
      "dir_chmod",   "root_chown", "root_chmod", "mkdir",            "partition_flush",
      "target_flush"};
  static constexpr std::array kWriteFilesystem = {
      "formatter",     "format_inspection",     "mount_write",  "capacity_after_format",
      "unmount_write", "after_copy_inspection", "writer_e2fsck"};
  static constexpr std::array kVerifyMismatch = {
      "destination_sha", "volume_label_mismatch", "missing_dir",   "missing_file",
      "file_size",       "root_metadata",         "lostfound_metadata", "dir_metadata",
      "file_metadata",   "extra_inventory",       "payload_acl_or_xattr"};
  static constexpr std::array kVerifyFilesystem = {"e2fsck",        "feature_inspection",
                                                   "mount_readonly", "inode_number",
                                                   "metadata_inspection", "missing_inode"};
  const auto in = [&](const auto& table) {
    return std::find(table.begin(), table.end(), value) != table.end();
  };
  // Reasons count only for their own role: "destination_sha" from a writer is UNCLASSIFIED, from a
  // verifier TARGET_VERIFY_MISMATCH.
  if (role == "write") {
    if (in(kWriteIO)) return "TARGET_IO_FAILURE";
    if (in(kWriteFilesystem)) return "TARGET_FILESYSTEM_FAILURE";
  } else {
    if (in(kVerifyMismatch)) return "TARGET_VERIFY_MISMATCH";
    if (in(kVerifyFilesystem)) return "TARGET_FILESYSTEM_FAILURE";
  }
  return "UNCLASSIFIED";
}

}  // namespace morve::guest::testing
