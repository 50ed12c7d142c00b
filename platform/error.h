// One exception type per error family. A family is an enum class with a
// `name(Code)` function found by argument-dependent lookup; the exception's
// text is the case name, which is what the system writes wherever an error
// becomes text.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace morve {

template <typename Code>
class FamilyError : public std::exception {
 public:
  explicit FamilyError(Code code) : code_(code), text_(name(code)) {}
  FamilyError(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code() const { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // What exactly failed (the step, the file and the errno), for the log and
  // diagnostics; never part of the text, which callers compare.
  const std::string& detail() const noexcept { return detail_; }
  void setDetail(std::string detail) { detail_ = std::move(detail); }

 private:
  Code code_;
  std::string text_;
  std::string detail_;
};

}  // namespace morve
