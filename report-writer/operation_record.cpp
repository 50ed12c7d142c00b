/*
 * Keeps one operation's record as JSON fields, rewrites it to a diagnostic file as the operation
 * advances, and at the end turns it into a localized text report. Stage, progress and cancel calls
 * feed two shared maps: events_ holds each first moment for measuring intervals, and fields_ holds
 * what the JSON shows. The first finish call closes the record: it settles the stage results,
 * saves the report and builds the summary, and later updates return without effect. A failed
 * diagnostic write is remembered instead of thrown, so the record carries on in memory. The report
 * draws its stage results and byte counts from fields_, so these must be settled before saveReport
 * runs.
 */
#include "report-writer/operation_record.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/mount_table.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "report-writer/report_strings.h"

namespace morve {

namespace {

constexpr std::string_view kSchema = "morve_single_media_diagnostic_v1";
// Bounds the search for a free report name: the plain name, then suffixes _2 up to _100.
constexpr int kReportNameAttempts = 100;

std::string lastComponent(const std::string& path) {
  const auto components = pathComponents(path);
  return components.empty() ? std::string() : components.back();
}

// Works on the text alone, without touching the disk, so links are not resolved. Trailing slashes
// go, but a lone "/" stays: "/a/./b/../c/" becomes "/a/c".
std::string standardized(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string operatingSystemText() {
  utsname names {};
  if (::uname(&names) != 0) return "Unknown";
  return std::string(names.sysname) + " " + names.release + " " + names.version;
}

// The block is constant: no argument or recorded state enters it, so each write of the diagnostic
// carries the same values.
Json preparationSnapshot() {
  return {{"schema", "morve_distribution_preparation_v1"},
          {"stage", "not_started"},
          {"safe_reason_code", "NONE"},
          {"service_owner_bundle_relative", "."},
          {"runtime_bundle_relative", "Contents/Helpers/MorveRuntime.app"},
          {"bootstrap", Json::object()}};
}

// The word "Unknown" is a marker that saveReport looks for and replaces with the localized text,
// so both places must keep the same spelling.
std::string versionFact(const std::string& value) { return value.empty() ? "Unknown" : value; }

// The scalars of valid UTF-8 text with their byte ranges.
template <typename Visit>
void forEachScalar(const std::string& text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone decides the length, which is why the text must be valid UTF-8
    // beforehand; safeFilename checks that first. For the bytes C3 A9 the length is 2, the lead
    // gives 3, and (3 << 6) | 0x29 yields U+00E9.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
    for (std::size_t index = 1; index < length && at + index < text.size(); ++index) {
      scalar = (scalar << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3f);
    }
    visit(scalar, text.substr(at, length));
    at += length;
  }
}

std::string fixedLocalTime(std::time_t when, const char* pattern) {
  std::tm parts {};
  ::localtime_r(&when, &parts);
  char buffer[64];
  // strftime returns 0 when the result does not fit, which gives an empty string here. The pattern
  // used for report names needs 17 characters with a four-digit year, well within the 64.
  const std::size_t written = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, written);
}

}  // namespace

// Takes both clocks together: the wall time is what gets printed, while the uptime is what stage
// durations are subtracted from, so a changed wall clock does not distort them.
RoroMorvOperationRecord::Moment RoroMorvOperationRecord::now() {
  return {std::time(nullptr), uptimeSeconds()};
}

