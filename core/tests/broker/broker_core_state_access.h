// Tests arrange a broker core's state directly, which production code never
// does: it tells the core what happened through the core's events.
#pragma once

#include "core/broker/broker_core.h"

namespace morve {

struct V2BrokerCoreTestAccess {
  static V2BrokerCore::State& state(V2BrokerCore& core) { return core.mutableState(); }
};

namespace core_test {

// The core's state to change, on its state queue as every state access.
inline V2BrokerCore::State& stateOf(V2BrokerCore& core) { return V2BrokerCoreTestAccess::state(core); }
inline const V2BrokerCore::State& stateOf(const V2BrokerCore& core) { return core.state(); }

}  // namespace core_test
}  // namespace morve
