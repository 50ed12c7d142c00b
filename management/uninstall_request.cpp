/*
 * Translates a removal's command line to a mode and uid and back, and holds the single built-in
 * policy of what a removal covers. UserDataCleanup compares the policy it is given with this one,
 * and ProductPreferences::clear asks it which settings may go.
 */
#include "management/uninstall_request.h"

#include <algorithm>
#include <charconv>

namespace morve::management {

const char* rawValue(UninstallMode mode) { return mode == UninstallMode::normal ? "normal" : "complete"; }

std::optional<UninstallRequest> UninstallRequest::parse(const std::vector<std::string>& arguments) {
  if (arguments == std::vector<std::string>{"--uninstall"}) return UninstallRequest{UninstallMode::normal, {}};
  if (arguments.size() != 3 || arguments[0] != "--uninstall-complete" || arguments[1] != "--user-uid") return {};
  const std::string& text = arguments[2];
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // Conversion stops at the first non-digit and reports overflow as an error, so "1000x" and
  // "4294967296" both end here.
  if (error != std::errc() || end != text.data() + text.size()) return {};
  // Printing the number again rejects leading zeros: "0501" reads as 501 but prints as "501".
  if (uid < 501 || std::to_string(uid) != text) return {};
  return UninstallRequest{UninstallMode::complete, uid};
}

std::vector<std::string> UninstallRequest::arguments() const {
  if (mode == UninstallMode::normal) return {"--uninstall"};
  // A complete request without a uid is written with 0, which parse refuses.
  return {"--uninstall-complete", "--user-uid", std::to_string(uid.value_or(0))};
}

const UninstallPolicy& UninstallPolicy::current() {
  static const UninstallPolicy policy{
      .normalComponents = {"morve", "uninstaller", "docs", "folder-icon", "remover", "manifest"},
      .completeAdditional = {"preferences", "cache", "saved-state"},
      .userScope = "invoking-console-user",
      .preferencesDomain = "com.brindlemoss.qel-dcp-morve.roro",
      .preservedPreferenceKeys = {"roroMorvReportDirectory"},
      .userTrees = {".cache/com.brindlemoss.qel-dcp-morve.roro",
                    ".local/share/com.brindlemoss.qel-dcp-morve.roro/HTTPStorages",
                    ".local/state/com.brindlemoss.qel-dcp-morve.roro.savedState"},
      .reportPreferenceKey = "roroMorvReportDirectory",
      .defaultReportRelative = "Documents/QEL DCP Morve/Reports",
  };
  return policy;
}

// Keeps the order and any repeats of the input. An empty result for a single key means that the
// key is preserved.
std::vector<std::string> UninstallPolicy::removablePreferenceKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> removable;
  for (const std::string& key : keys) {
    if (std::find(preservedPreferenceKeys.begin(), preservedPreferenceKeys.end(), key) ==
        preservedPreferenceKeys.end()) {
      removable.push_back(key);
    }
  }
  return removable;
}

}  // namespace morve::management
