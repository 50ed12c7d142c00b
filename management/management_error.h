// The one error of the management tools: a code of management_code.h
// ("MANIFEST_IDENTITY", "NODE_REMOVE_13"), whose text is also its message,
// and for a person a detail that names what caused it (a process, a job).
// Every failure of Vindle and Gorrin is one; the entries print the detail,
// then the code as the last line, and end with status 78.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "management/management_code.h"

namespace morve::management {

class ManagementError : public std::runtime_error {
 public:
  // A whole code: `ManagementError("SERVICE_STOP_FAILED")` builds only
  // when a row of the code table holds that text.
  explicit ManagementError(CodeText code, std::string detail = {})
      : ManagementError(code.code, std::string(text(code.code)), std::move(detail)) {}
  // A stem's code continued by `rest` (an errno in decimal, a name).
  static ManagementError continued(CodeText stem, const std::string& rest, std::string detail = {}) {
    return ManagementError(stem.code, std::string(text(stem.code)) + rest, std::move(detail));
  }

  ManagementCode codeId() const noexcept { return code_; }
  const char* code() const noexcept { return what(); }
  const std::string& detail() const noexcept { return detail_; }

 private:
  ManagementError(ManagementCode code, const std::string& printed, std::string detail)
      : std::runtime_error(printed), code_(code), detail_(std::move(detail)) {}

  ManagementCode code_;
  std::string detail_;
};

inline void require(bool condition, CodeText code) {
  if (!condition) throw ManagementError(code);
}

// `stem` followed by `error` in decimal: "NODE_REMOVE_" and 13.
inline ManagementError errnoError(CodeText stem, int error) {
  return ManagementError::continued(stem, std::to_string(error));
}

}  // namespace morve::management
