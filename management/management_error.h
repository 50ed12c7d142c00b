// The one error of the management tools: an upper-case code ("MANIFEST_IDENTITY",
// "NODE_REMOVE_13"), which is also its text, and for a person a detail that
// names what caused it (a process, a job). Every failure of Vindle and Gorrin
// is one; the entries print the detail, then the code as the last line, and
// end with status 78.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace morve::management {

class ManagementError : public std::runtime_error {
 public:
  explicit ManagementError(const std::string& code, std::string detail = {})
      : std::runtime_error(code), detail_(std::move(detail)) {}
  const char* code() const noexcept { return what(); }
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

inline void require(bool condition, const std::string& code) {
  if (!condition) throw ManagementError(code);
}

// `prefix` followed by `error` in decimal: "NODE_REMOVE_" and 13.
inline ManagementError errnoError(const std::string& prefix, int error) {
  return ManagementError(prefix + std::to_string(error));
}

}  // namespace morve::management
