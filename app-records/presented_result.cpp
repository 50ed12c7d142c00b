/*
 * Reads, checks, writes and words the stored result of a run of one to four jobs. fromData decodes
 * the JSON into jobs first and then applies the rules that tie the fields together, so a wrong
 * shape ends in decodingFailed and a broken rule in corruptDocument. The wording functions and
 * save rely on those rules, for example on there being at least one report. popupText and
 * reportText take their times from the same lookup, and save publishes the encoded document and
 * the report text side by side under one stem.
 */
#include "app-records/presented_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "app-records/completion_summary.h"
#include "app-records/text_cut.h"
#include "core/dcp/dcp_classification.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/uuid.h"
#include "strings/localization.h"

namespace morve::app {

namespace {

using Json = nlohmann::ordered_json;
using Job = RoroMorvPresentedResult::Job;

// Each schema belongs to one operation; fromData refuses a document that pairs them the other way
// round.
constexpr std::string_view kMorvSchema = "morve_presented_morv_result_v1";
constexpr std::string_view kAppendSchema = "morve_presented_append_result_v1";
// Counted in UTF-8 bytes, not characters; checkJob applies it to DCP names, the target and the
// append details.
constexpr std::size_t kMaxTextBytes = 4096;

// For a document that has the right shape but breaks a rule, or is too large to be read at all.
[[noreturn]] void corrupt() { throw PresentedResultError(PresentedResultErrorCode::corruptDocument); }

// For text that is not JSON, or a member that is missing or of the wrong type; the message says
// which.
[[noreturn]] void undecodable(const std::string& what) {
  throw PresentedResultError(PresentedResultErrorCode::decodingFailed, "decodingFailed: " + what);
}

// A null counts as missing. The reference points into `object`, which must outlive it.
const Json& member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) undecodable(std::string("missing key \"") + key + "\"");
  return *found;
}

