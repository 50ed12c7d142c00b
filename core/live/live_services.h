// What the live lifetime asks of the rest of the slot besides the carrier
// registry: the operation's producer context and the source producer's
// delegated observations (answered by the slot's core), and the clocks it
// measures its waits with. Tests give their own clock to walk a host-return
// window through its minute without waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/producer_context.h"
#include "core/source/source_after_observation.h"
#include "platform/uuid.h"

namespace morve {

class AppendDispatcher;
class V2BrokerCore;

class V2LiveSourceEvidence {
 public:
  virtual ~V2LiveSourceEvidence() = default;

  // The slot core's own answers, each member forwarded to the core's member
  // of the same name on its state queue. The core is held weakly: it holds
  // the lifetime that holds these services. Once the core is gone every
  // member throws V2BrokerError productionUnavailable.
  static std::shared_ptr<V2LiveSourceEvidence> ofCore(std::weak_ptr<V2BrokerCore> core);

  // The operation's producer context; throws when the session, anchor,
  // coordinator, manifest or journal position do not match `binding`.
  virtual V2BrokerProducerContext producerContext(const V2CarrierOperationBinding& binding) = 0;
  // The source producer's after-run observation for this session and
  // journal position, once; none while none has arrived.
  virtual std::optional<V2BrokerSourceAfterObservation> consumeDelegatedSourceAfter(
      const Uuid& operation, const Uuid& session, std::uint64_t sequence) = 0;
  // The same for the host-return observation; throws on a mismatch.
  virtual std::optional<V2BrokerSourceAfterObservation> consumeDelegatedHostReturnSource(
      const Uuid& operation, const Uuid& session, std::uint64_t sequence) = 0;
};

class V2LiveClock {
 public:
  virtual ~V2LiveClock() = default;
  // The host's uptime in seconds (the monotonic clock).
  virtual double monotonicSeconds() const = 0;
  // Wall-clock time, for the waits the broker measures in seconds.
  virtual std::chrono::system_clock::time_point now() const = 0;

  // The system's clocks.
  static std::shared_ptr<const V2LiveClock> system();
};

struct V2LiveServices {
  std::shared_ptr<V2LiveSourceEvidence> evidence;
  // The system's when none.
  std::shared_ptr<const V2LiveClock> clock;
  // Told, on the state queue, when the owning client's connection is lost
  // after the target was handed to an append dispatcher, which the append
  // side's orphan cleanup then finishes; unset outside the daemon.
  std::function<void(const std::shared_ptr<V2BrokerCore>&, const std::shared_ptr<AppendDispatcher>&)> appendOwnerLost;
};

}  // namespace morve
