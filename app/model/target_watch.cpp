/*
 * Tracks the work in flight for the target list and condenses what the list shows into one hash.
 * Observations are admitted by the gate and also sit in inspections_ under their uppercase token,
 * so they share one count with plain inspections. Discoveries follow two flags. A begin that hands
 * out a token or returns true needs its matching finish.
 */
#include "app/model/target_watch.h"

#include <string_view>
#include <utility>

#include "platform/crypto.h"

namespace morve::app {

std::optional<Uuid> TargetWatch::beginObservation(std::int64_t revision) {
  auto token = gate_.begin(revision);
  if (token) inspections_.insert(token->uppercase());
  return token;
}

bool TargetWatch::finishObservation(const Uuid& token, std::int64_t revision) {
  const bool current = gate_.finish(token, revision);
  // Runs for a stale observation too, or pendingInspections() would stay too high.
  finishInspection(token.uppercase());
  return current;
}

std::string TargetWatch::beginInspection() {
  std::string token = Uuid::random().uppercase();
  inspections_.insert(token);
  return token;
}

bool TargetWatch::finishInspection(const std::string& token) { return inspections_.erase(token) != 0; }

bool TargetWatch::beginDiscovery() {
  if (gate_.inProgress()) return false;
  if (!discoveryInFlight_) {
    discoveryInFlight_ = true;
    return true;
  }
  discoveryAgain_ = true;
  return false;
}

bool TargetWatch::finishDiscovery() {
  discoveryInFlight_ = false;
  // Several requests during one run give a single repeat, and the caller must start it through
  // beginDiscovery().
  return std::exchange(discoveryAgain_, false);
}

bool TargetWatch::setUnavailable(const std::set<std::string>& unavailable) {
  if (unavailable == unavailable_) return false;
  unavailable_ = unavailable;
  return true;
}

std::string TargetWatch::selectionIdentity(const std::vector<std::string>& observations,
                                           const std::set<std::string>& unavailable) {
  // Observations a and b with x and y unavailable are hashed as a|b|unavailable:x,y, so list order
  // changes the identity.
  std::string text;
  for (std::size_t index = 0; index < observations.size(); ++index) text += (index == 0 ? "" : "|") + observations[index];
  text += "|unavailable:";
  // A std::set of texts is already in ascending byte order, which is the
  // code-point order of UTF-8.
  bool first = true;
  for (const auto& serial : unavailable) {
    text += (first ? "" : ",") + serial;
    first = false;
  }
  return sha256Hex(std::string_view(text));
}

}  // namespace morve::app
