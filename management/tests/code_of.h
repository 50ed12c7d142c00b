// The code a piece of management work fails with, or empty when it succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "management/failure_words.h"
#include "management/management_error.h"

namespace morve::management {

// What a management tool writes on standard error for a failure with no
// detail of its own: the code's sentence, then the code.
inline std::string failureLines(const std::string& code) { return codeSentence(code) + "\n" + code + "\n"; }

// Whether `said` is a refusal for the running `pid` of `program` with
// `code`: it names both, and how root ends the process (the person asking
// may not be its user), then the code as the last line.
inline bool namesRunningProcess(const std::string& said, std::int64_t pid, const std::string& program,
                                const std::string& code) {
  const std::string number = std::to_string(pid);
  return said.starts_with("process " + number + " runs " + program) &&
         said.find("end it as root (sudo kill " + number + "), then try again\n" + code + "\n") != std::string::npos &&
         said.ends_with("\n" + code + "\n");
}

inline std::string codeOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const ManagementError& error) {
    return error.code();
  }
  return "";
}

}  // namespace morve::management
