// The broker's append phase transport: one object that the daemon creates
// once and every slot shares. It admits a phase, records the status the
// runtime client starts the phase's carrier from, and on a thread of its own
// accepts that carrier, enrols it with the dispatcher, lends it the target,
// collects its transcript while publishing progress, awaits its exit and
// retires it. Dispatcher calls run on the starting slot's state queue; the
// transport's own state has a lock of its own, since four slots' queues
// read it. Every change of its phase record counts one revision of its
// status watch, which the waiting status calls wait on.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/append/append_consumer_session.h"
#include "core/append/append_phase_admission.h"
#include "core/append/append_phase_transport.h"
#include "core/append/append_status_watch.h"

namespace morve {

struct AppendRootTransportState;

// How the transport reaches the phase admission: production's calls
// AppendPhaseAdmission (append_phase_admission_seam.cpp); tests give their
// own.
struct AppendPhaseAdmissionSeam {
  std::function<AppendPhaseAdmission(const Json& preparation, const AppendDispatchBinding& binding, int phase,
                                     std::uint32_t uid, std::uint32_t audit, const Bytes& reference,
                                     const std::optional<Bytes>& baseline, std::uint64_t expectedRdev,
                                     bool ownedFixture, const std::optional<Bytes>& verifiedTree)>
      validate;
  std::function<std::unique_ptr<AppendPhysicalConsumerSession>(AppendPhaseAdmission& admission)> accept;
  std::function<void(const AppendPhaseAdmission& admission)> cleanup;

  static AppendPhaseAdmissionSeam production();
};

class AppendRootTransport final : public AppendPhaseTransport {
 public:
  // The daemon's transport, over the real admission; `retired` is the
  // capture provider's transcript check.
  static std::shared_ptr<AppendRootTransport> production(AppendPhaseRetiredHook retired);

  AppendRootTransport(AppendPhaseRetiredHook retired, AppendPhaseAdmissionSeam admission);
  // A running phase goes on to its end on its own thread, which shares the
  // state, the core and the dispatcher; nothing of it refers to this object.
  ~AppendRootTransport() override;
  AppendRootTransport(const AppendRootTransport&) = delete;
  AppendRootTransport& operator=(const AppendRootTransport&) = delete;

  // Called on `core`'s state queue, as the control channel runs.
  void start(const std::shared_ptr<V2BrokerCore>& core, const std::shared_ptr<AppendDispatcher>& dispatcher,
             const AppendDispatchBinding& binding, const V2ValidatedPeer& peer, const Json& request,
             const Bytes& reference, const std::optional<Bytes>& baseline, std::uint64_t rdev,
             bool ownedFixture = false, AppendPhaseRetiredHook onRetired = {}) override;
  AppendPhaseStatus status() const override;
  std::uint64_t revision() const override;
  std::optional<AppendVisualProgressSample> visualProgress() const override;
  bool cancelActiveConsumer(const AppendDispatchBinding& binding) override;
  // False also while a start is admitting a phase.
  bool recoveryReady() const override;
  void completeRecovery() override;

  // The watch of the phase record, for the listener that parks the waiting
  // status calls (parkAppendStatusWaits).
  const std::shared_ptr<AppendStatusWatch>& statusWatch() const;

 private:
  std::shared_ptr<AppendRootTransportState> state_;
};

// The payload bytes a reference document announces ("included" ->
// "total_payload_bytes", a whole number); 0 for anything else, a document
// that does not parse included.
std::uint64_t appendReferenceTotalBytes(const Bytes& reference);

// The text a phase's end records for `error`: the case name for this
// system's error families, the platform's text for a system error.
std::string appendPhaseFailureReason(const std::exception_ptr& error);

}  // namespace morve
