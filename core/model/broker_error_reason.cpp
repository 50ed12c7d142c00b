/*
 * Splits a reason at its first "(" and looks for the case whose name equals the part before it;
 * what follows may only be an unmount result.
 */
#include "core/model/broker_error_reason.h"

namespace morve {

std::optional<V2BrokerErrorCode> v2BrokerErrorCodeOf(std::string_view reason) {
  const std::size_t open = reason.find('(');
  // Without a "(", open is npos and base is the whole reason.
  const std::string_view base = reason.substr(0, open);
  // The bound is the last enumerator, so a case added after it must replace it here.
  for (int value = 0; value <= static_cast<int>(V2BrokerErrorCode::capacityGeometryUnsupported); ++value) {
    const auto code = static_cast<V2BrokerErrorCode>(value);
    if (base != name(code)) continue;
    if (open == std::string_view::npos) return code;
    // Only the unmount failure carries its result: "(", an optional "-",
    // digits, ")".
    const std::string_view result = reason.substr(open + 1);
    // For "targetUnmountFailed(-5)" result is "-5)": digits goes from 1 to 2, and 2 + 1 is its
    // size of 3. "()" fails because no digit follows first. The number's range is not checked.
    std::size_t digits = result.starts_with('-') ? 1 : 0;
    const std::size_t first = digits;
    while (digits < result.size() && result[digits] >= '0' && result[digits] <= '9') ++digits;
    const bool whole = digits > first && digits + 1 == result.size() && result.back() == ')';
    return code == V2BrokerErrorCode::targetUnmountFailed && whole ? std::optional(code) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace morve