// Collects the facts known at the start and writes them at once, so a diagnostic marked
// IN_PROGRESS can exist before the first stage arrives. A failure of that write does not stop
// construction, because persist keeps the error to itself.
RoroMorvOperationRecord::RoroMorvOperationRecord(Arguments arguments)
    : arguments_(std::move(arguments)), started_(now()) {
  sourceName_ = lastComponent(arguments_.sourcePath);
  const ReportStrings strings(arguments_.localeSelection, arguments_.resourceBundle);
  sourceDisplay_ = arguments_.sourceStick ? strings.format("reportExternalVolume", {*arguments_.sourceStick})
                                          : sourceDescription(arguments_.sourcePath, strings);
  const auto facts = bundleVersionFacts(strings.bundle());
  fields_ = {{"schema", kSchema},
             {"operation_id", arguments_.operation.lowercase()},
             {"app_version", versionFact(facts.shortVersion)},
             {"build", versionFact(facts.build)},
             {"macOS", operatingSystemText()},
             {"architecture", "x86_64"},
             {"source_name", sourceName_},
             {"source_bytes", arguments_.sourceBytes},
             {"target_identity",
              {{"model", arguments_.targetName},
               {"media_registry_id", arguments_.targetMediaRegistryID},
               {"usb_registry_id", arguments_.targetUSBRegistryID}}},
             {"target_bsd_locator", arguments_.targetLocator},
             {"target_capacity_bytes", arguments_.targetCapacity},
             {"current_filesystem", arguments_.currentFilesystem},
             {"requested_filesystem", arguments_.requestedFilesystem},
             {"operation_started_at", iso8601Utc(started_.wall)},
             {"final_result", "IN_PROGRESS"}};
  // Optional arguments leave their key out of the JSON when absent; the report then prints its
  // "not observed" text for them.
  if (arguments_.volumeLabel) fields_["volume_label"] = *arguments_.volumeLabel;
  if (arguments_.executionPolicy) fields_["execution_policy"] = *arguments_.executionPolicy;
  persist();
}

std::string RoroMorvOperationRecord::diagnosticPath() const {
  return arguments_.diagnosticDirectory + "/morv-" + arguments_.operation.lowercase() + ".json";
}

// The first moment for a key wins and repeats are ignored, so a stage reported twice keeps its
// original start. The same key goes into both maps: the uptime in events_ serves the arithmetic,
// the ISO text in fields_ serves the JSON.
void RoroMorvOperationRecord::set(const std::string& key, const Moment& moment) {
  if (events_.contains(key)) return;
  events_[key] = moment;
  fields_[key] = iso8601Utc(moment.wall);
}

void RoroMorvOperationRecord::complete(const std::string& key, const std::optional<std::string>& resultKey,
                                       const Moment& moment) {
  // Checked here as well as in set, because otherwise a repeated completion would write PASS over
  // whatever result the field holds by then.
  if (events_.contains(key)) return;
  set(key, moment);
  if (resultKey) fields_[*resultKey] = "PASS";
}

// Adds the planned byte count from the manifest when it can be read. A file that does not open,
// does not parse or lacks the number only leaves planned_payload_bytes out; the preparation time
// is recorded either way.
void RoroMorvOperationRecord::proposalPrepared(const std::string& manifestPath) {
  if (terminalWritten_) return;
  std::ifstream file(manifestPath, std::ios::binary);
  if (file) {
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto manifest = parseJsonStrict(text);
    const Json* included = manifest ? jsonMember(*manifest, "included") : nullptr;
    if (included != nullptr) {
      if (const auto planned = jsonUnsigned(*included, "total_payload_bytes", INT64_MAX)) {
        fields_["planned_payload_bytes"] = *planned;
      }
    }
  }
  set("proposal_prepared_at", now());
  persist();
}

