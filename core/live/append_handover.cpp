/*
 * Moves a captured target from its live lifetime into an append dispatcher and later closes the
 * operation behind it. Control runs from appendTakeCaptured through appendTransfer, which leaves
 * the dispatcher in the lifetime; the return witness is built against that dispatcher,
 * appendReleaseContext retires the carriers and writes the terminal row, and
 * appendFinishSourceContext drops the dispatcher once a receipt exists. The steps share the
 * lifetime's handle slots and the core's state, above all the operation under observation. A step
 * taken too early is refused with V2BrokerError, except the finish, which then does nothing.
 */
#include "core/live/append_handover.h"

#include "core/broker/journal_row_values.h"
#include "core/live/batch_lifetime_access.h"
#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/source/frozen_manifest_inspection.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;
using Access = V2BatchLifetimeAccess;

// With no observation set this is false for any operation, so the checks built on it refuse.
bool underObservation(const V2BrokerCore& core, const Uuid& operation) {
  const std::optional<Uuid>& observed = core.state().appendSourceObservationOperation;
  return observed.has_value() && *observed == operation;
}

// Provider-side stand-in for the slot of a core the batch provider does not
// know: the append road reads no slot.
class NoSlotProvider : public S4BatchProviderPort {
 public:
  std::optional<int> slot(const V2BrokerCore&) override { return 0; }
  void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>&, const V2BrokerBinding&) override {}
  void acceptCaptured(const std::shared_ptr<V2BrokerCore>&, const S4CapturedAdmission&) override {}
  void activate(const std::shared_ptr<V2BrokerCore>&, const S4CapturedAdmission&) override {}
  void fail(const std::string&) override {}
  std::string sourceSnapshotDigest(const Bytes&) override { return {}; }
  bool parallelFolderSourceAllowed(const Bytes&) override { return false; }
};

// The session of `operation`: the active one, or the one a lost client left
// moved aside, whose journal the append closes all the same.
const V2BrokerCore::Session& sessionOf(const V2BrokerCore& core, const Uuid& operation) {
  // The orphaned session counts only while no session is active. With another operation active,
  // even a matching orphan ends in outOfOrder.
  const V2BrokerCore::State& state = core.state();
  if (state.active && state.active->binding.operationUUID == operation) return *state.active;
  if (!state.active && state.orphaned && state.orphaned->binding.operationUUID == operation) return *state.orphaned;
  throw V2BrokerError(Code::outOfOrder);
}

// The append road's terminal row, directly after the session's last known
// row, so that no operation counts as terminalized without one. A row an
// earlier attempt already made durable is adopted, and one the session
// already stands at is kept: the row is never written twice.
void journalAppendTerminal(V2BrokerCore& core, const Uuid& operation) {
  // Held by value, so the digest and sequence used below stay those read here, whatever the core
  // does to its session.
  const V2BrokerCore::Session session = sessionOf(core, operation);
  const Json last = core.ledger().last(operation);
  // Take a session at sequence 7. A terminal last row at 7 means nothing is left to do; a terminal
  // row at 8 whose "previous" is the session's digest is adopted; an ordinary row at 7 gets a new
  // terminal row at 8. Anything else is a mismatch.
  const bool terminal = journal_row::textIs(last, "phase", V2AppendHandOver::terminalPhase);
  if (terminal && journal_row::standsAt(last, session.journalDigest, session.sequence)) return;
  if (terminal && journal_row::sequenceIs(last, session.sequence + 1) &&
      journal_row::textIs(last, "previous", session.journalDigest)) {
    core.appendTerminalJournaled(operation, journal_row::textOf(last, "digest"), session.sequence + 1);
    return;
  }
  // The new row chains from the session's digest, so the ledger must end exactly there; otherwise
  // the chain would fork or skip a row.
  if (!journal_row::standsAt(last, session.journalDigest, session.sequence)) {
    throw V2BrokerError(Code::journalMismatch);
  }
  const std::uint64_t sequence = session.sequence + 1;
  std::string digest = core.ledger().append(operation, V2AppendHandOver::terminalPhase, session.binding,
                                            session.journalDigest, static_cast<std::int64_t>(sequence), false);
  // The core advances only after the ledger append has returned. If the append throws, the session
  // keeps its old position and a later attempt can compare the ledger with it again.
  core.appendTerminalJournaled(operation, std::move(digest), sequence);
}

}  // namespace

std::pair<Bytes, std::uint64_t> V2AppendHandOver::appendFrozenSource(const V2BrokerCore& core) {
  const std::shared_ptr<V2BrokerQualifiedFrozenManifest>& manifest = core.state().qualifiedManifest;
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(core);
  if (!manifest || manifest->revoked() || !lifetime) return {Bytes{}, 0};
  return {manifest->inspection().canonicalBytes, appendRawRdev(*lifetime)};
}

