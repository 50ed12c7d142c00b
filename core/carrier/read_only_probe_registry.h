// The slot's registry of read-only product probes: a signed carrier may look
// at an existing disk under a read-only claim that the broker holds for it.
// One per slot, built at daemon start on the slot core's state queue and
// shared by the core, the carrier rendezvous listener and its connections.
//
// This form keeps the registry's place in the slot and answers whether the
// slot may be retired; it begins no probe yet, so it never holds a claim.
#pragma once

#include <memory>

#include "core/broker/slot_ports.h"
#include "platform/dispatch.h"

namespace morve {

class V2ProductReadOnlyProbeRegistry : public V2BrokerProbeRegistryPort {
 public:
  // `queue` is the slot core's state queue; every member runs on it.
  explicit V2ProductReadOnlyProbeRegistry(std::shared_ptr<SerialQueue> queue);

  V2ProductReadOnlyProbeRegistry(const V2ProductReadOnlyProbeRegistry&) = delete;
  V2ProductReadOnlyProbeRegistry& operator=(const V2ProductReadOnlyProbeRegistry&) = delete;

  const std::shared_ptr<SerialQueue>& queue() const override { return queue_; }

  // True exactly when no probe holds a claim and no Disk Arbitration session
  // whose release failed is quarantined. Throws DispatchError off the queue.
  bool retirementReady() const override;

 private:
  const std::shared_ptr<SerialQueue> queue_;
  bool probeActive_ = false;
  std::size_t quarantinedOwners_ = 0;
};

}  // namespace morve
