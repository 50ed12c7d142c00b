/*
 * Holds the slot's state queue and answers from two members whether retirement may proceed.
 */
#include "core/carrier/read_only_probe_registry.h"

#include <stdexcept>
#include <utility>

namespace morve {

V2ProductReadOnlyProbeRegistry::V2ProductReadOnlyProbeRegistry(std::shared_ptr<SerialQueue> queue)
    : queue_(std::move(queue)) {
  if (!queue_) throw std::invalid_argument("a probe registry needs the slot's state queue");
}

// The queue check comes first, so neither member is read off the queue.
bool V2ProductReadOnlyProbeRegistry::retirementReady() const {
  queue_->requireCurrent("V2ProductReadOnlyProbeRegistry.retirementReady");
  return !probeActive_ && quarantinedOwners_ == 0;
}

}  // namespace morve
