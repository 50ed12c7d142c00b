// The native layer's log: every diagnostic line the native functions write
// goes to one subsystem and category, and writing one never fails the call
// that writes it.
#pragma once

#include <string_view>

#include "platform/log.h"

namespace morve {

inline const Logger& nativeLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.native", "Native");
  return log;
}

// Writes `line` as a notice; a line that cannot be written changes nothing.
inline void writeNativeLine(std::string_view line) noexcept {
  try {
    nativeLog().notice(line);
  } catch (...) {
    // Diagnostics only: the native result stands either way.
  }
}

}  // namespace morve