// Every check comes before appendTransfer, the one step here that hands over the handles, so a
// throw from a check leaves the descriptor and the claim with the lifetime.
std::shared_ptr<AppendDispatcher> V2AppendHandOver::appendTakeCaptured(const std::shared_ptr<V2BrokerCore>& core,
                                                                       const AppendDispatchBinding& binding) {
  const V2BrokerCore::State& state = core->state();
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  const auto drift = [] { return V2BrokerError(Code::bindingDrift); };
  // The anchors are compared by address: another anchor with equal contents is refused. The null
  // test comes first because two null pointers would compare equal.
  if (!state.active || !lifetime || !state.active->effectAnchor ||
      state.active->effectAnchor.get() != lifetime->anchor().get() ||
      state.active->phase != V2BrokerPhase::destructiveIntentDurable) {
    throw drift();
  }
  const V2BrokerBinding& bound = state.active->binding;
  // The identifier is compared as text in lowercase form, so the same UUID written in capitals
  // counts as drift.
  if (binding.operationId != bound.operationUUID.lowercase() || !underObservation(*core, bound.operationUUID)) {
    throw drift();
  }
  if (binding.targetIdentity != bound.targetTokenDigest || binding.generation != bound.targetGeneration ||
      binding.sourceDigest != bound.manifestDigest || binding.profileDigest != bound.profileDigest) {
    throw drift();
  }
  if (lifetime->stage() != Stage::daClaimed) throw drift();
  const std::shared_ptr<V2PhysicalOperationCoordinator> coordinator = state.coordinator;
  const std::shared_ptr<V2BrokerQualifiedFrozenManifest> manifest = state.qualifiedManifest;
  if (!coordinator || !manifest || manifest->revoked()) throw drift();
  const V2SourceShareContract source = coordinator->source();

  core->requireCurrent(*lifetime->anchor());
  // With a delegated producer neither re-observation runs here; the witness's checks later read
  // the completion flags in the core's state instead.
  if (!manifest->delegatedSourceProducer()) {
    manifest->sourceAnchor().reobserve(source);
    source.reobserve();
  }
  NoSlotProvider noSlot;
  // Size and sector come from an admission made now, not from remembered values. A binding for
  // 512-byte sectors is refused against a 4096-byte admission even if the capacities agree.
  const S4CapturedAdmission admission = V2BatchRoad::s4CapturedAdmission(*lifetime, noSlot);
  if (admission.bytes != binding.capacity || admission.sector != binding.logicalSector) throw drift();
  return appendTransfer(*lifetime, binding);
}

std::shared_ptr<AppendDispatcher> V2AppendHandOver::appendTransfer(V2BrokerLiveLifetime& lifetime,
                                                                   const AppendDispatchBinding& binding) {
  // References to the lifetime's own slots, not copies: appendNativeOwnersTransferredAndClosed
  // later reads the same slots and wants the handles gone from them.
  std::shared_ptr<AppendDispatcher>& held = Access::appendDispatcher(lifetime);
  alpha_live_fd*& fd = Access::fd(lifetime);
  v2_phaseb_da_handle*& da = Access::da(lifetime);
  if (lifetime.stage() != Stage::daClaimed || held || Access::remoteCarrier(lifetime) != nullptr ||
      Access::verifierCarrier(lifetime) != nullptr || fd == nullptr || da == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  // Both bindings are read while the lifetime still holds the handles they describe.
  const alpha_fd_binding fdBinding = lifetime.fdBinding();
  const v2_phaseb_da_binding daBinding = lifetime.daBinding();
  std::shared_ptr<AppendDispatcher> dispatcher = AppendDispatcher::takePhysical(binding, fd, da, fdBinding, daBinding);
  // Stored only once the dispatcher exists, so a refusal leaves the slot empty. From here the
  // lifetime and the caller share ownership.
  held = dispatcher;
  return dispatcher;
}

std::shared_ptr<AppendRootReturnWitness> V2AppendHandOver::appendReturnWitness(
    const std::shared_ptr<V2BrokerCore>& core, const AppendDispatchBinding& binding) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  if (!lifetime || !Access::appendDispatcher(*lifetime)) throw V2BrokerError(Code::outOfOrder);
  const Uuid operation = lifetime->anchor()->binding().operationUUID;
  if (binding.operationId != operation.lowercase() || !underObservation(*core, operation)) {
    throw V2BrokerError(Code::outOfOrder);
  }
  const V2BrokerCore::State& state = core->state();
  if (!state.coordinator || !state.qualifiedManifest || !state.active) throw V2BrokerError(Code::outOfOrder);

  // The functions below run after this call returns, so they capture copies of the binding, the
  // canonical bytes and the source contract instead of references into the core's state. The
  // captured shared pointer keeps the core itself alive.
  const V2BrokerBinding session = state.active->binding;
  const bool delegated = state.qualifiedManifest->delegatedSourceProducer();
  const Bytes canonical = state.qualifiedManifest->inspection().canonicalBytes;
  const V2SourceShareContract source = state.coordinator->source();
  // The text was just found equal to a UUID's own lowercase form, so the parse has a value to
  // dereference.
  const Uuid appendOperation = *Uuid::parse(binding.operationId);

  // Returns true or throws, never false. Without a delegated producer it repeats the manifest
  // inspection against the copied bytes, and a failed inspection leaves as its exception.
  auto sourceAfter = [core, session, delegated, canonical, source] {
    if (!underObservation(*core, session.operationUUID)) throw V2BrokerError(Code::bindingDrift);
    if (!delegated) {
      (void)V2FrozenManifestInspector::inspect(ByteView(canonical), session, source);
      return true;
    }
    const V2BrokerCore::State& now = core->state();
    // Both reports are needed. With only appendSourceAfterComplete set this throws
    // sourceShareMismatch, while sourceStable below already returns true.
    if (now.appendSourceAfterComplete && now.appendHostSourceComplete) return true;
    throw V2BrokerError(Code::sourceShareMismatch);
  };
  auto sourceStable = [core, session, delegated, source] {
    if (!underObservation(*core, session.operationUUID)) throw V2BrokerError(Code::bindingDrift);
    if (delegated) return core->state().appendSourceAfterComplete;
    source.reobserve();
    return true;
  };
  // Can turn true only after appendReleaseContext has run to its end, since marking the operation
  // terminalized is its last step. It is false again once the core observes another operation or
  // none.
  auto serviceClosed = [core, session, lifetime, appendOperation] {
    return underObservation(*core, session.operationUUID) && core->state().appendOwnersClosed &&
           appendNativeOwnersTransferredAndClosed(*lifetime) &&
           core->terminalizedOperations().contains(appendOperation);
  };
  const std::optional<v2_phaseb_roots>& roots = Access::places(*lifetime).roots;
  return std::make_shared<AppendRootReturnWitness>(lifetime->snapshot(), std::move(sourceAfter),
                                                   std::move(sourceStable), std::move(serviceClosed),
                                                   roots ? &*roots : nullptr);
}

