// The append capture provider's witness of a captured target's return: the
// target as captured and three checks the broker supplies, evaluated only
// when the provider asks; each sample re-observes the disk, proves it the
// same disk with the same partitions and turns it into a host-return sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/append/append_records.h"
#include "core/native/target_observation.h"
#include "core/target/host_return_window.h"

namespace morve {

// How long a sample waits for partitions the kernel is re-reading: closing
// the master makes it re-read the partition table, and meanwhile the disk
// shows some or none of its partitions.
struct AppendReturnSettling {
  std::chrono::milliseconds bound{10'000};
  std::chrono::milliseconds interval{200};
  // Waits one interval between observations; empty: sleeps it. Tests play
  // the kernel's re-read here.
  std::function<void()> pause;
};

class AppendRootReturnWitness {
 public:
  // `roots` says where observation looks (copied); null means the system's
  // places.
  AppendRootReturnWitness(v2_phaseb_target_observation snapshot, std::function<bool()> sourceAfter,
                          std::function<bool()> sourceStable, std::function<bool()> serviceClosed,
                          const v2_phaseb_roots* roots = nullptr, AppendReturnSettling settling = {});

  const v2_phaseb_target_observation& snapshot() const { return snapshot_; }

  // The source-after check; V2BrokerError sourceShareMismatch when it says
  // false, its own error passed on.
  void verifySourceAfter() const;
  // May throw.
  bool sourceStable() const { return sourceStable_(); }
  bool serviceClosed() const { return serviceClosed_(); }

  // A fresh observation of the snapshot's disk as a sample of `binding`'s
  // operation with every release flag set. V2BrokerError outOfOrder while
  // the service is not closed (the disk is then not observed) or the source
  // not stable; bindingDrift when the disk cannot be observed or is not the
  // snapshot's disk with the same partitions, after waiting up to the
  // settling bound while only partitions are missing; the source check's and
  // the target identity's errors passed on.
  V2HostReturnSample sample(const AppendDispatchBinding& binding) const;

 private:
  // An absent place is the system's.
  struct Roots {
    std::optional<std::string> sysfs;
    std::optional<std::string> dev;
    std::optional<std::string> bootIdPath;
  };

  std::int32_t observe(v2_phaseb_target_observation& fresh) const;
  // Whether the snapshot's whole-disk name still names a disk at all.
  bool diskPresent() const;
  // The first observation that is not the snapshot's disk caught mid
  // re-read, or the last one at the bound; bindingDrift when it failed.
  v2_phaseb_target_observation observeSettled() const;
  void pause() const;

  const v2_phaseb_target_observation snapshot_;
  const std::function<bool()> sourceAfter_;
  const std::function<bool()> sourceStable_;
  const std::function<bool()> serviceClosed_;
  const Roots roots_;
  const AppendReturnSettling settling_;
};

}  // namespace morve
