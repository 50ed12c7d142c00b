// The serial a carrier gives an operation's target disk, which the guest
// reads back in its transcript and the broker's cancel request names:
// "ALPHA_" and the first 12 hexadecimal digits of the operation's UUID,
// lower case. Header only: the guest's program takes it too.
#pragma once

#include <string>
#include <string_view>

namespace morve {

inline std::string operationTargetSerial(std::string_view operation) {
  constexpr std::size_t kDigits = 12;
  std::string serial = "ALPHA_";
  for (const char c : operation) {
    if (serial.size() == 6 + kDigits) break;
    if (c == '-') continue;
    serial.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return serial;
}

}  // namespace morve
