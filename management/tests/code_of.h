// The code a piece of management work fails with, or empty when it succeeds.
#pragma once

#include <functional>
#include <string>

#include "management/management_error.h"

namespace morve::management {

inline std::string codeOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const ManagementError& error) {
    return error.code();
  }
  return "";
}

}  // namespace morve::management