std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) undecodable(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

// A fraction such as 5.0 is refused even though its value is whole, because the parser stores it
// as floating point. A whole number above 2^64-1 is stored that way too and is refused as well,
// not wrapped.
std::uint64_t unsignedNumber(const Json& value, const char* key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  undecodable(std::string("\"") + key + "\" is not a whole number from 0 to 2^64-1");
}

std::uint64_t unsignedMember(const Json& object, const char* key) { return unsignedNumber(member(object, key), key); }

// Absent and null both mean nothing was recorded, but a value of the wrong type still throws.
std::optional<std::uint64_t> optionalUnsigned(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return unsignedNumber(*found, key);
}

// The job's optional texts and their keys, in the order they are written.
template <typename J>
auto optionalTexts(J& job) {
  // Both decodeJob and encodeJob walk this list, so a key added here is read and written alike.
  // Being a template, it yields writable pointers for the Job being decoded and pointers to const
  // for the one being encoded. The pointers refer into `job` and must not outlive it.
  return std::array{std::pair{"disk", &job.disk},       std::pair{"volumeLabel", &job.volumeLabel},
                    std::pair{"executionPolicy", &job.executionPolicy}, std::pair{"version", &job.version},
                    std::pair{"build", &job.build},     std::pair{"cause", &job.cause}};
}

// Checks shape and types only; which words, sizes and combinations are allowed is left to
// checkJob. Members it does not know are passed over, and encodeJob therefore does not write them
// back.
Job decodeJob(const Json& value) {
  if (!value.is_object()) undecodable("a report is not an object");
  Job job;
  job.operationId = text(value, "operationId");
  const Json& names = member(value, "dcpNames");
  if (!names.is_array()) undecodable("\"dcpNames\" is not an array");
  for (const Json& name : names) {
    if (!name.is_string()) undecodable("a DCP name is not a string");
    job.dcpNames.push_back(name.get<std::string>());
  }
  job.target = text(value, "target");
  job.capacity = unsignedMember(value, "capacity");
  job.filesystem = text(value, "filesystem");
  job.result = text(value, "result");
  job.formatResult = text(value, "formatResult");
  job.copyResult = text(value, "copyResult");
  job.verifyResult = text(value, "verifyResult");
  job.copiedBytes = unsignedMember(value, "copiedBytes");
  job.verifiedBytes = unsignedMember(value, "verifiedBytes");
  if (const auto details = value.find("verifyDetails"); details != value.end() && !details->is_null()) {
    if (!details->is_object()) undecodable("\"verifyDetails\" is not an object");
    job.verifyDetails = RoroMorvPresentedResult::VerifyDetails{
        .method = text(*details, "method"),
        .hashComparison = text(*details, "hashComparison"),
        .verifiedBytes = unsignedMember(*details, "verifiedBytes"),
        .verifiedFiles = optionalUnsigned(*details, "verifiedFiles"),
        .mismatches = optionalUnsigned(*details, "mismatches")};
  }
  // An empty object gives an empty map, which differs from no map at all: checkJob refuses either
  // one for a successful append, but jobReport writes its detail rows only when the map exists.
  if (const auto details = value.find("appendDetails"); details != value.end() && !details->is_null()) {
    if (!details->is_object()) undecodable("\"appendDetails\" is not an object");
    std::map<std::string, std::string> entries;
    for (const auto& [key, entry] : details->items()) {
      if (!entry.is_string()) undecodable("an append detail is not a string");
      entries[key] = entry.get<std::string>();
    }
    job.appendDetails = std::move(entries);
  }
  const Json& timings = member(value, "timings");
  if (!timings.is_object()) undecodable("\"timings\" is not an object");
  // Null means the stage was named but its time was not observed. The entry is kept without a
  // value, so encodeJob can write the null back, and the order of the document is kept too.
  for (const auto& [key, entry] : timings.items()) {
    if (entry.is_null()) {
      job.timings.emplace_back(key, std::nullopt);
    } else if (entry.is_string()) {
      job.timings.emplace_back(key, entry.get<std::string>());
    } else {
      undecodable("a timing is neither a string nor null");
    }
  }
  job.timingBasis = text(value, "timingBasis");
  job.startedAt = text(value, "startedAt");
  job.completedAt = text(value, "completedAt");
  for (const auto& [key, field] : optionalTexts(job)) {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) continue;
    if (!found->is_string()) undecodable(std::string("\"") + key + "\" is not a string");
    *field = found->get<std::string>();
  }
  return job;
}

// The length is tested besides the parse, so a text of another length is refused whatever forms
// the parser accepts.
bool isUuidText(const std::string& text) { return text.size() == 36 && Uuid::parse(text).has_value(); }

