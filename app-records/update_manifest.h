// The update check's values: the maker's published manifest, the dotted
// product version compared against it, and the outcome of one check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace morve::app {

struct ProductUpdateManifest {
  std::optional<std::int64_t> schemaVersion;
  std::string latestVersion;
  std::string minimumVersion;
  std::string downloadUrlJa;
  std::string downloadUrlEn;
  std::string releaseNotesJa;
  std::string releaseNotesEn;
  bool mandatory = false;
  std::optional<std::string> releaseDate;
  std::optional<std::string> sha256;

  // A JSON object with the required keys of their types; other keys are
  // ignored, optional ones may be null. Throws std::invalid_argument.
  static ProductUpdateManifest decode(std::string_view json);

  bool operator==(const ProductUpdateManifest&) const = default;
};

class ProductVersion {
 public:
  // "v1.2.0" and " 1.2 " parse to 1.2; nothing for an invalid text.
  static std::optional<ProductVersion> parse(std::string_view text);

  const std::vector<std::int64_t>& components() const { return components_; }

  bool operator==(const ProductVersion&) const = default;
  // Missing components read as 0.
  bool operator<(const ProductVersion& other) const;

 private:
  std::vector<std::int64_t> components_;
};

struct ProductUpdateAvailability {
  std::string latestVersion;
  std::string productPageURL;
  ProductUpdateManifest manifest;

  bool operator==(const ProductUpdateAvailability&) const = default;
};

struct ProductUpdateUpToDate {
  bool operator==(const ProductUpdateUpToDate&) const = default;
};
struct ProductUpdateFailed {
  bool operator==(const ProductUpdateFailed&) const = default;
};

using ProductUpdateCheckResult = std::variant<ProductUpdateAvailability, ProductUpdateUpToDate, ProductUpdateFailed>;

}  // namespace morve::app
