/*
 * Matches the words reported for a failed target against a small table of known marks, ignoring
 * case, and gives the string key to show with the words behind it.
 */
#include "app/model/failure_cause.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace morve::app {
namespace {

struct Cause {
  std::string_view key;
  // Unused places stay empty and are skipped in the search, since an empty mark would be found in
  // any text.
  std::array<std::string_view, 4> marks;
};

// Each cause with the words that name it, upper-cased.
constexpr std::array<Cause, 2> kCauses{{
    {"error_SOURCE_CHANGED", {"SOURCE_DRIFT", "SOURCE_CHANGED", "SOURCE_MUTATED", "CHANGED WHILE IT WAS READ"}},
    {"error_TARGET_REMOVED", {"TARGET_VANISHED", "TARGET_REMOVED", "HOST_RETURN_TARGET_VANISHED", "DRIVE WENT AWAY"}},
}};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

bool isTargetRemovedKey(std::string_view key) {
  return key == kTargetRemovedKey || key == kTargetRemovedUnverifiedKey || key == kTargetRemovedVerifiedKey;
}

std::optional<TargetFailureCause> targetFailureCause(const std::vector<std::string>& words, bool driveRemoved) {
  std::string said;
  for (const std::string& word : words) {
    if (!word.empty()) said += (said.empty() ? "" : "; ") + word;
  }
  // Words {"a", "", "b"} are kept as "a; b".
  if (driveRemoved) return TargetFailureCause{std::string(kTargetRemovedKey), said};
  for (const std::string& word : words) {
    const std::string shout = upper(word);
    // The order of the words decides before the order of the table: "source_drift at 4" ahead of
    // "TARGET_VANISHED" gives error_SOURCE_CHANGED.
    for (const Cause& cause : kCauses) {
      for (const std::string_view mark : cause.marks) {
        if (!mark.empty() && shout.find(mark) != std::string::npos) return TargetFailureCause{std::string(cause.key), word};
      }
    }
  }
  return std::nullopt;
}

}  // namespace morve::app
