// What the workspace knows of the drives the views observe for the target
// list: the observation of the attached media (one at a time, stale once
// the preparation changed), the read-only inspections in flight, the media
// discovery that runs once more when asked meanwhile, the targets shown as
// unavailable and the selection identity the observations give.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/selection_rules.h"
#include "platform/uuid.h"

namespace morve::app {

class TargetWatch {
 public:
  // An observation of the preparation at `revision`; nothing while one runs.
  std::optional<Uuid> beginObservation(std::int64_t revision);
  // True when nothing made the observation stale meanwhile.
  bool finishObservation(const Uuid& token, std::int64_t revision);
  void invalidateObservation() { gate_.invalidate(); }
  std::uint64_t epoch() const { return gate_.epoch(); }
  bool observationInProgress() const { return gate_.inProgress(); }

  // Every observation and read-only inspection counts while it runs.
  std::string beginInspection();
  // False for a token not running.
  bool finishInspection(const std::string& token);
  int pendingInspections() const { return static_cast<int>(inspections_.size()); }

  // True when a discovery may start now; asked while one runs, the one
  // running is followed by another (finishDiscovery() says so).
  bool beginDiscovery();
  bool finishDiscovery();

  // Whether the set changed.
  bool setUnavailable(const std::set<std::string>& unavailable);
  const std::set<std::string>& unavailable() const { return unavailable_; }

  // The selection identity of one observation text per listed target, in
  // list order, and the targets shown as unavailable.
  static std::string selectionIdentity(const std::vector<std::string>& observations,
                                       const std::set<std::string>& unavailable);

 private:
  CanonicalPreparationObservationGate gate_;
  std::set<std::string> inspections_;
  bool discoveryInFlight_ = false;
  bool discoveryAgain_ = false;
  std::set<std::string> unavailable_;
};

}  // namespace morve::app