bool oneOf(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Both characters must already be known to be digits, and at + 1 must lie inside the text: "07"
// gives 0 * 10 + 7 = 7.
int twoDigits(const std::string& text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// An RFC 3339 internet date and time without fractional seconds.
bool isTimestamp(const std::string& text) {
  // Once this form matches, the digits stand at fixed positions, which lets the steps below read
  // them by index and makes stoi on the year unable to fail. Being static, the pattern is compiled
  // once.
  static const std::regex kForm(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$)");
  if (text.size() > 64 || !std::regex_match(text, kForm)) return false;
  const int year = std::stoi(text.substr(0, 4));
  const int month = twoDigits(text, 5);
  const int day = twoDigits(text, 8);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. February is given 29 days in the table, and the
  // leap-year test below takes the last one away again: 2000 keeps it, 2100 does not.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // Hour 24 and second 60 are refused, so a leap second does not pass.
  if (twoDigits(text, 11) > 23 || twoDigits(text, 14) > 59 || twoDigits(text, 17) > 59) return false;
  // With an offset, the sign stands at 19, its hours at 20 and its minutes at 23. Without the test
  // for Z these reads would run past the end of a 20-character text.
  if (text.back() != 'Z' && (twoDigits(text, 20) > 23 || twoDigits(text, 23) > 59)) return false;
  return true;
}

// Hours take two to six digits, so a run of 100 hours is written "100:00:00"; minutes and seconds
// stop at 59.
bool isTimingText(const std::string& text) {
  static const std::regex kForm("^[0-9]{2,6}:[0-5][0-9]:[0-5][0-9]$");
  return std::regex_match(text, kForm);
}

// Applies the rules that hold inside one job and throws corruptDocument at the first that fails.
// The operation must already be known to be MORV or APPEND, because anything other than APPEND is
// checked as a MORV.
void checkJob(const Job& job, const std::string& operation) {
  const bool append = operation == "APPEND";
  if (job.dcpNames.empty() || job.dcpNames.size() > 256) corrupt();
  for (const std::string& name : job.dcpNames) {
    if (name.empty() || name.size() > kMaxTextBytes) corrupt();
  }
  if (job.target.empty() || job.target.size() > kMaxTextBytes) corrupt();
  if (job.capacity == 0) corrupt();
  if (!oneOf(job.filesystem, {"EXT2", "EXT3"})) corrupt();
  if (!oneOf(job.result, {"SUCCESS", "FAILED", "CANCELLED"})) corrupt();
  if (!oneOf(job.copyResult, {"PASS", "FAIL", "UNKNOWN"}) || !oneOf(job.verifyResult, {"PASS", "FAIL", "UNKNOWN"})) corrupt();
  // An append formats nothing and has to say so; a MORV has to give a real outcome, so neither
  // operation can carry the other's word.
  if (append ? job.formatResult != "NOT_PERFORMED" : !oneOf(job.formatResult, {"PASS", "FAIL", "UNKNOWN"})) corrupt();
  if (!isTimestamp(job.startedAt) || !isTimestamp(job.completedAt)) corrupt();
  // The stage names depend on the operation: "commit" is refused in a MORV and "format" in an
  // append. A known name without a value passes.
  for (const auto& [key, value] : job.timings) {
    const bool known = append ? oneOf(key, {"copy", "verify", "commit", "finalRead", "total"})
                              : oneOf(key, {"format", "copy", "verify", "total", "preparing", "starting", "givingBack"});
    if (!known || (value && !isTimingText(*value))) corrupt();
  }
  if (job.appendDetails) {
    if (!append) corrupt();
    for (const auto& [key, value] : *job.appendDetails) {
      if (!oneOf(key, {"existingMetadataInventory", "commit", "finalRead", "hostReturn"}) || value.size() > kMaxTextBytes) {
        corrupt();
      }
    }
  }
  // Success has to be borne out by the parts: copy and verify passed, the byte counts are equal,
  // and the format passed or, for an append, was not performed. A failed or cancelled job may hold
  // any mix of the allowed words.
  if (job.result == "SUCCESS") {
    if (append) {
      const auto& details = job.appendDetails;
      if (!details || details->empty()) corrupt();
      // A missing key counts as a mismatch, so a successful append must name its final read,
      // commit and host return with exactly these words.
      const auto is = [&](const char* key, std::string_view word) {
        const auto found = details->find(key);
        return found != details->end() && found->second == word;
      };
      if (!is("finalRead", "PASS") || !is("commit", "Durable") || !is("hostReturn", "Complete")) corrupt();
    }
    if (job.formatResult != (append ? "NOT_PERFORMED" : "PASS")) corrupt();
    if (job.copyResult != "PASS" || job.verifyResult != "PASS") corrupt();
    if (job.copiedBytes != job.verifiedBytes) corrupt();
  }
  // The details repeat the verified byte count and must agree with the job's own. Having one
  // allowed method and one allowed comparison is what lets jobReport choose its wording from the
  // mere presence of the details.
  if (job.verifyDetails) {
    const auto& details = *job.verifyDetails;
    if (details.method != "TARGET_READBACK" || details.hashComparison != "SOURCE_TARGET_SHA256" ||
        details.verifiedBytes != job.verifiedBytes) {
      corrupt();
    }
    // A missing mismatch count is accepted beside PASS; a count other than zero contradicts it.
    if (job.verifyResult == "PASS" && details.mismatches && *details.mismatches != 0) corrupt();
  }
}

// A stage that is absent and one listed without a time both come out as the "notObserved" text, so
// callers need not tell them apart.
std::string timing(const Job& job, std::string_view key, const AlphaStrings& strings) {
  for (const auto& [name, value] : job.timings) {
    if (name == key && value) return *value;
  }
  return strings.t("notObserved");
}

// The separator goes in front of each item but the first, so an empty list gives an empty text and
// a single item is returned as it is.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : std::string(separator)) + items[i];
  return out;
}

// PASS gets a check mark, FAIL a cross and any other word, such as UNKNOWN, a dash. With the word
// "Copy", PASS and "00:12:05" the line ends in the time after two spaces.
std::string stageLine(std::string_view word, const std::string& result, const std::string& time) {
  const char* mark = result == "PASS" ? "\u2713" : result == "FAIL" ? "\u2715" : "\u2014";
  return std::string(word) + " " + mark + "  " + time;
}

// Keeps a report row on one line even when a name holds a line break or tab. Replacing single
// bytes is harmless to UTF-8, since these three never occur inside a longer sequence.
std::string cleaned(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

using Row = std::pair<std::string, std::string>;

// The text key of a known failure cause; empty for a code without one.
std::string causeTextKey(std::string_view cause) {
  if (cause == kSourceDrift) return "error_SOURCE_CHANGED";
  if (cause == "TARGET_VANISHED") return "error_TARGET_REMOVED";
  return "";
}

// Builds the rows common to both operations, then adjusts them for the operation and the cause,
// and ends with a separate verification section. Later steps find rows by position or by their
// translated label, so the result row must stay first and the order of the steps matters.
std::string jobReport(const Job& job, const std::string& operation, const AlphaStrings& s) {
  std::vector<Row> rows = {
      {s.t("reportResult"), s.outcome(job.result)},
      {s.t("reportDCPName"), joined(job.dcpNames, " / ")},
      {s.t("reportMedia"), job.target},
      {s.t("reportCapacity"), s.format("reportBytes", {job.capacity, decimalGigabytes(job.capacity)})},
      {s.t("reportDisk"), job.disk.value_or(s.t("notObserved"))},
      {s.t("reportFilesystem"), job.filesystem},
      {s.t("reportFormatResult"), s.outcome(job.formatResult)},
      {s.t("reportFormatTime"), timing(job, "format", s)},
      {s.t("reportCopyResult"), s.outcome(job.copyResult)},
      {s.t("reportCopyTime"), timing(job, "copy", s)},
      {s.t("reportCopiedBytes"), std::to_string(job.copiedBytes)},
      {s.t("reportVerifyResult"), s.outcome(job.verifyResult)},
      {s.t("reportVerifyTime"), timing(job, "verify", s)},
      {s.t("reportVerifiedBytes"), std::to_string(job.verifiedBytes)},
      {s.t("reportTotalTime"), timing(job, "total", s)},
      {s.t("reportStart"), job.startedAt},
      {s.t("reportEnd"), job.completedAt},
      {s.t("reportVersion"), job.version.value_or(s.t("unknown"))},
      {s.t("reportBuild"), job.build.value_or(s.t("unknown"))},
      {s.t("reportNote"), s.t("reportTimingNote")},
  };
  // A MORV names the label it gave the drive and how its targets ran.
  if (operation != "APPEND") {
    // The row is found by its label, not by a number, so rows can be added above it. It is in the
    // list built above, which makes at + 1 a valid place to insert.
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.first == s.t("reportFilesystem"); });
    rows.insert(at + 1, {{s.t("reportVolumeLabel"), job.volumeLabel.value_or(s.t("notObserved"))},
                         {s.t("reportExecutionPolicy"), job.executionPolicy.value_or(s.t("notObserved"))}});
  }
  // A failure whose cause is known says it, in the words the window's
  // header and error sheet use for it.
  if (job.cause) {
    // The code goes to index 1, right after the result, and its message to index 2, right after
    // the code. A cause without a text of its own still shows its code.
    const std::string key = causeTextKey(*job.cause);
    rows.insert(rows.begin() + 1, {s.t("reportErrorCode"), *job.cause});
    if (!key.empty()) rows.insert(rows.begin() + 2, {s.t("reportErrorMessage"), s.t(key)});
  }
  if (operation == "APPEND") {
    // The format rows say nothing for an append and are dropped. The note is dropped as well, to
    // come back below the added stages with wording of its own, so its label is kept here first.
    const std::string formatResult = s.t("reportFormatResult");
    const std::string formatTime = s.t("reportFormatTime");
    const std::string note = s.t("reportNote");
    std::erase_if(rows, [&](const Row& row) {
      return row.first == formatResult || row.first == formatTime || row.first == note;
    });
    // Dereferences appendDetails, so it may be called only when they are present; both uses below
    // test that. A missing key is shown as not observed.
    const auto detail = [&](const char* key) {
      const auto found = job.appendDetails->find(key);
      return s.outcome(found == job.appendDetails->end() ? s.t("notObserved") : found->second);
    };
    // The commit and the final read each on one line: its outcome, when
    // known, beside its time.
    const auto stage = [&](const char* key, const char* timed) {
      const std::string time = timing(job, timed, s);
      return job.appendDetails ? detail(key) + "  " + time : time;
    };
    rows.push_back({s.t("appendFormatLabel"), s.t("appendNoFormat")});
    rows.push_back({s.t("appendCommitTitle"), stage("commit", "commit")});
    rows.push_back({s.t("appendFinalVerifyTitle"), stage("finalRead", "finalRead")});
    rows.push_back({note, s.t("appendTimingNote")});
    if (job.appendDetails) {
      rows.push_back({s.t("appendExistingMetadataReport"), detail("existingMetadataInventory")});
      rows.push_back({s.t("hostReturnTitle"), detail("hostReturn")});
    }
  }
  // Without verifyDetails the method and the comparison are shown as not observed, while the
  // bytes, time and outcome come from the job itself and are still given.
  const std::vector<Row> verification = {
      {s.t("verifyMethod"), job.verifyDetails ? s.t("verifyTargetReadback") : s.t("notObserved")},
      {s.t("verifyHashComparison"), job.verifyDetails ? s.t("verifySourceTargetSHA256") : s.t("notObserved")},
      {s.t("reportVerifiedBytes"), std::to_string(job.verifiedBytes)},
      {s.t("reportVerifyTime"), timing(job, "verify", s)},
      {s.t("verifyFinalResult"), s.outcome(job.verifyResult)},
  };
  // Label and value are both cleaned here, at the one place where rows become text, so the code
  // that adds rows need not do it.
  const auto lines = [](const std::vector<Row>& list) {
    std::vector<std::string> out;
    for (const Row& row : list) out.push_back(cleaned(row.first) + ": " + cleaned(row.second));
    return joined(out, "\n");
  };
  return lines(rows) + "\n\n" + s.t("verifyDetailTitle") + "\n" + lines(verification) + "\n" + s.t("verifyCopyOnlyNote");
}

