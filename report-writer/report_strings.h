// The texts of the report writer: the application's "AlphaLocalizable"
// table through the application's own lookup (one resolved language, then
// English, then the unavailability text), and the application bundle's
// version facts. Tables and facts lie in the application bundle that holds
// this program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "strings/localization.h"

namespace morve {

using ReportArgument = std::variant<std::string, std::uint64_t>;

class ReportStrings {
 public:
  // `selection` is a language code or "system"; `bundle` the application
  // bundle folder, empty for the one that holds this program.
  explicit ReportStrings(std::string_view selection, std::string bundle = {});

  // The text of `key`; never fails and never returns the key.
  std::string t(std::string_view key) const;
  // The text of `key` as a template filled with `arguments` ("%@" takes
  // text, "%llu" and its kin an integer).
  std::string format(std::string_view key, const std::vector<ReportArgument>& arguments) const;

  const std::string& languageCode() const;
  const std::string& bundle() const { return bundle_; }

 private:
  std::string bundle_;
  app::AlphaStrings strings_;
};

// The bundle's "CFBundleShortVersionString" from its "Contents/Info.plist",
// and its build: the release identifier of the product manifest installed
// beside it (so that a report names the build the installation says), else
// the plist's "CFBundleVersion"; empty when absent.
struct BundleVersionFacts {
  std::string shortVersion;
  std::string build;
};
BundleVersionFacts bundleVersionFacts(const std::string& bundle);

// The application bundle that holds this program, or empty outside one.
std::string reportResourceBundle();

}  // namespace morve
