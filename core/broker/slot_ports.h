// What the slot's core asks of the parts of the slot built above it: the
// live lifetime of the current write (core/live) and the slot's carrier and
// read-only probe registries (core/rendezvous). The core declares these
// interfaces and holds the parts through them; the later layers implement
// them, so the core never includes those layers. Every member runs on the
// core's state queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/append_source_report.h"
#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/carrier_stage_progress.h"
#include "core/model/effect_anchor.h"
#include "platform/dispatch.h"
#include "platform/uuid.h"

namespace morve {

// The live lifetime of one write (V2BrokerLiveLifetime).
class V2BrokerLiveLifetimePort {
 public:
  virtual ~V2BrokerLiveLifetimePort() = default;

  // The anchor the lifetime was built for; fixed, readable from any thread.
  virtual const std::shared_ptr<V2BrokerEffectAnchor>& anchor() const = 0;
  // True while the lifetime stands at its first stage, the target
  // revalidated and nothing opened yet.
  virtual bool atTargetRevalidated() const = 0;
  // Opens the Disk Arbitration session on the target and unmounts it.
  virtual void prepareSessionWritableAcquisition() = 0;
  // The client is gone: the lifetime gives back what it holds. Never fails.
  virtual void connectionLost() = 0;
  // True when the lifetime holds nothing native any more: no descriptor,
  // claim, carrier record or verifier descriptor.
  virtual bool nativeResourcesReleased() const = 0;
  // The case name of the stage the write has reached, such as
  // "carrierActive"; the client's reads and the cancel record it.
  virtual std::string_view stageName() const = 0;
  // Whether the writer was stopped by a cancel before it finished.
  virtual bool cancelledWriter() const = 0;
  // Whether the host-return window has completed.
  virtual bool hostReturnWindowComplete() const = 0;
  // Whether a host-return sample taken now would complete the window: the
  // client that asks for the host-return challenge a minute after the
  // release need not wait for the phase observer's next tick.
  virtual bool hostReturnSampleDue() const { return false; }
  // Starts the phase observer afresh after a cancel at writerReleased,
  // where it would otherwise wait for a verifier that never comes.
  virtual void restartPhaseObserver() = 0;
  // The current report of the append dispatcher the captured target was
  // handed to; nothing while the lifetime holds no dispatcher.
  virtual std::optional<V2AppendSourceReport> appendSourceReport() const { return std::nullopt; }
};

// The slot's carrier registry (V2CarrierRendezvousRegistry).
class V2BrokerCarrierRegistryPort {
 public:
  virtual ~V2BrokerCarrierRegistryPort() = default;

  // The process ID of the carrier registered for exactly `binding` in
  // `role` and still usable; throws V2BrokerError replay otherwise.
  virtual std::int32_t registeredPeerPID(const V2CarrierOperationBinding& binding,
                                         std::string_view role) const = 0;
  // The progress of the carrier registered for `operation` and `session`
  // with a lent descriptor, from its console transcript; nothing when there
  // is none. `totalBytes` is the frozen payload's size.
  virtual std::optional<V2GuestVisualProgress> visualProgress(const Uuid& operation, const Uuid& session,
                                                              std::uint64_t totalBytes) const = 0;
};

// The slot's registry of read-only product probes
// (V2ProductReadOnlyProbeRegistry).
class V2BrokerProbeRegistryPort {
 public:
  virtual ~V2BrokerProbeRegistryPort() = default;

  // The state queue the registry runs on.
  virtual const std::shared_ptr<SerialQueue>& queue() const = 0;
  // True exactly when no probe holds a claim and nothing is quarantined.
  virtual bool retirementReady() const = 0;
};

}  // namespace morve
