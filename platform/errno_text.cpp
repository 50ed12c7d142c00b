/*
 * Joins an errno's symbolic name from glibc with its strerror description.
 */
#include "platform/errno_text.h"

#include <cstring>

namespace morve {

std::string errnoDescription(int error) {
  // Null for an unknown number, which std::string must never be built from.
  const char* errorName = ::strerrorname_np(error);
  return std::string(errorName != nullptr ? errorName : "errno " + std::to_string(error)) + " (" +
         std::strerror(error) + ")";
}

}  // namespace morve
