// Why one target of a finished job failed, in the application's words: the
// runner's and the coordinator's words for that target (its row's
// diagnostic, the end the coordinator reported, the report writer's error
// class) read for a cause the user can act on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morve::app {

struct TargetFailureCause {
  // The string key of the cause's text ("error_SOURCE_CHANGED", ...).
  std::string key;
  // The words it was read from, for the technical detail.
  std::string words;
  bool operator==(const TargetFailureCause&) const = default;
};

// A drive the window saw go away during the run failed for that, whatever
// else was said; otherwise the first word that names a known cause.
std::optional<TargetFailureCause> targetFailureCause(const std::vector<std::string>& words, bool driveRemoved);

}  // namespace morve::app