void V2AppendHandOver::appendReleaseContext(const std::shared_ptr<V2BrokerCore>& core,
                                            const std::shared_ptr<AppendDispatcher>& dispatcher) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  // The caller must present the very dispatcher the lifetime holds; another one for the same
  // operation is refused.
  if (!lifetime || !dispatcher || Access::appendDispatcher(*lifetime) != dispatcher) {
    throw V2BrokerError(Code::outOfOrder);
  }
  const Uuid operation = lifetime->anchor()->binding().operationUUID;
  if (!underObservation(*core, operation) || dispatcher->snapshot().cleanup != AppendDispatcher::cleanupClosed ||
      !appendNativeOwnersTransferredAndClosed(*lifetime)) {
    throw V2BrokerError(Code::outOfOrder);
  }
  // This comes before the registry is asked, so the closed owners stay on record even when the
  // carriers cannot be retired yet.
  core->appendNativeOwnersClosed();
  const std::shared_ptr<V2BrokerCarrierRetirement> registry = core->carrierRetirement();
  if (!registry || !registry->canTeardown(operation)) throw V2BrokerError(Code::outOfOrder);
  registry->teardownAfterObservedExit(operation);
  // The row is journaled before the operation is marked. If journaling throws, the operation stays
  // unmarked and serviceClosed keeps returning false.
  journalAppendTerminal(*core, operation);
  core->markTerminalized(operation);
}

void V2AppendHandOver::appendFinishSourceContext(const std::shared_ptr<V2BrokerCore>& core) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  if (!core->state().appendOwnersClosed || !lifetime) return;
  // A reference, so the reset below empties the lifetime's slot. The local shared pointer keeps
  // the lifetime, and with it this slot, alive while the core clears its state.
  std::shared_ptr<AppendDispatcher>& dispatcher = Access::appendDispatcher(*lifetime);
  // Without a receipt the dispatcher stays in place, so dispatcherOf still returns it and this
  // call can be repeated later.
  if (!dispatcher || !dispatcher->snapshot().receipt) return;
  core->resetAppendSourceObservations(std::nullopt);
  dispatcher.reset();
  core->appendSourceContextFinished();
}

// Tests only that the slots are empty, which also holds for a lifetime that never had handles;
// callers therefore check the dispatcher or the owners-closed flag as well. A borrowed descriptor
// counts as absent only when negative, so 0 is an open one.
bool V2AppendHandOver::appendNativeOwnersTransferredAndClosed(const V2BrokerLiveLifetime& lifetime) {
  return Access::fd(lifetime) == nullptr && Access::da(lifetime) == nullptr &&
         Access::remoteCarrier(lifetime) == nullptr && Access::verifierCarrier(lifetime) == nullptr &&
         Access::verifierBorrowedRWFD(lifetime) < 0;
}

std::uint64_t V2AppendHandOver::appendRawRdev(const V2BrokerLiveLifetime& lifetime) {
  return lifetime.snapshot().raw_rdev;
}

std::shared_ptr<AppendDispatcher> V2AppendHandOver::dispatcherOf(const V2BrokerLiveLifetime& lifetime) {
  return Access::appendDispatcher(lifetime);
}

bool V2AppendHandOver::appendSourceAfterEligible(const V2BrokerCore& core) {
  return core.appendSourceAfterEligible();
}

}  // namespace morve
