/*
 * Takes a counting phase's progress from the runner's live state and carries it through JSON and
 * back. of() decides whether there is progress to tell, toJson() writes it and read() rebuilds it
 * from such a document. The three optional members are written only when known, and read() takes
 * their absence as unknown but refuses one of the wrong type.
 */
#include "core/protocol/live_progress.h"

#include "platform/json_fields.h"

namespace morve::RunnerMessages {

namespace {

bool counting(runner_phase::Id phase) { return phase == runner_phase::Id::copying || phase == runner_phase::Id::verifying; }

template <typename Value>
void put(Json& object, const char* key, const std::optional<Value>& value) {
  if (value) object[key] = *value;
}

}  // namespace

std::optional<LiveProgress> LiveProgress::of(const LiveState& live) {
  // The counts are tested for presence before they are dereferenced. 5 of 5 bytes passes, 6 of 5
  // and 0 of 0 do not, so a share worked out from the result never divides by zero.
  if (!counting(live.phase) || !live.completedBytes || !live.totalBytes || *live.totalBytes == 0 ||
      *live.completedBytes > *live.totalBytes) {
    return std::nullopt;
  }
  // An unstated phaseComplete compares unequal to true and so becomes false.
  return LiveProgress{.phase = live.phase,
                      .completedBytes = *live.completedBytes,
                      .totalBytes = *live.totalBytes,
                      .phaseComplete = live.phaseComplete == true,
                      .phaseId = live.phaseId,
                      .phaseElapsedSeconds = live.phaseElapsedSeconds,
                      .estimatedRemainingSeconds = live.estimatedRemainingSeconds};
}

Json LiveProgress::toJson() const {
  Json progress{{"stage", runner_phase::text(phase)},
                {"completedBytes", completedBytes},
                {"totalBytes", totalBytes},
                {"phaseComplete", phaseComplete}};
  put(progress, "phaseID", phaseId);
  put(progress, "measuredElapsed", phaseElapsedSeconds);
  put(progress, "estimatedRemainingSeconds", estimatedRemainingSeconds);
  return progress;
}

std::optional<LiveProgress> LiveProgress::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<std::string> stage = jsonText(value, "stage");
  const runner_phase::Phase* phase = stage ? runner_phase::byText(*stage) : nullptr;
  const std::optional<std::uint64_t> completed = jsonUnsigned(value, "completedBytes");
  const std::optional<std::uint64_t> total = jsonUnsigned(value, "totalBytes");
  // Only presence and type of the counts are tested here; of() is where they are compared with
  // each other.
  if (phase == nullptr || !counting(phase->id) || !completed || !total) return std::nullopt;
  LiveProgress progress{.phase = phase->id, .completedBytes = *completed, .totalBytes = *total};
  const auto present = [&](const char* key) { return jsonMember(value, key) != nullptr; };
  // Presence is asked apart from the typed read, which gives nothing both for a missing member and
  // for a mistyped one. Without it, a mistyped flag would pass as the default false.
  if (present("phaseComplete")) {
    const std::optional<bool> complete = jsonFlag(value, "phaseComplete");
    if (!complete) return std::nullopt;
    progress.phaseComplete = *complete;
  }
  if (present("phaseID")) {
    progress.phaseId = jsonText(value, "phaseID");
    if (!progress.phaseId) return std::nullopt;
  }
  if (present("measuredElapsed")) {
    const Json& measured = *jsonMember(value, "measuredElapsed");
    if (!measured.is_number()) return std::nullopt;
    progress.phaseElapsedSeconds = measured.get<double>();
  }
  if (present("estimatedRemainingSeconds")) {
    progress.estimatedRemainingSeconds = jsonSigned(value, "estimatedRemainingSeconds");
    if (!progress.estimatedRemainingSeconds) return std::nullopt;
  }
  return progress;
}

}  // namespace morve::RunnerMessages
