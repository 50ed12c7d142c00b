// Why one target of a finished job failed, in the application's words: the
// runner's and the coordinator's words for that target (its row's
// diagnostic, the end the coordinator reported, the report writer's error
// class) read for a cause the user can act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::app {

struct TargetFailureCause {
  // The string key of the cause's text ("error_SOURCE_CHANGED", ...).
  std::string key;
  // The words it was read from, for the technical detail.
  std::string words;
  bool operator==(const TargetFailureCause&) const = default;
};

// The removal of the drive, told by what was proven of it before: nothing
// (it went while being written), a whole copy not read back (it went in the
// read-back), or its DCP read back whole (it went while being given back).
inline constexpr std::string_view kTargetRemovedKey = "error_TARGET_REMOVED";
inline constexpr std::string_view kTargetRemovedUnverifiedKey = "error_TARGET_REMOVED_UNVERIFIED";
inline constexpr std::string_view kTargetRemovedVerifiedKey = "error_TARGET_REMOVED_VERIFIED";
bool isTargetRemovedKey(std::string_view key);

// A drive the window saw go away during the run failed for that, whatever
// else was said; otherwise the first word that names a known cause.
std::optional<TargetFailureCause> targetFailureCause(const std::vector<std::string>& words, bool driveRemoved);

}  // namespace morve::app
