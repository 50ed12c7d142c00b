// What the broker core's terminals ask of the slot's carrier registry: whether
// the operation's carriers have all gone, and their retirement once its
// journal is closed. Declared here so that the core reaches the carrier layer
// only through this face; the carrier registry implements it.
#pragma once

#include "platform/uuid.h"

namespace morve {

class V2BrokerCarrierRetirement {
 public:
  virtual ~V2BrokerCarrierRetirement() = default;

  // True when the operation was retired already, no carrier is registered,
  // or the registered carrier is this operation's and has exited. Never
  // fails.
  virtual bool canTeardown(const Uuid& operation) const = 0;
  // Forgets the operation's carrier and sealed proofs and records it as
  // retired. Throws V2BrokerError bindingDrift or productionUnavailable.
  virtual void teardownAfterObservedExit(const Uuid& operation) = 0;
};

}  // namespace morve
