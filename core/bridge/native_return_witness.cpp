/*
 * Judges a released target in two separate steps. closedOwnership() asks the probes what is still
 * held, and nativeTopologyDigest() observes the disk again and compares it with the snapshot:
 * first the whole disk and its generation, then, if asked to, its partitions. A mismatch leaves as
 * an exception, so a digest is returned only for a disk that passed the checks in force.
 */
#include "core/bridge/native_return_witness.h"

#include <utility>

#include "core/bridge/capture_return_topology.h"
#include "core/model/broker_error.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace morve {

namespace {

const Logger& witnessLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "S4Return");
  return log;
}

// Logs the reason, because the thrown error carries just bindingDrift. Being noreturn, it lets the
// code after a call rely on the checked condition.
[[noreturn]] void rejectTopology(const std::string& reason) {
  witnessLog().notice("S4B_RETURN_TOPOLOGY_REJECT reason=" + reason);
  throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
}

std::int32_t observeUnderSystemRoots(const std::string& wholeDisk, v2_phaseb_target_observation& out) {
  return v2_phaseb_observe_target_at(nullptr, wholeDisk.c_str(), &out);
}

// Everything but the partitions, which the layout check judges on its own.
V2TargetIdentityV2::Fields withoutPartitions(const V2TargetIdentityV2& identity) {
  // The values are positional and must follow the order of Fields. The empty last member stands
  // for the partitions, so two disks that differ only there compare equal.
  return V2TargetIdentityV2::Fields{identity.wholeDisk(),         identity.usbModel(),
                                    identity.serialSHA256(),     identity.vendorID(),
                                    identity.productID(),        identity.usbLocationID(),
                                    identity.usbRegistryID(),    identity.mediaRegistryID(),
                                    identity.rawRdev(),          identity.blockRdev(),
                                    identity.exactBytes(),       identity.logicalSectorBytes(),
                                    identity.physicalSectorBytes(), identity.whole(),
                                    identity.external(),         identity.removable(),
                                    identity.writable(),         identity.nonvirtual(),
                                    {}};
}

}  // namespace

S4GoldenClosedWitness::S4GoldenClosedWitness(V2TargetIdentityV2 snapshot, Probes probes, double started,
                                             bool preservePartitionShape, Observe observe,
                                             std::function<double()> uptime)
    : snapshot_(std::move(snapshot)),
      probes_(std::move(probes)),
      started_(started),
      preservePartitionShape_(preservePartitionShape),
      observe_(observe ? std::move(observe) : Observe(observeUnderSystemRoots)),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(uptimeSeconds)) {}

S4OwnershipObservation S4GoldenClosedWitness::closedOwnership() {
  const bool nativeClosed = probes_.nativeClosed();
  const bool serviceClosed = probes_.serviceClosed();
  // The && stops at the first false, so sourceStable is not run while anything is still open, and
  // the source then counts as not unchanged. If the probe throws, the exception reaches the
  // caller.
  const bool sourceUnchanged = nativeClosed && serviceClosed && probes_.sourceStable();
  return S4OwnershipObservation{nativeClosed, nativeClosed,  nativeClosed,   nativeClosed,
                                nativeClosed, serviceClosed, sourceUnchanged};
}

std::string S4GoldenClosedWitness::nativeTopologyDigest() {
  v2_phaseb_target_observation observation{};
  const std::int32_t result = observe_(snapshot_.wholeDisk(), observation);
  if (result != V2_PHASEB_OK) rejectTopology("OBSERVATION_UNAVAILABLE rc=" + std::to_string(result));
  std::optional<V2TargetIdentityV2> fresh;
  try {
    fresh = V2TargetIdentityV2::fromNative(observation);
  } catch (const V2TargetTokenError&) {
    // The observation itself succeeded but does not form a valid identity, so the log gets the
    // invalid-input code instead of `result`.
    rejectTopology("OBSERVATION_UNAVAILABLE rc=" + std::to_string(V2_PHASEB_INVALID_INPUT));
  }
  if (withoutPartitions(*fresh) != withoutPartitions(snapshot_) ||
      fresh->generationDigest() != snapshot_.generationDigest()) {
    rejectTopology("WHOLE_IDENTITY_OR_GENERATION_DRIFT");
  }
  if (preservePartitionShape_) {
    // Waiting applies only when every partition is missing and the snapshot had some; a partly
    // restored disk goes straight to validation. With `started` at 100, an empty disk is pending
    // at 119.9 and validated at 120.
    if (fresh->children().empty() && !snapshot_.children().empty() &&
        uptime_() - started_ < kTopologyRestoreGraceSeconds) {
      throw S4ReturnPending(S4ReturnPendingCode::topologyNotYetRestored);
    }
    try {
      S4CaptureReturnTopology::validate(snapshot_.generationDigest(), fresh->generationDigest(),
                                        returnChildren(snapshot_), returnChildren(*fresh));
    } catch (const S4ReturnTopologyError&) {
      witnessLog().notice("S4B_RETURN_TOPOLOGY_REJECT reason=PARTITION_SHAPE_OR_GENERATION_DRIFT");
      // Rethrows the topology error unchanged, so callers can tell a changed layout from the
      // bindingDrift of another disk.
      throw;
    }
  }
  // The digest covers the disk as just observed, not the snapshot.
  return sha256Hex(fresh->canonicalJson());
}

}  // namespace morve
