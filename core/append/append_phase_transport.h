// The broker's side of one append phase at a time: the control channel asks
// it to admit and run a phase, reads its status and progress, and has it
// write the cancel request a running phase's guest watches. One transport
// serves the whole broker process; at most one phase is active in it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/append/append_records.h"
#include "core/append/append_visual_progress.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

class AppendDispatcher;
class V2BrokerCore;
class V2ValidatedPeer;

// What a retired phase's transcript is handed to: the capture provider's
// transcript check (the inspector's listing and free space), or a test's
// hook. A throw fails the phase.
using AppendPhaseRetiredHook = std::function<void(int phase, const Bytes& transcript)>;

// The phase status: empty before the first phase and after recovery, else
// one of the shapes "AWAITING_SIGNED_CONSUMER" (11 entries), "PHASE_RETIRED",
// "PHASE_FAILED" or "TRANSPORT_FAILED" (2 entries each).
using AppendPhaseStatus = std::map<std::string, std::string>;

class AppendPhaseTransport {
 public:
  virtual ~AppendPhaseTransport() = default;

  // Admits request["phase"] (0 to 5) with request["preparation"] for the
  // requesting peer and queues its run: accept the signed consumer, enrol
  // it, lend it the target, collect its transcript, await its exit and
  // retire it. Returns once the phase is admitted. V2BrokerError outOfOrder
  // for a phase active, a phase or preparation missing or malformed, a peer
  // without uid or audit session, or a phase the report no longer allows;
  // the dispatcher's and the admission's errors unchanged. A refused start
  // changes nothing. `onRetired`, when given, replaces the transport's own
  // retirement hook.
  virtual void start(const std::shared_ptr<V2BrokerCore>& core, const std::shared_ptr<AppendDispatcher>& dispatcher,
                     const AppendDispatchBinding& binding, const V2ValidatedPeer& peer, const Json& request,
                     const Bytes& reference, const std::optional<Bytes>& baseline, std::uint64_t rdev,
                     bool ownedFixture = false, AppendPhaseRetiredHook onRetired = {}) = 0;
  virtual AppendPhaseStatus status() const = 0;
  // The phase record's revision: it grows with every change of the record.
  // Read it before status(): a reply then never shows a revision newer than
  // its record.
  virtual std::uint64_t revision() const = 0;
  virtual std::optional<AppendVisualProgressSample> visualProgress() const = 0;
  // Writes "cancel.req" into the active phase's control folder: true when
  // written, false when no phase is active. V2BrokerError bindingDrift when
  // the active phase is not of `binding` or its control folder lies outside
  // the staging root.
  virtual bool cancelActiveConsumer(const AppendDispatchBinding& binding) = 0;
  // No phase is active.
  virtual bool recoveryReady() const = 0;
  // Empties the status and the progress; V2BrokerError outOfOrder while a
  // phase is active.
  virtual void completeRecovery() = 0;
};

}  // namespace morve
