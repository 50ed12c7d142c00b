// The code a piece of management work fails with, or empty when it succeeds.
#pragma once

#include <functional>
#include <string>

#include "management/failure_words.h"
#include "management/management_error.h"

namespace morve::management {

// What a management tool writes on standard error for a failure with no
// detail of its own: the code's sentence, then the code.
inline std::string failureLines(const std::string& code) { return codeSentence(code) + "\n" + code + "\n"; }

inline std::string codeOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const ManagementError& error) {
    return error.code();
  }
  return "";
}

}  // namespace morve::management
