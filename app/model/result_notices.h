// Which result notice of a multiple-target batch the main window shows and
// when one is dismissed, and the per-target stage timings read from a
// target's diagnostic record.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/target_progress.h"

namespace morve::app {

// One target's end notice or the batch's closed summary; exactly one is set.
struct CanonicalMultipleResultNotice {
  std::optional<CanonicalTargetNotice> target;
  std::optional<CanonicalBatchSummary> summary;

  std::string id() const { return target ? target->id : summary ? summary->id : std::string(); }
  bool operator==(const CanonicalMultipleResultNotice&) const = default;
};

class CanonicalMultipleResultPresentation {
 public:
  CanonicalMultipleResultPresentation() = default;
  CanonicalMultipleResultPresentation(std::optional<CanonicalMultipleResultNotice> current,
                                      std::optional<std::string> dismissalID)
      : current_(std::move(current)), dismissalID_(std::move(dismissalID)) {}

  const std::optional<CanonicalMultipleResultNotice>& current() const { return current_; }
  const std::optional<std::string>& dismissalID() const { return dismissalID_; }

  void synchronize(const std::vector<CanonicalMultipleResultNotice>& queue, bool allTargetsClosed, bool blocked);
  // True when the shown notice was the one named and is now dismissed.
  bool dismiss(const std::string& id);
  // The dismissed notice's id, once; nothing new is shown until then.
  std::optional<std::string> didDismiss();

 private:
  std::optional<CanonicalMultipleResultNotice> current_;
  std::optional<std::string> dismissalID_;
};

struct CanonicalCompletionTimings {
  // Stage name to its duration as "HH:MM:SS" (hours not capped).
  std::map<std::string, std::string> measured;
  std::set<std::string> notPerformed;

  static const std::vector<std::string>& stages();
  // The timings a target's own diagnostic record gives for `operation`
  // ending in `outcome`; empty when the record is another's. Never fails.
  static CanonicalCompletionTimings diagnostic(const nlohmann::json& record, const std::string& operation,
                                               const std::string& outcome);

  bool operator==(const CanonicalCompletionTimings&) const = default;
};

}  // namespace morve::app