// Turns a reported stage into its start time, and infers the end of the stage before it: the start
// of copying completes the format, and the start of verifying completes the copy, both with the
// same moment. The finished stage therefore ends exactly where the next begins, and its PASS rests
// on the next one having been reached.
void RoroMorvOperationRecord::stage(app::RoroMorvStage stage) {
  if (terminalWritten_) return;
  const Moment moment = now();
  switch (stage) {
    // These three add no event here; the outcome is recorded by finish. The record is still
    // written out below.
    case app::RoroMorvStage::idle:
    case app::RoroMorvStage::complete:
    case app::RoroMorvStage::failed: break;
    case app::RoroMorvStage::authorizing: set("authorization_started_at", moment); break;
    case app::RoroMorvStage::preparing: set("preparation_started_at", moment); break;
    case app::RoroMorvStage::confirming: set("destructive_confirmation_started_at", moment); break;
    case app::RoroMorvStage::capturing: set("target_admission_started_at", moment); break;
    case app::RoroMorvStage::formatting: set("format_started_at", moment); break;
    case app::RoroMorvStage::copying:
      complete("format_completed_at", "format_result", moment);
      set("copy_started_at", moment);
      break;
    case app::RoroMorvStage::verifying:
      complete("copy_completed_at", "copy_result", moment);
      set("verify_started_at", moment);
      break;
    case app::RoroMorvStage::hostReturning:
      // Returning to the host ends a read-back only if one had begun. After a cancel request the
      // same moment counts as an interruption, so no verify_completed_at appears and no verify
      // duration or throughput is derived. No result is passed along, because reaching this stage
      // does not tell whether the read-back passed; finish decides that.
      if (events_.contains("verify_started_at")) {
        if (!fields_.contains("cancel_requested_at")) {
          complete("verify_completed_at", std::nullopt, moment);
        } else {
          set("verify_interrupted_at", moment);
        }
      }
      set("host_return_stage_observed_at", moment);
      break;
    case app::RoroMorvStage::cancelling: set("worker_acknowledged_at", moment); break;
  }
  persist();
}

void RoroMorvOperationRecord::cancelRequested() {
  if (terminalWritten_) return;
  set("cancel_requested_at", now());
  persist();
}

// Keeps the latest byte count for copying or verifying, and ignores other stages. Writes to disk
// are spaced at least five seconds apart, except that a count equal to its total is written
// immediately.
void RoroMorvOperationRecord::progress(const app::RoroMorvProgress& progress) {
  if (terminalWritten_) return;
  const char* key = progress.stage == app::RoroMorvStage::copying     ? "copy_bytes"
                    : progress.stage == app::RoroMorvStage::verifying ? "verify_bytes"
                                                                 : nullptr;
  if (key == nullptr) return;
  const std::uint64_t previous = jsonUnsigned(fields_, key).value_or(0);
  // Counts never go backwards: after 800 bytes, a report of 500 is dropped together with its
  // total. An equal count passes, so its total can still be refreshed.
  if (progress.completedBytes < previous) return;
  fields_[key] = progress.completedBytes;
  fields_[std::string(key) + "_total_observed"] = progress.totalBytes;
  const double uptime = uptimeSeconds();
  if (uptime - lastProgressWrite_ >= 5 || progress.completedBytes == progress.totalBytes) {
    lastProgressWrite_ = uptime;
    persist();
  }
}

// Writes the whole record each time, never a part, so one successful write makes up for earlier
// failed ones. Exceptions derived from std::exception end here, and the outcome is left in
// lastWriteSucceeded_ and lastWriteFailure_.
void RoroMorvOperationRecord::persist() {
  lastWriteSucceeded_ = false;
  lastWriteFailure_.clear();
  try {
    ensureDirectory(arguments_.diagnosticDirectory);
    fields_["distribution_preparation"] = preparationSnapshot();
    // The replace handler substitutes invalid UTF-8, such as a source folder name in another
    // encoding, where the default handler would throw and lose the write.
    const std::string text = fields_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const UniqueFd folder = openDirectory(arguments_.diagnosticDirectory);
    const std::string name = "morv-" + arguments_.operation.lowercase() + ".json";
    // The flag is set only after the creation succeeds. If the name is already taken, later writes
    // try to create it again and fail again, so the earlier file is not replaced; only a file this
    // record created is published over.
    if (!diagnosticCreated_) {
      // Never over an earlier run's file: the first write creates the name.
      createFileOnceAt(folder.get(), name, asBytes(text));
      diagnosticCreated_ = true;
    } else {
      PublishOptions options;
      options.temporaryPrefix = ".morv-" + arguments_.operation.lowercase() + "-";
      options.temporaryCase = TemporaryCase::upper;
      publishFileAt(folder.get(), name, asBytes(text), IfExists::replace, options);
    }
    lastWriteSucceeded_ = true;
  } catch (const std::exception& error) {
    // The record goes on in memory; the next successful write carries it
    // all. Why this one failed (its step, file and errno) is kept.
    lastWriteFailure_ = error.what();
  }
}

