// The broker's witness of one captured batch target after its release: the
// ownership the return observer waits for, and the digest of the target as
// it is observed again on the host. The target must come back as the same
// whole disk under the same attachment generation and, unless told
// otherwise, with the partitions it had when it was captured; for the first
// 20 seconds a disk whose partitions have not reappeared yet is only asked
// to wait.
//
// The ownership facts come from the broker's live operation and service
// state through three probes; the target is observed through the native
// layer. Used on the slot's serial queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/bridge/return_observer.h"
#include "core/native/native.h"
#include "core/target/target_token.h"

namespace morve {

// Seconds a returned disk may show no partitions before its missing
// partitions count as a changed layout.
inline constexpr double kTopologyRestoreGraceSeconds = 20.0;

class S4GoldenClosedWitness : public S4NativeOwnershipWitness {
 public:
  struct Probes {
    // The live operation's native resources are released.
    std::function<bool()> nativeClosed;
    // The broker holds no session of the operation and has terminalized it.
    std::function<bool()> serviceClosed;
    // The source re-observes unchanged; may throw.
    std::function<bool()> sourceStable;
  };
  // Fills `out` with a fresh observation of the named whole disk and returns
  // the native layer's result code.
  using Observe = std::function<std::int32_t(const std::string& wholeDisk, v2_phaseb_target_observation& out)>;

  // `snapshot` is the target as captured; `started` the uptime at creation.
  // `observe` defaults to the native observation under the system roots,
  // `uptime` to the system uptime.
  S4GoldenClosedWitness(V2TargetIdentityV2 snapshot, Probes probes, double started,
                        bool preservePartitionShape = true, Observe observe = {},
                        std::function<double()> uptime = {});

  // The five native flags follow `nativeClosed`; the source is asked only
  // once native and service ownership are both closed.
  S4OwnershipObservation closedOwnership() override;

  // Observes the target again. Throws V2BrokerError bindingDrift when it
  // cannot be observed or is another disk or generation, S4ReturnPending
  // while its partitions have not reappeared within the grace, and
  // S4ReturnTopologyError when its partitions changed. Returns the lowercase
  // SHA-256 of the fresh identity's canonical JSON.
  std::string nativeTopologyDigest() override;

 private:
  const V2TargetIdentityV2 snapshot_;
  const Probes probes_;
  const double started_;
  const bool preservePartitionShape_;
  const Observe observe_;
  const std::function<double()> uptime_;
};

}  // namespace morve
