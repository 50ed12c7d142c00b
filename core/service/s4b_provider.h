// The batch provider: the broker daemon's process-wide tables (each slot's
// core and receipt store, which the daemon's start-up in broker-daemon/
// fills, and the provider epoch) and the operations on them. The tables are
// read and written only under `lock()`; no provider operation waits for a
// queue while it holds it.
//
// Its operations: capture admission and activation through
// the activation gate, failure and cleanup of targets and batches, the JSON
// batch control and the one-second return monitor. Their tables are in
// batch_provider_state.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/durable_receipt_store.h"
#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/service/batch_provider_state.h"
#include "platform/bytes.h"
#include "platform/xpc.h"

namespace morve {

// Everything the provider keeps for the daemon's life, in one object: the
// lock, each slot's core and receipt store, the epoch, the batch tables and
// the clock the return monitor samples with.
struct S4ProviderTables {
  std::recursive_mutex lock;
  // Under `lock`: the core of each slot in slot order, and each slot's
  // receipt store.
  std::vector<std::shared_ptr<V2BrokerCore>> cores;
  std::map<int, std::shared_ptr<S4DurableReceiptStore>> stores;
  // Drawn at first read.
  std::optional<std::string> epoch;
  S4BatchState batch;
  std::function<double()> monitorClock = systemMonitorClock();

  // The system's uptime in seconds.
  static std::function<double()> systemMonitorClock();
};

class S4BProvider {
 public:
  S4BProvider() = delete;

  // The provider's one object of tables in this process.
  static S4ProviderTables& tables();

  static std::recursive_mutex& lock();
  // Runs `work` with lock() let go when this thread holds it only through
  // the append route of control(); otherwise runs it as it is. For work that
  // may wait long on something outside the broker (an append phase's
  // initial RAM disk check), so that no other slot's request waits on it.
  static void withoutAppendRouteLock(const std::function<void()>& work);

  // Under lock(): the core of each slot in slot order, and each slot's
  // receipt store.
  static std::vector<std::shared_ptr<V2BrokerCore>>& cores();
  static std::map<int, std::shared_ptr<S4DurableReceiptStore>>& stores();

  // The slot of `core` (its index in cores()), nothing for a core of no slot.
  static std::optional<int> slot(const V2BrokerCore& core);

  // The provider epoch: a lowercase UUID drawn at first read in each process.
  static std::string epoch();
  // Replaces the epoch with a fresh lowercase UUID and returns it.
  static std::string renewEpoch();

  // Under lock(): the batch tables.
  static S4BatchState& batchState();

  // The batch road's way into the provider (S4BatchProviderPort over the
  // operations below), for the slot services and the release witnesses.
  static std::shared_ptr<S4BatchProviderPort> port();

  // Capture admission and activation, on the slot core's state queue, each
  // under lock() from its first read to its last write. The append owner's
  // core is handed to the append capture provider (activation refuses it,
  // AppendDispatchError format).
  //
  // The slot is registered in the admitted, unrevoked batch, has not
  // captured, its binding's source journal anchor is 64 characters and
  // agrees with the other slots' bindings (anchor and source identity, a
  // different operation): records the binding. replay, bindingDrift.
  static void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding);
  // Records the captured master in the gate and the tables, makes and keeps
  // the slot's release witness, logs S4B_MASTER_CAPTURED. bindingDrift, the
  // gate's refusal, the witness's refusal (the capture stays recorded).
  static void acceptCaptured(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& admission);
  // The gate lets the slot run ("morv" registrations only); logs
  // S4B_JOB_ACTIVE. bindingDrift, the gate's refusal.
  static void activate(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& current);

  // The append capture provider's entries the live operation and the phase
  // transport reach it through, without the lock held over the call. The
  // live operation lost the client owning `dispatcher`'s append: nothing
  // without a provider. A retired phase's transcript: outOfOrder without a
  // provider, else the provider's own refusal.
  static void ownerLost(const std::shared_ptr<V2BrokerCore>& core, const std::shared_ptr<AppendDispatcher>& dispatcher);
  static void acceptPhaseTranscript(int phase, const Bytes& transcript);

  // Failure and cleanup; none reports an error. A stopped slot's cleanup
  // (cooperative stop, capture clean-up, return observer) runs later on the
  // slot's own state queue.
  //
  // Fails the admitted batch: revokes the gate, records the shared failure
  // and stops every slot.
  static void fail(const std::string& reason);
  // Stops the core's target where the batch allows it, otherwise the batch.
  static void failTarget(const std::shared_ptr<V2BrokerCore>& core, const std::string& reason, bool cancelled = false);
  // A failure of the core's live operation; `targetReason` when it is the
  // target's own, except "JOURNAL_IO_FAILURE", which fails any admitted
  // batch under that name. Anything else acts in a "Parallel" batch only.
  static void nativeFailure(const std::shared_ptr<V2BrokerCore>& core, const std::optional<std::string>& targetReason);
  // The client connection that owns the core's session ended: that slot's
  // runtime client is gone, which stops its target alone
  // ("TARGET_CLIENT_LOST"). Acts in a "Parallel" batch only.
  static void ownerInvalidated(const std::shared_ptr<V2BrokerCore>& core);
  // The broker diagnostics of the core's registered operation for a control
  // request of its registered client, or nothing.
  static std::optional<Json> failureDiagnostic(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer,
                                               const Bytes& data);

