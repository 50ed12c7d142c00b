/*
 * Creates the broker core, confines it to its state queue, and installs, hands out and drops the
 * ports and source evidence it holds. `create` gives each core a serial queue of its own, and the
 * members that touch state call `requireOnStateQueue` first, which takes the place of a lock. The
 * install methods finish their checks before they assign, so a refusal leaves the earlier port in
 * place. Carrier registries are held weakly and must be locked for use, whereas the probe registry
 * and the live lifetime are kept alive by the core.
 */
#include "core/broker/broker_core.h"

#include <utility>

#include "core/model/broker_error.h"
#include "platform/log.h"

namespace morve {

namespace {

const Logger& coreLog() {
  // A local static is initialised once even when threads race to it, which matters because this
  // log is written from off the queue.
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "Core");
  return log;
}

}  // namespace

std::shared_ptr<V2BrokerCore> V2BrokerCore::create(std::shared_ptr<V2BrokerLedger> ledger,
                                                   V2BrokerTrustClass requiredTrust) {
  return create(std::move(ledger), requiredTrust, Environment{});
}

std::shared_ptr<V2BrokerCore> V2BrokerCore::create(std::shared_ptr<V2BrokerLedger> ledger,
                                                   V2BrokerTrustClass requiredTrust,
                                                   Environment environment) {
  if (!ledger) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  // make_shared needs a public constructor; the tag, a private type, marks that constructor as
  // meant for this function.
  return std::make_shared<V2BrokerCore>(PrivateTag{}, std::move(ledger), requiredTrust,
                                        std::move(environment));
}

V2BrokerCore::V2BrokerCore(PrivateTag, std::shared_ptr<V2BrokerLedger> ledger,
                           V2BrokerTrustClass requiredTrust, Environment environment)
    : stateQueue_(SerialQueue::create(std::string(stateQueueLabel))),
      ledger_(std::move(ledger)),
      requiredTrust_(requiredTrust),
      environment_(std::move(environment)) {}

V2BrokerCore::~V2BrokerCore() = default;

void V2BrokerCore::requireOnStateQueue(std::string_view member) const {
  if (stateQueue_->isCurrent()) return;
  // Touching the core from another thread is a programming error that would
  // race with the queue: say so where it will be seen, then refuse.
  const std::string caller = "V2BrokerCore." + std::string(member);
  // Logged first, because the call below throws.
  coreLog().write(LogLevel::fault, caller + " called off the state queue");
  stateQueue_->requireCurrent(caller);
}

V2BrokerLedger& V2BrokerCore::ledger() const {
  requireOnStateQueue("ledger");
  // The check covers only the handing out of the reference; the caller must stay on the queue for
  // as long as it uses it.
  return *ledger_;
}

V2BrokerCore::State& V2BrokerCore::mutableState() {
  requireOnStateQueue("state");
  return state_;
}

const V2BrokerCore::State& V2BrokerCore::state() const {
  requireOnStateQueue("state");
  return state_;
}

void V2BrokerCore::installCarrierRegistry(
    const std::shared_ptr<V2BrokerCarrierRegistryPort>& registry) {
  requireOnStateQueue("installCarrierRegistry");
  if (!registry) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  // A registry that has died counts as none, so another may follow it; only a living one gives
  // replay.
  if (!carrierRegistry_.expired()) throw V2BrokerError(V2BrokerErrorCode::replay);
  carrierRegistry_ = registry;
  // The slot's registry is also what the terminals retire carriers through.
  if (auto retirement = std::dynamic_pointer_cast<V2BrokerCarrierRetirement>(registry)) {
    carrierRetirement_ = retirement;
  }
}

std::shared_ptr<V2BrokerCarrierRegistryPort> V2BrokerCore::carrierRegistry() const {
  requireOnStateQueue("carrierRegistry");
  return carrierRegistry_.lock();
}

void V2BrokerCore::installRetirementProbe(
    std::shared_ptr<V2BrokerProbeRegistryPort> registry) {
  requireOnStateQueue("installRetirementProbe");
  // A registry on another queue would touch its state from another thread
  // than the core that consults it.
  if (!registry || registry->queue() != stateQueue_) {
    throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  }
  // This registry is held strongly, so unlike the carrier registry it cannot expire to make room
  // for another.
  if (retirementProbe_) throw V2BrokerError(V2BrokerErrorCode::replay);
  retirementProbe_ = std::move(registry);
}

std::shared_ptr<V2BrokerProbeRegistryPort> V2BrokerCore::retirementProbe() const {
  requireOnStateQueue("retirementProbe");
  return retirementProbe_;
}

void V2BrokerCore::installLiveLifetime(std::shared_ptr<V2BrokerLiveLifetimePort> lifetime,
                                       const V2BrokerEffectAnchor& anchor) {
  requireOnStateQueue("installLiveLifetime");
  // Runs first, so a stale anchor gives this check's own error and not the replay below.
  requireCurrent(anchor);
  // The null test must come before the call to `anchor()`. Addresses are compared, so a lifetime
  // built for a different anchor object with equal contents is refused.
  if (liveLifetime_ || !lifetime || lifetime->anchor().get() != &anchor) {
    throw V2BrokerError(V2BrokerErrorCode::replay);
  }
  liveLifetime_ = std::move(lifetime);
}

std::shared_ptr<V2BrokerLiveLifetimePort> V2BrokerCore::liveLifetime() const {
  requireOnStateQueue("liveLifetime");
  return liveLifetime_;
}

std::shared_ptr<V2BrokerLiveLifetimePort> V2BrokerCore::detachLiveLifetime() {
  requireOnStateQueue("detachLiveLifetime");
  // The core's pointer is null from here on; the lifetime lives on only through the returned
  // pointer and other holders, so ignoring the result may destroy it at once.
  return std::exchange(liveLifetime_, nullptr);
}

const V2BrokerCore::OperationSet& V2BrokerCore::terminalizedOperations() const {
  requireOnStateQueue("terminalizedOperations");
  return terminalizedOperations_;
}

void V2BrokerCore::markTerminalized(const Uuid& operation) {
  requireOnStateQueue("markTerminalized");
  // Marking the same operation again changes nothing, since this is a set.
  terminalizedOperations_.insert(operation);
}

void V2BrokerCore::resetAppendSourceObservations(const std::optional<Uuid>& operation) {
  requireOnStateQueue("resetAppendSourceObservations");
  // The flags and evidence are cleared together with the change of operation, so nothing observed
  // for the previous one counts for the next.
  state_.appendSourceObservationOperation = operation;
  state_.appendOwnersClosed = false;
  state_.appendSourceAfterComplete = false;
  state_.appendHostSourceComplete = false;
  dropSourceEvidence();
}

// Makes no queue check of its own and relies on the caller's.
void V2BrokerCore::dropSourceEvidence() {
  state_.sourceChallenge.reset();
  state_.delegatedSourceEvidence.reset();
  state_.delegatedSourceAfterEvidence.reset();
  state_.delegatedHostReturnSourceEvidence.reset();
  state_.sourceAfterProducerPID.reset();
}

bool V2BrokerCore::sourceEvidenceSlotAvailable(std::string_view purpose, bool beforePending,
                                               bool beforeQualified, bool afterPresent) {
  // With nothing pending, qualified or held only SOURCE_BEFORE is allowed; with the before-run
  // evidence qualified only SOURCE_AFTER; while it is still pending, neither.
  if (purpose == purposeSourceBefore) return !beforePending && !beforeQualified && !afterPresent;
  if (purpose == purposeSourceAfter) return !beforePending && beforeQualified && !afterPresent;
  return false;
}

}  // namespace morve