// The mirror of decodeJob. Keys come out in the order they are set, because the JSON type keeps
// insertion order, and absent optionals are left out, not written as null.
Json encodeJob(const Job& job) {
  Json out = Json::object();
  out["operationId"] = job.operationId;
  out["dcpNames"] = job.dcpNames;
  out["target"] = job.target;
  out["capacity"] = job.capacity;
  out["filesystem"] = job.filesystem;
  out["result"] = job.result;
  out["formatResult"] = job.formatResult;
  out["copyResult"] = job.copyResult;
  out["verifyResult"] = job.verifyResult;
  out["copiedBytes"] = job.copiedBytes;
  out["verifiedBytes"] = job.verifiedBytes;
  if (job.verifyDetails) {
    Json details = Json::object();
    details["method"] = job.verifyDetails->method;
    details["hashComparison"] = job.verifyDetails->hashComparison;
    details["verifiedBytes"] = job.verifyDetails->verifiedBytes;
    if (job.verifyDetails->verifiedFiles) details["verifiedFiles"] = *job.verifyDetails->verifiedFiles;
    if (job.verifyDetails->mismatches) details["mismatches"] = *job.verifyDetails->mismatches;
    out["verifyDetails"] = std::move(details);
  }
  if (job.appendDetails) {
    Json details = Json::object();
    for (const auto& [key, value] : *job.appendDetails) details[key] = value;
    out["appendDetails"] = std::move(details);
  }
  Json timings = Json::object();
  // A time that was not observed is written as null, so the stage's name survives being saved and
  // read again.
  for (const auto& [key, value] : job.timings) timings[key] = value ? Json(*value) : Json(nullptr);
  out["timings"] = std::move(timings);
  out["timingBasis"] = job.timingBasis;
  out["startedAt"] = job.startedAt;
  out["completedAt"] = job.completedAt;
  for (const auto& [key, field] : optionalTexts(job)) {
    if (*field) out[key] = **field;
  }
  return out;
}