  // ---- Service retirement, recovery and the execution cycle
  // (service_retirement.cpp, execution_cycle.cpp), each under lock() ----

  // The slot of `core`; a core of no slot is a programming error and stops
  // the process ("unknown core").
  static int requireSlot(const V2BrokerCore& core);
  // Whether a signal-0 probe of `pid` says no such process exists (ESRCH);
  // any other outcome, success included, counts as alive.
  static bool processGone(std::int32_t pid);

  // True while a retirement is latched; otherwise whether the installer's
  // maintenance interlock blocks new work.
  static bool retiring();
  // Takes, renews, hands over or (with `cancel`) withdraws the retirement
  // latch. untrustedPeer: a token that is not a UUID, or a peer that is not
  // production-signed, lacks a uid, audit session or pid, is root, has audit
  // session 0 or a pid of 1 or less. outOfOrder: the latch is held under
  // another token or by another owner who is alive, or of another user or
  // session that has not ended, or a cancel by anyone but the holder.
  static void retirementLatch(const std::string& token, const V2ValidatedPeer& peer, bool cancel);
  // Whether the slot of `core` is idle and released as far as the provider
  // knows, for this peer.
  static bool retirementReady(const V2BrokerCore& core, const V2ValidatedPeer& peer);
  static void recordRecoverySlot(const V2BrokerCore& core, bool ready);
  // Empties the batch state and returns the new epoch. outOfOrder unless the
  // peer holds the latch under `token`, the epoch is `expectedEpoch`, all
  // four slots reported and are ready, and no append phase is active.
  static std::string completeRecovery(const std::string& token, const V2ValidatedPeer& peer,
                                      const std::string& expectedEpoch);
  // Disables the daemon's own unit at the end of a retirement and answers
  // whether the service is no longer registered; the latch stays (no new
  // work until a recovery or a new daemon). outOfOrder unless the peer holds
  // the latch under `token` and all four slots reported ready under it;
  // untrustedPeer unless the peer is the ordinary user at the console
  // (logind's active user of seat0, at least UID_MIN and not nobody);
  // productionUnavailable when the service manager cannot be asked.
  static bool completeRetirement(const std::string& token, const V2ValidatedPeer& peer);
  // What disables the unit (the service manager's by default; an empty one
  // restores it): answers whether the service is no longer registered.
  static void setUnitRetirementForTesting(std::function<bool()> retire);

  // Whether any batch or service state would need a cycle's reset; the same
  // answer for every core.
  static bool cycleNeedsReset(const V2BrokerCore& core);
  // Whether every registered batch owner has exited and is of the peer's
  // user and audit session, or of an audit session that has ended.
  static bool cycleOwnersExpired(const V2ValidatedPeer& peer);
  // Records one slot's assessment; outOfOrder unless the peer holds the
  // latch under `token`. A new token starts a new cycle.
  static void cycleAssess(const V2BrokerCore& core, const V2ValidatedPeer& peer, const std::string& token,
                          bool eligible, bool hadState);
  static bool cycleCanPrepare(const std::string& token, const V2ValidatedPeer& peer);
  // outOfOrder unless the cycle is preparable.
  static void cycleRecordStopped(const V2BrokerCore& core, const std::string& token, const V2ValidatedPeer& peer,
                                 bool stopped);
  // Empties the batch state, renews the epoch when the cycle found state,
  // ends the retirement and returns the epoch in force. outOfOrder: a stale
  // epoch, a cycle that is not preparable, fewer than four slots stopped, an
  // append phase active or an append core set.
  static std::string completeExecutionCycle(const std::string& token, const V2ValidatedPeer& peer,
                                            const std::string& expectedEpoch);

  // The batch control of a JSON document that is not a service document.
  static Bytes control(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& data);

  // The one-second monitor of a slot, on its core's state queue: samples the
  // slot's return observer and records its cleanup receipt, or writes the
  // success receipt of a durable live terminal; marks the slot returned in
  // the gate, or fails the target or batch.
  static void monitor(const std::shared_ptr<V2BrokerCore>& core);
  // The monotonic seconds the monitor samples with; the system's uptime
  // unless a test sets its own; an empty one restores the uptime.
  static void setMonitorClockForTesting(std::function<double()> clock);
};

}  // namespace morve
