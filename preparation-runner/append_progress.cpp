#include "preparation-runner/append_progress.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/clock.h"

namespace morve::runner {

namespace {

using Json = nlohmann::json;

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find(' '), text.size());
    result.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return result;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The phases as the application names them; the copy and the check count
// bytes the application draws as its progress.
std::string shownPhase(std::string_view id) {
  if (id == "INSPECTOR") return "Append Existing Metadata";
  if (id == "WRITER") return "Copying";
  if (id == "VERIFIER") return "Verifying";
  if (id == "COMMIT") return "Append Commit";
  if (id == "FINAL_READ") return "Append Final Read";
  return "Finalization";
}

std::string stageResult(const std::map<std::string, std::string>& verdicts, const std::string& id) {
  const auto found = verdicts.find(id);
  if (found == verdicts.end()) return "UNKNOWN";
  if (found->second == "ACCEPTED") return "PASS";
  if (found->second == "REFUSED") return "FAIL";
  return "UNKNOWN";
}

std::string elapsed(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds)));
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600 % 1000000),
                static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
  return text;
}

}  // namespace

void AppendProgress::line(std::string_view text) { line(text, uptimeSeconds()); }

void AppendProgress::line(std::string_view text, double seconds) {
  const std::vector<std::string_view> parts = words(text);
  if (parts.empty()) return;
  const std::string_view kind = parts[0];
  if (kind == "APPEND_PHASE" && parts.size() == 4 && parts[3] == "STARTED") {
    phase_ = shownPhase(parts[2]);
    completed_.reset();
    total_.reset();
    phaseStarted_[std::string(parts[2])] = seconds;
  } else if (kind == "APPEND_PHASE" && parts.size() == 4 && parts[3] == "RETIRED") {
    const auto started = phaseStarted_.find(std::string(parts[2]));
    if (started != phaseStarted_.end()) phaseSeconds_[started->first] = seconds - started->second;
  } else if (kind == "APPEND_PHASE" && parts.size() == 5 && parts[4] == "BYTES") {
    const std::size_t slash = parts[3].find('/');
    const auto done = number(parts[3].substr(0, slash));
    const auto all = slash == std::string_view::npos ? std::nullopt : number(parts[3].substr(slash + 1));
    if (done && all && *all != 0 && *done <= *all && shownPhase(parts[2]) == phase_) completed_ = done, total_ = all;
  } else if (kind == "APPEND_PHASE_VERDICT" && parts.size() == 4) {
    verdicts_[std::string(parts[2])] = std::string(parts[3]);
  } else if (kind == "APPEND_REPORT") {
    for (std::size_t index = 1; index < parts.size(); ++index) {
      const std::size_t equals = parts[index].find('=');
      if (equals != std::string_view::npos) {
        report_[std::string(parts[index].substr(0, equals))] = std::string(parts[index].substr(equals + 1));
      }
    }
  } else if (kind == "APPEND_PASS") {
    passed_ = true;
  } else if (kind == "APPEND_FAILED") {
    passed_ = false;
    const std::size_t at = text.find(" reason=");
    reason_ = at == std::string_view::npos ? std::string() : std::string(text.substr(at + 8));
  }
}

Json AppendProgress::live() const {
  Json live{{"phase", phase_}};
  if (completed_ && total_) {
    live["completedBytes"] = *completed_;
    live["totalBytes"] = *total_;
  }
  return live;
}

std::optional<Json> AppendProgress::result(const AppendReportPlan& plan, const std::string& completedAt) const {
  if (!passed_) return std::nullopt;
  const auto value = [this](const char* key) {
    const auto found = report_.find(key);
    return found == report_.end() ? std::string() : found->second;
  };
  // Stopped before its commit, the drive is as it was.
  const bool cancelled = !*passed_ && cancelRequested_ && value("result") == "FAILED_PRE_COMMIT";
  const std::string outcome = *passed_ ? "SUCCESS" : cancelled ? "CANCELLED" : "FAILED";
  const std::uint64_t bytes = number(value("bytes")).value_or(0);
  const std::string verified = stageResult(verdicts_, "VERIFIER");
  char* end = nullptr;
  const std::string secondsText = value("seconds");
  const double seconds = std::strtod(secondsText.c_str(), &end);
  Json timings{{"total", end != secondsText.c_str() ? Json(elapsed(seconds)) : Json()}};
  for (const auto& [id, key] : {std::pair{"WRITER", "copy"}, std::pair{"VERIFIER", "verify"},
                                std::pair{"COMMIT", "commit"}, std::pair{"FINAL_READ", "finalRead"}}) {
    const auto measured = phaseSeconds_.find(id);
    timings[key] = measured == phaseSeconds_.end() ? Json() : Json(elapsed(measured->second));
  }
  const Json job{{"operationId", plan.operationId},
                 {"dcpNames", {plan.dcpName}},
                 {"target", plan.target},
                 {"capacity", plan.capacity},
                 {"filesystem", plan.filesystem},
                 {"result", outcome},
                 {"formatResult", "NOT_PERFORMED"},
                 {"copyResult", stageResult(verdicts_, "WRITER")},
                 {"verifyResult", verified},
                 {"copiedBytes", bytes},
                 {"verifiedBytes", verified == "PASS" ? bytes : 0},
                 {"appendDetails",
                  {{"existingMetadataInventory", stageResult(verdicts_, "INSPECTOR")},
                   {"commit", value("commit") == "COMMIT_DURABLE" ? "Durable" : value("commit")},
                   {"finalRead", stageResult(verdicts_, "FINAL_READ")},
                   {"hostReturn", value("host_return").starts_with("PASS") ? "Complete" : value("host_return")}}},
                 {"timings", timings},
                 {"timingBasis", "marnock-append"},
                 {"startedAt", plan.startedAt},
                 {"completedAt", completedAt}};
  const Json report{{"schema", "morve_presented_append_result_v1"},
                    {"batchId", plan.batchId},
                    {"operation", "APPEND"},
                    {"result", outcome},
                    {"reports", Json::array({job})}};
  Json result{{"result", *passed_ ? "COMPLETE" : cancelled ? "CANCELLED" : "FAILED"},
              {"resourceRecoveryComplete", true},
              {"recoveryPending", false},
              {"morvReport", report}};
  if (!*passed_) result["diagnostic"] = reason_.empty() ? value("result") : reason_;
  return result;
}

}  // namespace morve::runner
