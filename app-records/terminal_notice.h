// How a job that did not succeed ends on screen: at most one notice per
// distinct ending, the failure's title, next action and technical detail,
// whether an error report may be offered, and the one cancellation that
// needs no notice (a MORV stopped at the authorization prompt before
// anything was written, proven field by field).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strings/localization.h"

namespace morve::app {

struct RoroTerminalNotice {
  enum class Kind { cancelled, failed };

  std::string id;
  Kind kind = Kind::failed;
  std::string operation;
  std::string diagnostic;
  bool recoveryComplete = false;

  std::string title(const AlphaStrings& strings) const;
  std::string detail(const AlphaStrings& strings) const;

  bool operator==(const RoroTerminalNotice&) const = default;
};

struct RoroOperationFailurePresentation {
  std::string title;
  std::string nextAction;
  std::string technicalDetail;

  // `recurs`: the refusal comes again for the same drive, so the next
  // action never says to try again.
  static RoroOperationFailurePresentation resolve(const std::string& operation, bool recoveryComplete,
                                                  bool recoveryPending, const std::string& diagnostic,
                                                  const AlphaStrings& strings, bool recurs = false);
  bool operator==(const RoroOperationFailurePresentation&) const = default;
};

class RoroTerminalNoticeGate {
 public:
  // A new notice for a result that did not succeed, once per ending.
  std::optional<RoroTerminalNotice> observe(const nlohmann::json& result, const std::string& operation);
  void reset() { seen_.clear(); }

  // No report for a result whose recovery is still pending.
  static bool allowsFailureReport(const std::optional<nlohmann::json>& result);

 private:
  std::set<std::string> seen_;
};

namespace RoroAuthorizationCancellation {

// True when the result proves a clean MORV cancellation at the
// authorization prompt for exactly `targets`.
bool accepts(const nlohmann::json& result, const std::vector<std::string>& targets);

}  // namespace RoroAuthorizationCancellation

}  // namespace morve::app
