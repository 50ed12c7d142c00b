/*
 * Checks a message's id text and its age against the shared window.
 */
#include "core/bridge/message_window.h"

#include <cmath>

#include "platform/uuid.h"

namespace morve {

bool isUuidText(std::string_view text) { return Uuid::parse(text).has_value(); }

bool isFresh(double issuedAt, double now) {
  return std::isfinite(issuedAt) && std::isfinite(now) && now >= issuedAt &&
         now - issuedAt <= kMessageWindowSeconds;
}

bool hasExpired(double issuedAt, double now) {
  // Not the opposite of isFresh: a message dated 100 is fresh at 130 and expired at 130.5, but at
  // 99, or with a NaN, it is neither.
  return std::isfinite(issuedAt) && std::isfinite(now) && now - issuedAt > kMessageWindowSeconds;
}

}  // namespace morve