// Rounds to whole seconds and prints hours without an upper limit: 3725.4 becomes 3725, then
// 01:02:05. Negative, infinite and NaN input all print 00:00:00, since converting such
// floating-point values to an integer could be undefined.
std::string RoroMorvOperationRecord::elapsed(double seconds) {
  const double rounded = std::round(seconds);
  const long long total = rounded > 0 && std::isfinite(rounded) ? static_cast<long long>(rounded) : 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
  return buffer;
}

// Needs both events, in order; otherwise the localized "not observed" text is returned, so a stage
// that never completed is not shown as taking zero time.
std::string RoroMorvOperationRecord::duration(const std::string& start, const std::string& end) const {
  const auto first = events_.find(start);
  const auto last = events_.find(end);
  if (first != events_.end() && last != events_.end() && last->second.uptime >= first->second.uptime) {
    return elapsed(last->second.uptime - first->second.uptime);
  }
  return ReportStrings(arguments_.localeSelection, arguments_.resourceBundle).t("notObserved");
}

// Closes the record in a fixed order: times, stage results, throughput, a first write, then the
// report and a second write. errorClass and verified matter only for a failed result; a second
// call returns the first summary and ignores its arguments.
std::optional<app::RoroMorvCompletionSummary> RoroMorvOperationRecord::finish(Result result,
                                                                         const std::optional<std::string>& errorClass,
                                                                         bool verified) {
  if (terminalWritten_) return terminalSummary_;
  terminalWritten_ = true;
  const Moment end = now();
  fields_["operation_completed_at"] = iso8601Utc(end.wall);
  const double total = std::max(0.0, end.uptime - started_.uptime);
  fields_["total_seconds"] = total;
  // Only a stage with both its start and its completion gets a seconds field; a stage cut short
  // has none, rather than a misleading partial time.
  for (const std::string stage : {"format", "copy", "verify"}) {
    const auto first = events_.find(stage + "_started_at");
    const auto last = events_.find(stage + "_completed_at");
    if (first != events_.end() && last != events_.end() && last->second.uptime >= first->second.uptime) {
      fields_[stage + "_seconds"] = last->second.uptime - first->second.uptime;
    }
  }
  // The rest of the target's time: before its format began (the writer
  // asked for and started), and its return to the host until the end.
  if (const auto format = events_.find("format_started_at"); format != events_.end()) {
    fields_["start_seconds"] = std::max(0.0, format->second.uptime - started_.uptime);
  }
  if (const auto returning = events_.find("host_return_stage_observed_at"); returning != events_.end()) {
    fields_["host_return_seconds"] = std::max(0.0, end.uptime - returning->second.uptime);
  }
  switch (result) {
    case Result::success:
      fields_["final_result"] = "SUCCESS";
      // Only what was seen: a stage counts as passed when its completion was
      // recorded, and bytes count as copied or verified only when progress
      // reported them, never because they were planned.
      if (events_.contains("verify_completed_at")) fields_["verify_result"] = "PASS";
      // These closing times go into fields_ alone, not events_, so they appear in the JSON but
      // cannot be used for a duration.
      if (fields_.contains("host_return_stage_observed_at")) fields_["host_return_completed_at"] = iso8601Utc(end.wall);
      break;
    case Result::failed:
      fields_["final_result"] = "FAILED";
      fields_["safe_error_class"] = errorClass.value_or("operation_failed");
      fields_["safe_error_summary"] = errorClass == kSourceChangedClass ? "The source changed while it was read"
                                                                        : "Canonical MORV success was not reached";
      // Each stage's result is what it did: a read-back that passed passed,
      // whatever failed after it; the stage under way failed with the run.
      if (verified && events_.contains("verify_started_at")) fields_["verify_result"] = "PASS";
      // Marks only the first begun stage that has no result, then stops. If the run fails while
      // copying, format_result is already PASS, so copy_result becomes FAIL and verify, never
      // begun, gets no result.
      for (const std::string stage : {"format", "copy", "verify"}) {
        if (events_.contains(stage + "_started_at") && !fields_.contains(stage + "_result") &&
            !(stage == "verify" && verified)) {
          fields_[stage + "_result"] = "FAIL";
          break;
        }
      }
      break;
    case Result::cancelled:
      // No stage is marked FAIL here. The missing result is what lets cutShort recognize the
      // interrupted stage and the report call it cancelled.
      fields_["final_result"] = "CANCELLED";
      if (fields_.contains("worker_acknowledged_at")) fields_["host_return_completed_at"] = iso8601Utc(end.wall);
      break;
  }
  for (const std::string stage : {"copy", "verify"}) {
    const auto bytes = jsonUnsigned(fields_, (stage + "_bytes").c_str());
    const auto first = events_.find(stage + "_started_at");
    const auto last = events_.find(stage + "_completed_at");
    // Strictly greater, unlike the duration checks above, because the difference is the divisor.
    // With 1000000 bytes over 4 seconds the field becomes 250000.
    if (bytes && first != events_.end() && last != events_.end() && last->second.uptime > first->second.uptime) {
      fields_[stage + "_throughput_bytes_per_second"] =
          static_cast<double>(*bytes) / (last->second.uptime - first->second.uptime);
    }
  }
  // The outcome is written before the report is attempted, so the diagnostic can already show the
  // final result if saving the report is interrupted.
  persist();

  app::RoroMorvCompletionSummary summary;
  summary.localeSelection = arguments_.localeSelection;
  summary.dcpName = sourceName_;
  summary.filesystem = arguments_.requestedFilesystem;
  char capacity[64];
  // Decimal gigabytes: 64000000000 bytes prints as "64.00 GB". The report shows this beside the
  // exact byte count.
  std::snprintf(capacity, sizeof capacity, "%.2f GB", static_cast<double>(arguments_.targetCapacity) / 1e9);
  summary.capacity = capacity;
  summary.formatTime = duration("format_started_at", "format_completed_at");
  summary.copyTime = duration("copy_started_at", "copy_completed_at");
  summary.verifyTime = duration("verify_started_at", "verify_completed_at");
  // The report's total is its end less its start, as both are printed; a
  // wall clock set back meanwhile leaves the steady count.
  summary.totalTime = end.wall >= started_.wall ? elapsed(std::difftime(end.wall, started_.wall)) : elapsed(total);
  // Must come after the switch above, since the choice depends on safe_error_class and
  // verify_result.
  fields_["drive_holds"] = driveHoldsKey(result);
  // A report that cannot be saved does not change the operation's result: the summary then carries
  // a localized error in place of a path, and the second write records the failure.
  try {
    summary.reportURL = saveReport(result, started_.wall, end.wall, summary);
    fields_["report_saved"] = true;
  } catch (const std::exception&) {
    fields_["report_saved"] = false;
    fields_["report_error_class"] = "destination_unavailable";
    summary.reportError = ReportStrings(arguments_.localeSelection, arguments_.resourceBundle).t("reportFailed");
  }
  persist();
  terminalSummary_ = summary;
  return summary;
}

