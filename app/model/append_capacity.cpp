/*
 * Judges which free-space figures may stand for an append target: one taken from the runner's
 * confirmation, or a probe that must match the disk, be recent and add up.
 */
#include "app/model/append_capacity.h"

namespace morve::app {

std::optional<CanonicalAppendCapacityObservation> CanonicalAppendCapacityObservation::from(
    const CanonicalDestructiveConfirmation& confirmation, const CanonicalOperationProjection& scope) {
  if (confirmation.operation != "APPEND" || confirmation.targets.size() != 1 || !confirmation.availableBytes) {
    return std::nullopt;
  }
  const auto& target = confirmation.targets.front();
  return CanonicalAppendCapacityObservation{scope, target.identity, target.bytes, target.generation,
                                            *confirmation.availableBytes};
}

namespace {

bool sameDisk(const AppendCapacityTarget& left, const AppendCapacityTarget& right) {
  return left.serialSHA256 == right.serialSHA256 && left.exactBytes == right.exactBytes &&
         left.mediaRegistryID == right.mediaRegistryID;
}

bool figuresAgree(const AppendCapacityProbe& probe, const AppendCapacityTarget& target) {
  // With a total of 100 on a disk of 120, used 60, free 40 and available 35 agree; available 45
  // would exceed free and fail. Used and free need not sum to the total.
  return probe.totalBytes != 0 && probe.totalBytes <= target.exactBytes && probe.usedBytes <= probe.totalBytes &&
         probe.availableBytes <= probe.freeBytes && probe.freeBytes <= probe.totalBytes;
}

}  // namespace

bool probeUsable(const AppendCapacityProbe& probe, const AppendCapacityTarget& target, double notBefore, double now) {
  if (probe.observedAt < notBefore) return false;
  const double age = now - probe.observedAt;
  // A negative age means a reading later than `now` and is refused; an age of exactly 300 seconds
  // still passes.
  if (!sameDisk(probe.identity, target) || age < 0 || age > kAppendProbeLifetimeSeconds) return false;
  if (probe.filesystem != "EXT2" && probe.filesystem != "EXT3") return false;
  return figuresAgree(probe, target);
}

}  // namespace morve::app
