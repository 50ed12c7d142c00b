/*
 * Turns the moments at which stages began into durations, and carries those durations to and from
 * JSON. Clock collects the moments and until makes a Times of them; toJson and fromJson share the
 * key table, so both ends agree on the names.
 */
#include "core/protocol/morv_stage_times.h"

#include <algorithm>
#include <cmath>

namespace morve::MorvStageTimes {

namespace {

struct Named {
  std::string_view key;
  std::string_view words;
};

// Indexed by the Stage value, so the rows must stay in the enumeration's order. A row too few
// would still compile and leave the last stage with empty texts.
constexpr std::array<Named, kStageCount> kNames = {{
    {"preparing", "preparing the drive and waiting its turn"},
    {"starting", "starting the writer"},
    {"formatting", "starting the writing machine and formatting"},
    {"copying", "copying"},
    {"readingBack", "starting the verifying machine and reading back"},
    {"givingBack", "giving the drive back"},
}};

}  // namespace

std::string_view key(Stage stage) { return kNames[static_cast<std::size_t>(stage)].key; }
std::string_view words(Stage stage) { return kNames[static_cast<std::size_t>(stage)].words; }

double Times::total() const {
  double sum = 0;
  for (const std::optional<double>& each : seconds) sum += each.value_or(0);
  return sum;
}

Json Times::toJson() const {
  Json out = Json::object();
  for (const Stage stage : kStages) {
    const std::optional<double> value = of(stage);
    out[std::string(key(stage))] = value ? Json(*value) : Json(nullptr);
  }
  return out;
}

std::optional<Times> Times::fromJson(const Json& value) {
  // The equal count together with finding each key below rules out unknown keys.
  if (!value.is_object() || value.size() != kStageCount) return std::nullopt;
  Times times;
  for (const Stage stage : kStages) {
    const auto found = value.find(std::string(key(stage)));
    if (found == value.end()) return std::nullopt;
    if (found->is_null()) continue;
    if (!found->is_number()) return std::nullopt;
    const double seconds = found->get<double>();
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    times.seconds[static_cast<std::size_t>(stage)] = seconds;
  }
  return times;
}

void Clock::began(Stage stage, double at) {
  std::optional<double>& slot = began_[static_cast<std::size_t>(stage)];
  if (!slot) slot = at;
}

Times Clock::until(double endedAt) const {
  Times times;
  for (std::size_t n = 0; n < kStageCount; ++n) {
    if (!began_[n]) continue;
    double end = endedAt;
    // Stages that were not seen are skipped: with preparing at 10, copying at 25 and an end at 40,
    // both last 15.
    for (std::size_t next = n + 1; next < kStageCount; ++next) {
      if (began_[next]) {
        end = *began_[next];
        break;
      }
    }
    // A next moment earlier than this one gives 0, never a negative time, which fromJson would
    // refuse.
    times.seconds[n] = std::max(0.0, end - *began_[n]);
  }
  return times;
}

}  // namespace morve::MorvStageTimes