// Picks the text key for what the target holds, and the order of the tests matters. A changed
// source outranks even a passed read-back, and the stage checks run from the latest to the
// earliest, so a run that failed after copy_started_at but before copy_completed_at yields
// "reportHoldsUnfinished".
std::string RoroMorvOperationRecord::driveHoldsKey(Result result) const {
  // Only a success was read back whole: a read-back that ended otherwise
  // proved nothing, however far it came.
  if (result == Result::success) return "reportHoldsVerified";
  // Whatever was copied, it is not the DCP as it is now.
  if (jsonTextIs(fields_, "safe_error_class", kSourceChangedClass)) return "error_SOURCE_CHANGED";
  // A read-back that passed proved the copy, whatever failed after it.
  if (jsonTextIs(fields_, "verify_result", "PASS")) return "reportHoldsVerified";
  if (events_.contains("copy_completed_at")) return "reportHoldsUnverified";
  if (events_.contains("copy_started_at")) return "reportHoldsUnfinished";
  if (events_.contains("format_started_at")) return "reportHoldsErased";
  return "reportHoldsMaybeErased";
}

// Whether the stage of `resultKey` ("copy_result") had begun and was under
// way at the end: no result of its own, and the next stage not begun.
bool RoroMorvOperationRecord::cutShort(const std::string& resultKey) const {
  static constexpr std::array<std::string_view, 3> kStages{"format", "copy", "verify"};
  for (std::size_t n = 0; n < kStages.size(); ++n) {
    const std::string stage(kStages[n]);
    if (resultKey != stage + "_result") continue;
    // Verify is the last stage and has no successor, so for it the index test makes this false and
    // only its own start and result count.
    const bool nextBegun = n + 1 < kStages.size() && events_.contains(std::string(kStages[n + 1]) + "_started_at");
    return events_.contains(stage + "_started_at") && !fields_.contains(resultKey) && !nextBegun;
  }
  return false;
}

