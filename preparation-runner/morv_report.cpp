#include "preparation-runner/morv_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "platform/bytes.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/unique_fd.h"

namespace morve::runner {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxDiagnosticBytes = 1 << 20;
// A time the presented result cannot show (more than six digits of hours).
constexpr double kLongestSeconds = 999999.0 * 3600;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "HH:MM:SS" of a recorded number of seconds; null when none was recorded.
json clockOf(const json& record, const std::string& key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return nullptr;
  const double seconds = found->get<double>();
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLongestSeconds) return nullptr;
  const auto whole = static_cast<unsigned long long>(std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

// The same clock of Marnock's time of a stage.
json clockOf(const std::optional<MorvStageTimes::Times>& stages, MorvStageTimes::Stage stage) {
  const std::optional<double> seconds = stages ? stages->of(stage) : std::nullopt;
  return seconds ? clockOf(json{{"seconds", *seconds}}, "seconds") : json(nullptr);
}

std::string presentedEnd(const std::string& result) {
  if (result == "success") return "SUCCESS";
  if (result == "cancelled" || result == "skipped") return "CANCELLED";
  return "FAILED";
}

// A stage passed when the record holds its completion; it failed when it
// began in a target that failed and never completed; else it is unknown.
std::string stageResult(const json& record, const std::string& stage, const std::string& end) {
  if (jsonTextIs(record, stage + "_result", "PASS")) return "PASS";
  if (end == "FAILED" && record.contains(stage + "_started_at")) return "FAIL";
  return "UNKNOWN";
}

json jobOf(const PresentedBatch& batch, const PresentedTarget& target) {
  const std::string end = presentedEnd(target.result);
  const json record = target.diagnostic.value_or(json::object());
  const std::string started = jsonText(record, "operation_started_at").value_or("");
  const std::string completed = jsonText(record, "operation_completed_at").value_or("");
  json job{{"operationId", target.operationId},
          {"dcpNames", batch.dcpNames},
          {"target", target.model},
          {"capacity", target.capacity},
          {"filesystem", batch.filesystem},
          {"result", end},
          {"formatResult", stageResult(record, "format", end)},
          {"copyResult", stageResult(record, "copy", end)},
          // A read-back Marnock saw pass passed, whatever failed after it.
          {"verifyResult", target.verified ? std::string("PASS") : stageResult(record, "verify", end)},
          {"copiedBytes", target.copiedBytes},
          {"verifiedBytes", target.verifiedBytes},
          {"timings",
           {{"format", clockOf(record, "format_seconds")},
            {"copy", clockOf(record, "copy_seconds")},
            {"verify", clockOf(record, "verify_seconds")},
            {"total", clockOf(record, "total_seconds")},
            {"preparing", clockOf(target.stages, MorvStageTimes::Stage::preparing)},
            {"starting", clockOf(target.stages, MorvStageTimes::Stage::starting)},
            {"givingBack", clockOf(target.stages, MorvStageTimes::Stage::givingBack)}}},
          {"timingBasis", "report-writer-record"},
          {"startedAt", started.empty() ? batch.startedAt : started},
          {"completedAt", completed.empty() ? batch.completedAt : completed}};
  // What the report writer recorded of the drive and the product, under the
  // report's own names; a cause only for a target that did not succeed.
  for (const auto& [key, field] : {std::pair{"disk", "target_bsd_locator"}, std::pair{"volumeLabel", "volume_label"},
                                   std::pair{"executionPolicy", "execution_policy"}, std::pair{"version", "app_version"},
                                   std::pair{"build", "build"}}) {
    if (const std::optional<std::string> value = jsonText(record, field); value && !value->empty()) job[key] = *value;
  }
  if (end != "SUCCESS" && !target.cause.empty()) job["cause"] = target.cause;
  // A passed verify is the verifier's read-back of the target, its digests
  // compared with the source's.
  if (job["verifyResult"] == "PASS") {
    job["verifyDetails"] = {{"method", "TARGET_READBACK"},
                            {"hashComparison", "SOURCE_TARGET_SHA256"},
                            {"verifiedBytes", target.verifiedBytes}};
  }
  return job;
}

bool borneOut(const json& job) {
  if (job["result"] != "SUCCESS") return true;
  for (const char* stage : {"formatResult", "copyResult", "verifyResult"}) {
    if (job[stage] != "PASS") return false;
  }
  return job["copiedBytes"] == job["verifiedBytes"] && !job["timings"]["total"].is_null();
}

}  // namespace

std::optional<json> presentedMorvResult(const PresentedBatch& batch) {
  if (batch.targets.empty() || batch.targets.size() > 4) return std::nullopt;
  json reports = json::array();
  bool allSucceeded = true;
  bool anyFailed = false;
  for (const PresentedTarget& target : batch.targets) {
    json job = jobOf(batch, target);
    if (!borneOut(job)) return std::nullopt;
    allSucceeded = allSucceeded && job["result"] == "SUCCESS";
    anyFailed = anyFailed || job["result"] == "FAILED";
    reports.push_back(std::move(job));
  }
  return json{{"schema", "morve_presented_morv_result_v1"},
              {"batchId", batch.batchId},
              {"operation", "MORV"},
              {"result", allSucceeded ? "SUCCESS" : anyFailed ? "FAILED" : "CANCELLED"},
              {"reports", reports}};
}

std::optional<json> targetDiagnostic(const std::filesystem::path& operationFolder, std::size_t slot,
                                     const std::string& operationId) {
  try {
    const std::string name = "morv-" + lower(operationId) + ".json";
    const UniqueFd folder = openDirectory(operationFolder / ("job" + std::to_string(slot)) / "diagnostics");
    const json record = json::parse(toText(readSmallFileAt(folder.get(), name, kMaxDiagnosticBytes)), nullptr, false);
    if (!record.is_object() || jsonText(record, "operation_id").value_or("") != lower(operationId)) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace morve::runner
