#include "app/model/result_notices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/model/runner_json.h"

namespace morve::app {
namespace {

constexpr double kYearSeconds = 31536000;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  return text;
}

std::string clockText(long long seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  return text;
}

}  // namespace

void CanonicalMultipleResultPresentation::synchronize(const std::vector<CanonicalMultipleResultNotice>& queue,
                                                      bool allTargetsClosed, bool blocked) {
  if (dismissalID_) return;
  const auto summary = std::find_if(queue.begin(), queue.end(), [](const auto& notice) { return notice.summary; });
  if (summary != queue.end()) {
    current_ = *summary;
    return;
  }
  if (blocked) return;
  if (allTargetsClosed) {
    if (current_) dismiss(current_->id());
    return;
  }
  if (!current_ && !queue.empty()) current_ = queue.front();
}

bool CanonicalMultipleResultPresentation::dismiss(const std::string& id) {
  if (!current_ || current_->id() != id) return false;
  dismissalID_ = id;
  current_.reset();
  return true;
}

std::optional<std::string> CanonicalMultipleResultPresentation::didDismiss() {
  auto id = std::move(dismissalID_);
  dismissalID_.reset();
  return id;
}

const std::vector<std::string>& CanonicalCompletionTimings::stages() {
  static const std::vector<std::string> names = {"format", "copy", "verify", "total"};
  return names;
}

CanonicalCompletionTimings CanonicalCompletionTimings::diagnostic(const nlohmann::json& record,
                                                                  const std::string& operation,
                                                                  const std::string& outcome) {
  CanonicalCompletionTimings timings;
  const auto recordOperation = RunnerJson::text(record, "operation_id");
  if (RunnerJson::text(record, "schema") != "morve_single_media_diagnostic_v1" || !recordOperation ||
      lower(*recordOperation) != lower(operation) || RunnerJson::text(record, "final_result") != outcome) {
    return timings;
  }
  for (const std::string& stage : stages()) {
    const nlohmann::json* value = RunnerJson::member(record, stage + "_seconds");
    if (value == nullptr || !value->is_number()) continue;
    const double seconds = value->get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kYearSeconds) continue;
    timings.measured[stage] = clockText(std::llround(seconds));
  }
  return timings;
}

}  // namespace morve::app
