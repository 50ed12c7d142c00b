// The release witness of a batch slot's target: the broker's facts for the
// slot's return observer, read from the live lifetime and the core whenever
// the observer samples.
#pragma once

#include <memory>

#include "core/bridge/return_observer.h"
#include "core/broker/broker_core.h"
#include "core/live/batch_road.h"
#include "core/live/live_lifetime.h"
#include "platform/uuid.h"

namespace morve {

struct V2BatchReleaseWitness {
  V2BatchReleaseWitness() = delete;

  static constexpr std::string_view sourceFailureReason = "SHARED_SOURCE_RETURN_OBSERVATION_FAILED";

  // The witness of `operation`, the live one: native ownership from the
  // lifetime's release, service ownership from the core (no lifetime, no
  // session, the operation terminalized), the source from the coordinator's
  // share contract, re-observed only once both are closed; a source that
  // drifted fails the whole batch through `provider`. The witness holds the
  // lifetime, the core and the provider. outOfOrder without a lifetime or
  // coordinator, or for another operation.
  static std::shared_ptr<S4NativeOwnershipWitness> s4MakeReleaseWitness(
      const std::shared_ptr<V2BrokerCore>& core, const std::shared_ptr<S4BatchProviderPort>& provider,
      const Uuid& operation, bool preservePartitionShape = true);

  // A copy of the target as the lifetime observed it at its creation.
  static v2_phaseb_target_observation s4ReceiptSnapshot(const V2BrokerLiveLifetime& lifetime);
};

}  // namespace morve
