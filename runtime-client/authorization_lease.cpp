/*
 * Copies raw bytes into a fixed-size form after checking their shape.
 */
#include "runtime-client/authorization_lease.h"

#include <algorithm>

namespace morve {

std::optional<AuthorizationForm> authorizationFormFromExternal(ByteView bytes) {
  // Must precede the copy, which is bounded only by the input's length.
  if (bytes.size() != kAuthorizationFormBytes) return std::nullopt;
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; })) return std::nullopt;
  AuthorizationForm form{};
  std::copy(bytes.begin(), bytes.end(), form.begin());
  return form;
}

}  // namespace morve
