// What the scheduler asks to be done for one job, and its answers to events.
// The golden adapter carries out each action as one single-target port call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/batch/callback_key.h"
#include "platform/canonical_json.h"

namespace morve {

// The five action types the scheduler emits.
inline constexpr std::string_view kStartGoldenAction = "startGolden";
inline constexpr std::string_view kStartVerifierAction = "startVerifier";
inline constexpr std::string_view kCancelGoldenAction = "cancelGolden";
inline constexpr std::string_view kReturnTargetAction = "returnTarget";
inline constexpr std::string_view kReleaseCaptureAction = "releaseCapture";

struct SchedulerAction {
  // Reading accepts any text; the scheduler emits only the five above.
  std::string type;
  CallbackKey key;
  // The job's capture handle, or empty when it holds none.
  std::string handleId;

  Json toJson() const;
  static SchedulerAction fromJson(const Json& value);

  bool operator==(const SchedulerAction&) const = default;
};

// The answer to a host return. `actions` is empty unless a refused return in
// a Serial batch stopped the rest of the batch; the adapter dispatches them
// whatever `accepted` says.
struct ReturnDisposition {
  bool accepted = false;
  std::vector<SchedulerAction> actions;

  Json toJson() const;
  static ReturnDisposition fromJson(const Json& value);
};

// The answer to a sequenced job event (writer finished, verified, failed):
// whether the scheduler took the event, apart from the actions it set off.
// A refused writer barrier or verification proof is not taken, yet stops the
// batch and yields the stop's actions; callers must not read "actions came
// back" or "the event was delivered" as "the event was taken".
struct SchedulerAnswer {
  bool accepted = false;
  std::vector<SchedulerAction> actions;
};

}  // namespace morve