// Builds the report from settled fields and returns the path of the new file. Failures are thrown
// for finish to handle, whether in making the folder, opening it or creating the file.
std::string RoroMorvOperationRecord::saveReport(Result result, std::time_t start, std::time_t end,
                                                const app::RoroMorvCompletionSummary& summary) const {
  const ReportStrings strings(arguments_.localeSelection, arguments_.resourceBundle);
  ensureDirectory(arguments_.reportDirectory);
  // The name uses the local start time, so two runs of the same source started in the same second
  // share a base and are told apart by the numbered suffix below.
  const std::string base = fixedLocalTime(start, "%Y-%m-%d_%H%M%S") + "_" + safeFilename(sourceName_);
  const auto stageResult = [&](const char* key) {
    if (jsonTextIs(fields_, key, "PASS")) return strings.t("reportStagePass");
    if (jsonTextIs(fields_, key, "FAIL")) return strings.t("reportStageFailed");
    // A stage without a result is called cancelled only if it was under way when the run was
    // cancelled; a stage that never began reads as not observed.
    return result == Result::cancelled && cutShort(key) ? strings.t("reportCancelledResult") : strings.t("notObserved");
  };
  const auto bytes = [&](const char* key) {
    const auto value = jsonUnsigned(fields_, key);
    // An absent count is kept apart from zero: a recorded 0 prints "0", while a count never
    // reported prints the "not observed" text.
    return value ? std::to_string(*value) : strings.t("notObserved");
  };
  const auto seconds = [&](const char* key) {
    const auto found = fields_.find(key);
    return found != fields_.end() && found->is_number() ? elapsed(found->get<double>()) : strings.t("notObserved");
  };
  const auto version = [&](const char* key) {
    const std::optional<std::string> value = jsonText(fields_, key);
    return value && *value != "Unknown" ? *value : strings.t("unknown");
  };
  const auto known = [&](const std::optional<std::string>& value) { return value ? *value : strings.t("notObserved"); };
  // How the targets ran, in the report's language.
  const auto executionWords = [&](const std::optional<std::string>& value) {
    if (value == "Parallel") return strings.t("executionParallel");
    if (value == "Serial") return strings.t("executionSerial");
    return known(value);
  };
  // The order here is the order of lines in the report. The first of each pair is a string key,
  // translated only when the line is written.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"reportResult", strings.t(result == Result::success     ? "reportSuccess"
                                 : result == Result::cancelled ? "reportCancelledResult"
                                                               : "reportFailedResult")},
      {"reportDriveHolds", strings.t(driveHoldsKey(result))},
      {"reportStart", local(start)},
      {"reportEnd", local(end)},
      {"reportTotalTime", summary.totalTime},
      {"reportDCPName", sourceName_},
      {"reportSource", sourceDisplay_},
      {"reportMedia", arguments_.targetName},
      {"reportCapacity", strings.format("reportBytes", {arguments_.targetCapacity, summary.capacity})},
      {"reportDisk", arguments_.targetLocator},
      {"reportFilesystem", arguments_.requestedFilesystem},
      {"reportVolumeLabel", known(arguments_.volumeLabel)},
      {"reportExecutionPolicy", executionWords(arguments_.executionPolicy)},
      {"reportFormatResult", stageResult("format_result")},
      {"reportFormatTime", summary.formatTime},
      {"reportCopyResult", stageResult("copy_result")},
      {"reportCopyTime", summary.copyTime},
      {"reportCopiedBytes", bytes("copy_bytes")},
      {"reportVerifyResult", stageResult("verify_result")},
      {"reportVerifyTime", summary.verifyTime},
      {"reportVerifiedBytes", bytes("verify_bytes")},
      {"reportStartTime", seconds("start_seconds")},
      {"reportHostReturnTime", seconds("host_return_seconds")},
      {"reportVersion", version("app_version")},
      {"reportBuild", version("build")},
      {"reportNote", strings.t("reportTimingNote")},
  };
  std::string text = strings.format("reportTitle", {std::string("MORV")}) + "\n\n";
  // Labels and values both pass through tsv, so a tab or line break inside a name cannot add a
  // column or a row.
  for (const auto& [key, value] : rows) text += tsv(strings.t(key)) + "\t" + tsv(value) + "\n";

  const UniqueFd folder = openDirectory(arguments_.reportDirectory);
  // With base X the names tried are X_MORV_Report.txt, X_2_MORV_Report.txt and so on up to
  // X_100_MORV_Report.txt. Creation itself tests whether a name is free, so no separate check can
  // go stale in between.
  for (int attempt = 0; attempt < kReportNameAttempts; ++attempt) {
    const std::string name =
        base + (attempt == 0 ? std::string() : "_" + std::to_string(attempt + 1)) + "_MORV_Report.txt";
    try {
      // Created whole or not at all, and never over an existing name.
      createFileOnceAt(folder.get(), name, asBytes(text));
      return arguments_.reportDirectory + "/" + name;
    } catch (const DurableFileError& error) {
      // Only a taken name moves on to the next one; other errors would not be cured by a new name
      // and go to the caller.
      if (error.code() != DurableFileErrorCode::alreadyExists) throw;
    }
  }
  throw DurableFileError(DurableFileErrorCode::alreadyExists);
}

