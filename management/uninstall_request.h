// A removal's mode, the removal tool's command-line request, and the
// built-in user-data policy every manifest must state exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morve::management {

enum class UninstallMode { normal, complete };

const char* rawValue(UninstallMode mode);

struct UninstallRequest {
  UninstallMode mode = UninstallMode::normal;
  std::optional<std::uint32_t> uid;

  bool operator==(const UninstallRequest&) const = default;

  // ["--uninstall"] or ["--uninstall-complete", "--user-uid", N] with N the
  // canonical decimal text of 501 to 4294967295; nothing otherwise.
  static std::optional<UninstallRequest> parse(const std::vector<std::string>& arguments);
  std::vector<std::string> arguments() const;
};

struct UninstallPolicy {
  std::vector<std::string> normalComponents;
  std::vector<std::string> completeAdditional;
  std::string userScope;
  std::string preferencesDomain;
  std::vector<std::string> preservedPreferenceKeys;
  // Folders relative to the user's home that a complete removal deletes:
  // the product's caches, HTTP storage and saved state in the XDG folders.
  std::vector<std::string> userTrees;
  std::string reportPreferenceKey;
  std::string defaultReportRelative;

  bool operator==(const UninstallPolicy&) const = default;

  static const UninstallPolicy& current();
  std::vector<std::string> removablePreferenceKeys(const std::vector<std::string>& keys) const;
};

}  // namespace morve::management