// Makes every missing folder of `directory` with mode 0700.
void makeFolders(const std::filesystem::path& directory) {
  std::filesystem::path current;
  // Goes from the outermost folder inwards, because mkdir makes a single level and needs its
  // parent to exist.
  for (const std::filesystem::path& component : directory) {
    current /= component;
    // The process's umask can take bits away from the mode given to mkdir, so chmod sets it
    // afterwards. That happens only for a folder made here; one that already exists keeps its
    // mode.
    if (::mkdir(current.c_str(), 0700) == 0) {
      ::chmod(current.c_str(), 0700);
    } else if (errno != EEXIST) {
      throw PresentedResultError(PresentedResultErrorCode::writeFailed,
                                 "writeFailed: mkdir " + current.string() + ": " + errnoDescription(errno));
    }
  }
}

// Links are not followed, so a link whose target is gone still counts as a taken name.
bool nameTaken(int directoryFd, const std::string& name) {
  struct stat info {};
  return ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// The word used for the code in messages; the last return serves values outside the enum.
const char* name(PresentedResultErrorCode code) {
  switch (code) {
    case PresentedResultErrorCode::corruptDocument: return "corruptDocument";
    case PresentedResultErrorCode::decodingFailed: return "decodingFailed";
    case PresentedResultErrorCode::writeFailed: return "writeFailed";
  }
  return "unknown";
}

// The size is tested before parsing, so an oversized document costs no parsing work. The whole
// document is then decoded before the rules are applied, and the object is returned only after
// they have passed.
RoroMorvPresentedResult RoroMorvPresentedResult::fromData(std::string_view data) {
  if (data.size() > kMaxPresentedResultBytes) corrupt();
  Json document;
  try {
    document = Json::parse(data);
  } catch (const Json::exception& error) {
    undecodable(error.what());
  }
  if (!document.is_object()) undecodable("the document is not an object");
  RoroMorvPresentedResult presented;
  presented.schema_ = text(document, "schema");
  presented.batchId_ = text(document, "batchId");
  presented.operation_ = text(document, "operation");
  presented.result_ = text(document, "result");
  const Json& reports = member(document, "reports");
  if (!reports.is_array()) undecodable("\"reports\" is not an array");
  for (const Json& report : reports) presented.reports_.push_back(decodeJob(report));

  if (presented.schema_ != kMorvSchema && presented.schema_ != kAppendSchema) corrupt();
  if (!isUuidText(presented.batchId_)) corrupt();
  // The operation and the schema must agree, and an append carries exactly one report; a MORV may
  // carry up to four.
  const bool morv = presented.operation_ == "MORV" && presented.schema_ == kMorvSchema;
  const bool append = presented.operation_ == "APPEND" && presented.schema_ == kAppendSchema &&
                      presented.reports_.size() == 1;
  if (!morv && !append) corrupt();
  if (!oneOf(presented.result_, {"SUCCESS", "FAILED", "CANCELLED"})) corrupt();
  if (presented.reports_.empty() || presented.reports_.size() > 4) corrupt();
  // At most four reports get this far, so a plain search of the list is enough to refuse a
  // repeated operationId.
  std::vector<std::string> seen;
  for (const Job& job : presented.reports_) {
    if (!isUuidText(job.operationId) || std::find(seen.begin(), seen.end(), job.operationId) != seen.end()) corrupt();
    seen.push_back(job.operationId);
    checkJob(job, presented.operation_);
  }
  // A successful batch needs successful jobs throughout. The reverse is not demanded: a FAILED
  // batch may hold jobs that succeeded.
  if (presented.result_ == "SUCCESS") {
    for (const Job& job : presented.reports_) {
      if (job.result != "SUCCESS") corrupt();
    }
  }
  return presented;
}

// Gives compact JSON without line breaks, its keys in the order set here.
std::string RoroMorvPresentedResult::encode() const {
  Json out = Json::object();
  out["schema"] = schema_;
  out["batchId"] = batchId_;
  out["operation"] = operation_;
  out["result"] = result_;
  Json reports = Json::array();
  for (const Job& job : reports_) reports.push_back(encodeJob(job));
  out["reports"] = std::move(reports);
  return out.dump();
}

// Writes one block per job, parted by an empty line. A successful job is worded by the completion
// summary; a failed or cancelled one gets its names and target, then its stages with their marks
// and times.
std::string RoroMorvPresentedResult::popupText(const std::string& locale, const std::optional<std::string>& reportURL,
                                               const std::optional<std::map<std::string, std::string>>& reportURLs,
                                               const std::optional<std::string>& bundlePath) const {
  const AlphaStrings strings(locale, bundlePath);
  std::vector<std::string> texts;
  for (const Job& job : reports_) {
    if (job.result == "SUCCESS") {
      std::optional<std::string> url = reportURL;
      // When the map is given it decides alone: a job missing from it gets no report URL, even if
      // reportURL is set.
      if (reportURLs) {
        const auto found = reportURLs->find(job.operationId);
        url = found == reportURLs->end() ? std::nullopt : std::optional<std::string>(found->second);
      }
      const RoroMorvCompletionSummary summary{.localeSelection = locale,
                                              .dcpName = joined(job.dcpNames, "\n") + "\n" + job.target,
                                              .filesystem = job.filesystem,
                                              .capacity = decimalGigabytes(job.capacity),
                                              .formatTime = timing(job, "format", strings),
                                              .copyTime = timing(job, "copy", strings),
                                              .verifyTime = timing(job, "verify", strings),
                                              .totalTime = timing(job, "total", strings),
                                              .reportURL = url,
                                              .reportError = std::nullopt,
                                              .operation = operation_};
      texts.push_back(summary.popupText(bundlePath));
      continue;
    }
    std::string text = joined(job.dcpNames, "\n") + "\n" + job.target + " \u2022 " + job.filesystem + "\n\n";
    // An append has no format stage, so its block starts with the copy line.
    if (operation_ != "APPEND") {
      text += stageLine(strings.t("stageTimeFormat"), job.formatResult, timing(job, "format", strings)) + "\n";
    }
    text += stageLine(strings.t("stageTimeCopy"), job.copyResult, timing(job, "copy", strings)) + "\n";
    text += stageLine(strings.t("stageTimeVerify"), job.verifyResult, timing(job, "verify", strings)) + "\n\n";
    text += strings.t("stageTimeTotal") + "  " + timing(job, "total", strings);
    texts.push_back(text);
  }
  return joined(texts, "\n\n");
}

// Heads the text with the operation and parts the jobs by an empty line; the last line ends with a
// line break.
std::string RoroMorvPresentedResult::reportText(const std::string& locale,
                                                const std::optional<std::string>& bundlePath) const {
  const AlphaStrings strings(locale, bundlePath);
  std::vector<std::string> jobs;
  for (const Job& job : reports_) jobs.push_back(jobReport(job, operation_, strings));
  return strings.format("reportTitle", {operation_}) + "\n\n" + joined(jobs, "\n\n") + "\n";
}

// Returns the path of the text file; the document lies beside it under the same stem. Names and
// date come from the first report, so there must be one, and its startedAt must hold at least the
// ten characters of the date.
std::string RoroMorvPresentedResult::save(const std::string& directory, const std::string& locale,
                                          const std::optional<std::string>& bundlePath, bool namedByDrive) const {
  makeFolders(std::filesystem::absolute(directory));
  const std::string document = encode();
  const Job& first = reports_.front();
  // One drive's report among its batch's is told apart by its drive.
  const std::string drive =
      namedByDrive ? "_" + safeFilename(first.disk ? first.target + "_" + *first.disk : first.target) : std::string();
  const std::string stem = first.startedAt.substr(0, 10) + "_" + safeFilename(joined(first.dcpNames, "_")) + drive +
                           "_" + operation_ + "_Report";
  try {
    // The folder is held open, so the name tests and both publications work in the same directory
    // even if its path is renamed meanwhile.
    const UniqueFd folder = openDirectory(directory);
    std::string suffix;
    // A number is free only if neither file of the pair uses it, which keeps the two under one
    // stem. The first try has no number and the second ends in "_2"; after 100 taken names the
    // last one is kept, and publishing refuses to replace it.
    for (int n = 1; n <= 100; ++n) {
      suffix = n == 1 ? std::string() : "_" + std::to_string(n);
      if (!nameTaken(folder.get(), stem + suffix + ".txt") && !nameTaken(folder.get(), stem + suffix + ".morvereport")) {
        break;
      }
    }
    const std::string textName = stem + suffix + ".txt";
    // The text is made before the first file is published, so an exception while wording it leaves
    // neither file behind.
    const std::string report = reportText(locale, bundlePath);
    publishFileAt(folder.get(), stem + suffix + ".morvereport", asBytes(document), IfExists::refuse);
    publishFileAt(folder.get(), textName, asBytes(report), IfExists::refuse);
    return (std::filesystem::path(directory) / textName).string();
  } catch (const DurableFileError& error) {
    // Callers see failures of the file layer as the same error type and code that makeFolders
    // throws.
    throw PresentedResultError(PresentedResultErrorCode::writeFailed, std::string("writeFailed: ") + error.what());
  }
}

// Turns free text into a file name part: characters other than letters, marks, numbers, "-" and
// "_" become "_", and underscores at both ends go. "My Film (v2)" becomes "My_Film__v2_" and then
// "My_Film__v2".
std::string safeFilename(std::string_view text) {
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString replaced;
  for (int32_t i = 0; i < source.length();) {
    const UChar32 scalar = source.char32At(i);
    const std::int32_t mask = U_GET_GC_MASK(scalar);
    // Marks are kept along with letters, so an accent stored as a separate character stays with
    // its letter. Slashes, dots and spaces fall outside these classes.
    const bool keep = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 || scalar == '-' || scalar == '_';
    if (keep) replaced.append(scalar);
    else replaced.append(static_cast<UChar32>('_'));
    // A character above U+FFFF takes two UTF-16 units, so stepping by one would read its second
    // half as another character.
    i += U16_LENGTH(scalar);
  }
  std::string whole;
  replaced.toUTF8String(whole);
  // The cut comes before the trimming, so an underscore left at the end by the cut is removed too.
  // If nothing but underscores remains, or the text was empty, the name is "DCP".
  const std::string out = firstCharacters(whole, 64);
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "DCP";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace morve::app