// Keeps letters, marks, numbers, "-" and "_", and turns everything else, dots and slashes
// included, into "_". "__Film (1)__" becomes "__Film__1___" and, after trimming, "Film__1".
std::string RoroMorvOperationRecord::safeFilename(const std::string& name) {
  std::string replaced;
  if (isValidUtf8(name)) {
    forEachScalar(name, [&](char32_t scalar, std::string_view bytes) {
      replaced += isLetterMarkOrNumber(scalar) || scalar == U'-' || scalar == U'_' ? std::string(bytes) : "_";
    });
  } else {
    // Without valid UTF-8 there are no scalars to classify, so each byte is judged by itself and
    // one unreadable character may give several underscores.
    for (const char c : name) replaced += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  }
  // Cutting by grapheme clusters keeps a base letter and its combining marks together. It comes
  // before the trim, so an underscore left at the cut is removed too. A name of nothing but
  // underscores, or an empty one, becomes "DCP".
  std::string cut = firstGraphemeClusters(replaced, 64);
  const auto first = cut.find_first_not_of('_');
  if (first == std::string::npos) return "DCP";
  cut = cut.substr(first, cut.find_last_not_of('_') - first + 1);
  return cut;
}

// Makes a value fit one tab-separated cell: control characters become spaces, and the ends are
// trimmed. Bytes of multi-byte UTF-8 characters are 128 or above, so the replacement leaves them
// whole.
std::string RoroMorvOperationRecord::tsv(const std::string& value) {
  std::string cleaned = value;
  for (auto& c : cleaned) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 31 || byte == 127) c = ' ';
  }
  try {
    cleaned = trimBlanks(cleaned);
  } catch (const std::exception&) {
    // Not UTF-8: only ASCII blanks can be trimmed safely.
    const auto first = cleaned.find_first_not_of(' ');
    cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
  }
  // Spreadsheets read a cell starting with one of these as a formula, so an apostrophe marks it as
  // text: "-5" becomes "'-5". The test follows the trim, because " =A1" shows its "=" only once
  // the blank is gone.
  if (!cleaned.empty() && std::string_view("=+-@").find(cleaned.front()) != std::string_view::npos) {
    cleaned.insert(0, "'");
  }
  return cleaned;
}

std::string RoroMorvOperationRecord::local(std::time_t when) { return localTimestamp(when); }

// Names the volume a source lies on, or falls back to the local storage text. "/Volumes/CARD/Film"
// gives CARD without consulting the mount table.
std::string RoroMorvOperationRecord::sourceDescription(const std::string& sourcePath, const ReportStrings& strings) {
  const std::string path = standardized(sourcePath);
  const auto components = pathComponents(path);
  if (components.size() >= 2 && components[0] == "Volumes") {
    return strings.format("reportExternalVolume", {components[1]});
  }
  for (const std::string& root : volumeRoots()) {
    // The slash in the test keeps out both the root itself and siblings that merely share its
    // beginning. Since standardized has removed trailing slashes, a match has at least one
    // component after the root, which the front() call below relies on.
    if (!path.starts_with(root + "/")) continue;
    // The volume is the mount below the root that holds the folder (udisks
    // mounts "<root>/<user>/<label>"); without one, the first component.
    std::string volume = pathComponents(path.substr(root.size())).front();
    std::ifstream table{std::string(kMountTablePath)};
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    std::size_t longest = 0;
    // The longest mount point holding the path wins, so a mount nested in another is preferred.
    // For root "/media" and path "/media/user/CARD/Film", a mount at "/media/user/CARD" changes
    // the volume from "user" to "CARD". An unreadable table leaves the first component.
    for (const auto& mount : parseMountTable(text).value_or(std::vector<MountTableEntry>{})) {
      const std::string& point = mount.mountPoint;
      if (point.starts_with(root + "/") && (path == point || path.starts_with(point + "/")) &&
          point.size() > longest) {
        longest = point.size();
        volume = lastComponent(point);
      }
    }
    return strings.format("reportExternalVolume", {volume});
  }
  return strings.t("reportLocalStorage");
}

// Creates each missing folder from the top down. Folders that already exist are accepted with
// their permissions untouched; only new ones are set to 0700.
void RoroMorvOperationRecord::ensureDirectory(const std::string& path) {
  // A relative path is built from the current directory: "a/b" is made as "./a", then "./a/b".
  std::string built = path.starts_with("/") ? "" : ".";
  for (const auto& component : pathComponents(path)) {
    built += "/" + component;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // Exactly 0700 whatever the umask.
      if (::chmod(built.c_str(), 0700) != 0) {
        throw DurableFileError(DurableFileErrorCode::ioFailure, "chmod " + built + ": " + errnoDescription(errno));
      }
      continue;
    }
    // The step, the folder and the errno, as the durable writes name theirs.
    struct stat facts {};
    // stat follows links, so a link to a folder is accepted. If stat fails, its errno replaces
    // EEXIST and is the one reported; if it finds something other than a folder, EEXIST remains
    // and is reported as ENOTDIR.
    if (errno != EEXIST || ::stat(built.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
      const int error = errno == EEXIST ? ENOTDIR : errno;
      throw DurableFileError(error == ENOTDIR ? DurableFileErrorCode::notDirectory : DurableFileErrorCode::ioFailure,
                             "mkdir " + built + ": " + errnoDescription(error));
    }
  }
}

}  // namespace morve
