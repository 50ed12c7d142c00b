/*
 * Moves a live write from its running carrier to its last journal row. phaseTick acts on the
 * lifetime's stage: it waits for the writer's exit, rests until verifierPeerEnrolled hands the
 * target to the verifier and starts the observer again, then checks the source, lets the native
 * resources go and samples the return to the host. When that window is complete,
 * finalizeLiveSuccess or finalizeLiveCancelled appends three chained closing rows. An exception
 * out of a tick ends in failWrite, which tells the batch provider and then invalidates the
 * session.
 */
#include "core/live/live_driver.h"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "core/bridge/native_callback.h"
#include "core/model/broker_error.h"
#include "core/broker/journal_row_values.h"
#include "core/broker/live_gate_schema.h"
#include "core/broker/runtime_enable.h"
#include "core/live/failure_diagnostics.h"
#include "core/scope/handoff_log.h"
#include "platform/log.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// Three more rows must fit below 2^63 - 1.
constexpr std::uint64_t kTerminalSequenceLimit = 9223372036854775804ull;

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialised.
const Logger& observerLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "Live");
  return log;
}

using journal_row::booleanIs;
using journal_row::sequenceIs;
using journal_row::textIs;

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return "unknown error";
  }
}

// The host-return row the session knows must be the journal's last.
bool lastRowIsHostReturn(V2BrokerCore& core, const V2BrokerCore::Session& session,
                         const std::string& digest) {
  // Digest and sequence together tie the row to the session: a row appended since then would
  // differ in both. The two flags must read false, because the host's return alone does not
  // complete the operation.
  const Json last = core.ledger().last(session.binding.operationUUID);
  return textIs(last, "phase", "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE") &&
         textIs(last, "digest", digest) && sequenceIs(last, session.sequence) &&
         booleanIs(last, "production_complete", false) && booleanIs(last, "ready", false);
}

// Appends one closing row after the session's last known row, reads it
// back and moves session, anchor and coordinator to it.
void appendClosingRow(V2BrokerCore& core, const V2BrokerEffectAnchor& anchor,
                      const V2BrokerBinding& binding, std::string_view phase,
                      const V2LedgerAppend& row, const std::function<bool(const Json&)>& readBack,
                      Code changedSession) {
  // The anchor is compared by address and the binding by value, and the session must stand at the
  // anchor's own digest and sequence. Otherwise the new row would be chained to a predecessor the
  // caller has not checked.
  const V2BrokerCore::State& state = core.state();
  if (!state.active || state.active->effectAnchor.get() != &anchor ||
      !(state.active->binding == binding) || state.active->journalDigest != anchor.ledgerDigest() ||
      state.active->sequence != anchor.sequence()) {
    throw V2BrokerError(changedSession);
  }
  // Copied so that the predecessor's digest and number stay the ones just checked. With the
  // session at 41, the row becomes 42 and carries the digest of 41; the next call then starts from
  // 42.
  V2BrokerCore::Session session = *state.active;
  const std::uint64_t next = session.sequence + 1;
  const std::string digest =
      core.ledger().append(binding.operationUUID, phase, binding, session.journalDigest,
                           static_cast<std::int64_t>(next), false, row);
  // The session moves on only after the row has been read back. On a mismatch it stays at the
  // previous row, although the append itself has already returned.
  const Json last = core.ledger().last(binding.operationUUID);
  if (!textIs(last, "phase", phase) || !textIs(last, "digest", digest) ||
      !sequenceIs(last, next) || !readBack(last)) {
    throw V2BrokerError(Code::journalMismatch);
  }
  core.closingRowJournaled(digest, next);
}

std::string cancelClass(const V2BrokerLiveLifetime& lifetime) {
  // The last answer covers a cancel that cut short neither writer nor verifier, for example one
  // requested while the host's return was being sampled. A cancelled writer is tested first, so
  // the verifier's flag is not consulted then.
  if (lifetime.cancelledWriter()) {
    return lifetime.cancelledCompletedWriter() ? "cancelled-after-writer-complete:no-verifier"
                                               : "clean-cancelled-writer";
  }
  return lifetime.cancelledVerifier() ? "clean-cancelled-read-only-verifier"
                                      : "verified-writer-required-finalization";
}

// Whether `error` is the journal refusing a write (a full or failing state
// disk).
bool journalFailed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const V2BrokerError& failure) {
    return failure.code() == V2BrokerErrorCode::journalIO;
  } catch (...) {
    // Any other error is not the journal's.
  }
  return false;
}

void failWrite(V2BrokerCore& core, V2BrokerLiveLifetime& lifetime, V2LiveCarrierRegistry* registry,
               Stage tickStage, const std::exception_ptr& error) {
  // tickStage is the step the tick was working on, which may differ from the lifetime's present
  // stage. The record needs the session's binding, so it is saved before the session is
  // invalidated below and skipped when none is active.
  if (tickStage == Stage::daReleased && core.state().active) {
    V2LiveFailureDiagnostics::saveHostReturnFailure(lifetime, *core.state().active, error);
  }
  observerLog().write(LogLevel::error,
                      "V2_WRITER_COMPLETION_REJECT stage=" + std::string(text(lifetime.stage())) +
                          " error=" + describe(error));
  // Stopped before the failure is reported, so that no further tick starts on a write that is
  // being given up.
  V2LiveDriver::stopPhaseObserver(core);
  std::optional<std::string> targetReason;
  if (registry) {
    try {
      targetReason = registry->targetFailureReasonAfterObservedExit(lifetime.operationCarrierBinding());
    } catch (const std::exception& error) {
      // The failure is then taken for the session's, not the target's own.
      observerLog().write(LogLevel::error, "V2_WRITER_TARGET_REASON_UNREAD error=" + std::string(error.what()));
    }
  }
  // What failed without a class of the guest still happened to this
  // target's own carrier or its return to the host; only the source checked
  // after the carriers, and the broker's own state disk, are the batch's.
  if (journalFailed(error)) {
    // Overrides whatever reason the registry gave: a state disk that refuses writes concerns the
    // whole batch, even when a carrier failed as well.
    targetReason = std::string(kJournalIoFailure);
  } else if (!targetReason) {
    // Fills in a reason by step. A throw from observeSourceAfter leaves tickStage at
    // verifierReleased or cancelledWriterReleased, matches neither branch and goes out without a
    // reason; a throw from the release right after it counts as this target's host-return failure.
    if (tickStage == Stage::carrierActive || tickStage == Stage::verifierActive) {
      targetReason = std::string(kTargetCarrierFailure);
    } else if (tickStage == Stage::daReleased || tickStage == Stage::sourceAfterStable) {
      targetReason = std::string(kTargetHostReturnFailure);
    }
  }
  // The batch provider hears first, so that a target's own failure stops
  // that target alone before the session's end is taken for a lost owner.
  if (core.environment().nativeFailure) core.environment().nativeFailure(core.shared_from_this(), targetReason);
  core.invalidate(lifetime.anchor()->connectionID());
}

}  // namespace

void V2LiveDriver::stopPhaseObserver(V2BrokerCore& core) { core.stopPhaseObserver(); }

void V2LiveDriver::startPhaseObserver(const std::shared_ptr<V2BrokerCore>& core,
                                      const std::shared_ptr<V2BrokerLiveLifetime>& lifetime,
                                      const std::shared_ptr<V2LiveCarrierRegistry>& registry) {
  // The callback is handed to the core itself, so a strong reference to the core in it could keep
  // the core alive through its own observer. With weak ones, each tick has to find all three
  // objects still there.
  core->startPhaseObserver([weakCore = std::weak_ptr<V2BrokerCore>(core),
                            weakLifetime = std::weak_ptr<V2BrokerLiveLifetime>(lifetime),
                            weakRegistry = std::weak_ptr<V2LiveCarrierRegistry>(registry)] {
    phaseTick(weakCore, weakLifetime, weakRegistry);
  });
  tickOnCarrierExit(*core, lifetime);
}

void V2LiveDriver::tickOnCarrierExit(V2BrokerCore& core, const std::shared_ptr<V2BrokerLiveLifetime>& lifetime) {
  // Remembered for the check below. Only the two stages with a running carrier have an exit to
  // wait for, and one watch at a time is enough, so calling this again on later ticks is harmless.
  const Stage waiting = lifetime->stage();
  if (core.phaseObserverWatchesAnExit() || (waiting != Stage::carrierActive && waiting != Stage::verifierActive)) {
    return;
  }
  // The condition turns false once the lifetime is gone or has left the stage the watch was set
  // in. A watch set at carrierActive is stale, for example, when an ordinary tick has already seen
  // the exit and sealed the writer.
  core.tickPhaseObserverOnExit(lifetime->carrierExitDescriptor(),
                               [weakLifetime = std::weak_ptr<V2BrokerLiveLifetime>(lifetime), waiting] {
                                 const std::shared_ptr<V2BrokerLiveLifetime> held = weakLifetime.lock();
                                 return held && held->stage() == waiting;
                               });
}

void V2LiveDriver::phaseTick(const std::weak_ptr<V2BrokerCore>& weakCore,
                             const std::weak_ptr<V2BrokerLiveLifetime>& weakLifetime,
                             const std::weak_ptr<V2LiveCarrierRegistry>& weakRegistry) {
  const std::shared_ptr<V2BrokerCore> core = weakCore.lock();
  if (!core) return;
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = weakLifetime.lock();
  const std::shared_ptr<V2LiveCarrierRegistry> registry = weakRegistry.lock();
  // An observer left over from an earlier lifetime stops itself here instead of driving the one
  // the core holds now. The registry is needed by nearly every step below, so its loss ends the
  // observer too.
  if (!lifetime || !registry || core->liveLifetime() != lifetime) {
    stopPhaseObserver(*core);
    return;
  }
  // Moved forward by hand as the tick passes from one step to the next, so that the handler at the
  // end can tell which step threw.
  Stage tickStage = lifetime->stage();
  // Read once, so the whole tick follows one answer; finalizeLiveSuccess looks at the state again
  // before it writes.
  const bool cancel = core->state().cancelRequested;
  bool released = false;
  bool terminalDurable = false;
  try {
    switch (tickStage) {
      case Stage::carrierActive:
        // The carrier is still running: make sure its exit is watched and leave the stage as it is
        // for the next tick.
        if (!lifetime->observeCarrierExit()) {
          tickOnCarrierExit(*core, lifetime);
          return;
        }
        // The cancelled seal is tried first and holds only if the writer acknowledged the cancel.
        // The observer keeps running then, since the host still has to get its disk back. Without
        // the acknowledgement the writer is sealed as completed.
        if (cancel && lifetime->sealCancelledWriterIfAcknowledged(*registry)) return;
        lifetime->sealWriterForRetainedVerifier(*registry);
        // A writer that finished before it saw a pending cancel: the next
        // tick drains the verifier and ends the write as cancelled. Without a
        // cancel the observer rests until the verifier enrols.
        if (!cancel) stopPhaseObserver(*core);
        return;
      case Stage::writerReleased:
        if (!cancel) {
          stopPhaseObserver(*core);
          return;
        }
        // While the verifier has not drained, nothing changes and the next tick asks again.
        if (registry->drainUnstartedVerifierForCancel(lifetime->anchor()->binding().operationUUID)) {
          lifetime->cancelCompletedWriterBeforeVerifier(*registry);
        }
        return;
      case Stage::verifierActive:
        // Asked on each tick for as long as the cancel stands and the verifier has not been
        // released, so the call has to bear repetition.
        if (cancel) lifetime->requestReadOnlyVerifierStop(*registry);
        if (!lifetime->observeVerifierExitAndRelease(*registry, cancel)) tickOnCarrierExit(*core, lifetime);
        return;
      case Stage::cancelledWriterReleased:
      case Stage::verifierReleased:
        // False means the source check has not finished; the native resources stay held and a
        // later tick tries again. Both ways of arriving here, a cancelled writer and a released
        // verifier, need the same check before the release.
        if (!lifetime->observeSourceAfter()) return;
        // The source held after the carriers: what fails from here is this
        // target's own claim let go for its return to the host.
        tickStage = Stage::sourceAfterStable;
        lifetime->releaseSuccessfulNativeResources();
        // The host-return window's first sample is taken now: its minute
        // starts at the release, not a tick later.
        tickStage = Stage::daReleased;
        released = true;
        [[fallthrough]];
      case Stage::daReleased:
        // False means the window is still open. A tick that has just released the resources falls
        // through to here and takes the first sample; later ticks enter at daReleased directly.
        if (!lifetime->sampleHostReturn(*registry)) {
          // The release's durable rows went before the first sample's time
          // was read, so on the old grid every later sample came a little
          // less than a whole number of seconds after it, and the sample a
          // minute on fell short of the minute: the window took one tick
          // more. The grid starts again from the first sample.
          if (released) core->realignPhaseObserver();
          return;
        }
        // Stopped before the closing rows are written, so the observer is at rest whether the
        // finalizer returns or throws.
        stopPhaseObserver(*core);
        if (cancel) {
          finalizeLiveCancelled(*core, *lifetime, *registry);
        } else {
          const std::shared_ptr<V2BrokerLiveGateSet> gates = lifetime->issueLiveGateSet(*registry);
          finalizeLiveSuccess(*core, *gates, *lifetime, *registry);
          // Set only after finalizeLiveSuccess has returned, so the hook below does not run for a
          // cancelled write or for a success that was refused halfway.
          terminalDurable = true;
        }
        break;
      // Covers the stages in which a tick has nothing to do, such as hostReturned, which is
      // already past the sampling.
      default:
        stopPhaseObserver(*core);
        return;
    }
  } catch (...) {
    failWrite(*core, *lifetime, registry.get(), tickStage, std::current_exception());
    return;
  }
  // Outside the write's failure handling: the terminal stands whatever the
  // hook does.
  if (terminalDurable && core->environment().liveTerminalDurable) {
    try {
      core->environment().liveTerminalDurable(core);
    } catch (...) {
      // The monitor's own second writes the receipt all the same.
    }
  }
}

void V2LiveDriver::verifierPeerEnrolled(const std::shared_ptr<V2BrokerCore>& core,
                                        const std::weak_ptr<V2LiveCarrierRegistry>& weakRegistry) {
  const std::shared_ptr<V2LiveCarrierRegistry> registry = weakRegistry.lock();
  if (!registry) return;
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = std::dynamic_pointer_cast<V2BrokerLiveLifetime>(core->liveLifetime());
  // A reference into the core's state. The conditions below return quietly, because a verifier
  // enrolling at another stage is no failure of the write. With a cancel pending, the observer's
  // writerReleased step drains the verifier instead of handing it the target.
  const std::optional<V2BrokerCore::Session>& active = core->state().active;
  if (!lifetime || !active || active->effectAnchor != lifetime->anchor() ||
      active->trustClass != V2BrokerTrustClass::productionSigned ||
      lifetime->stage() != Stage::writerReleased || core->state().cancelRequested) {
    return;
  }
  // Copied because the failure record needs the session's binding even if the steps below change
  // or clear the active session.
  const V2BrokerCore::Session session = *active;
  try {
    V2BrokerRuntimeEnable::requireEnabled(session.binding.operationUUID,
                                          session.binding.targetTokenDigest);
    // The order matters: the descriptor is prepared, then handed over, and only then does the
    // observer start again. It was stopped when the writer was sealed, and its next tick should
    // find the verifier's stage, not writerReleased, where it would stop once more.
    lifetime->prepareRetainedForRegisteredVerifier(*registry);
    lifetime->handoffRetainedRWToVerifier(*registry);
    startPhaseObserver(core, lifetime, registry);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    V2LiveFailureDiagnostics::saveVerifierEntryFailure(*lifetime, session, error);
    // The verifier could not be handed this target (its stick was pulled
    // out, its descriptor is gone): a failure of this target's own, which
    // the batch provider hears before the session's end could be taken for
    // a lost client. A journal that could not be written was told as the
    // batch's by the record that failed.
    if (!journalFailed(error) && core->environment().nativeFailure) {
      core->environment().nativeFailure(core, std::string(kTargetCarrierFailure));
    }
    // Runs for a journal failure too, which skips the report above; in both cases the session ends
    // here.
    core->invalidate(lifetime->anchor()->connectionID());
  }
}

V2BrokerResult V2LiveDriver::finalizeLiveSuccess(V2BrokerCore& core, V2BrokerLiveGateSet& gates,
                                                 V2BrokerLiveLifetime& lifetime,
                                                 V2LiveCarrierRegistry& registry) {
  const V2BrokerCore::State& state = core.state();
  const auto refuse = [] { throw V2BrokerError(Code::replay); };
  // The cancel flag is read afresh, whatever the tick saw at its start. The checks from here to
  // the host-return row all come before the first append, so a refusal among them leaves the
  // journal without a closing row.
  if (state.cancelRequested || core.requiredTrust() != V2BrokerTrustClass::productionSigned) {
    refuse();
  }
  if (!state.active || state.active->trustClass != V2BrokerTrustClass::productionSigned ||
      !state.active->effectAnchor || state.active->effectAnchor != lifetime.anchor()) {
    refuse();
  }
  if (core.liveLifetime().get() != &lifetime || lifetime.stage() != Stage::hostReturned ||
      !lifetime.nativeResourcesReleased()) {
    refuse();
  }
  // A gate set closes one operation once: a consumed set is refused, and so is a manifest revoked
  // since it was qualified.
  if (!state.coordinator ||
      state.coordinator->state() != V2PhysicalOperationCoordinator::State::effectControllerEligible ||
      !state.qualifiedManifest || state.qualifiedManifest->revoked() || gates.consumed()) {
    refuse();
  }
  // A copy, because each closing row moves the active session on. The binding reference below
  // points into this copy and stays valid after the operation is closed.
  const V2BrokerCore::Session session = *state.active;
  const V2BrokerBinding& binding = session.binding;
  // Ties the gate set to this very operation, session and target. The last comparison ties it to
  // the host-return row as well: gates issued against an earlier journal digest do not match.
  const bool named = gates.operation() == binding.operationUUID &&
                     gates.brokerSession() == session.sessionID &&
                     gates.targetDigest() == binding.targetTokenDigest &&
                     gates.generation() == binding.targetGeneration &&
                     gates.profileDigest() == binding.profileDigest &&
                     gates.manifestDigest() == binding.manifestDigest &&
                     gates.sourceShareDigest() == binding.sourceShareDigest &&
                     gates.hostJournalDigest() == session.journalDigest;
  if (!named || gates.receipts().size() != V2CompleteGateSchema::nonterminal.size()) refuse();
  // The receipts must come in the schema's order, not just be complete. Ordinals count from one,
  // so the receipt at index 0 must carry ordinal 1; two receipts that changed places are refused.
  for (std::size_t index = 0; index < gates.receipts().size(); ++index) {
    const V2BrokerLiveGateSet::Receipt& receipt = gates.receipts()[index];
    if (receipt.name != V2CompleteGateSchema::nonterminal[index].name ||
        receipt.role != V2CompleteGateSchema::nonterminal[index].role ||
        receipt.ordinal != static_cast<std::int64_t>(index + 1)) {
      refuse();
    }
  }
  // At the highest sequence let through, 9223372036854775803, the three rows take the numbers
  // ending in 804, 805 and 806, which still fit the signed 64-bit value the ledger is given.
  if (session.sequence >= kTerminalSequenceLimit) refuse();

  // The session copy shares this anchor with the core, so its sequence and digest advance with
  // each closing row while the copy keeps the old values.
  V2BrokerEffectAnchor& anchor = *session.effectAnchor;
  anchor.requireCurrent();
  V2BrokerRuntimeEnable::requireEnabled(gates.operation(), gates.targetDigest());
  // Whether the registry can be torn down is asked before the first row, because a terminal row,
  // once written, could not be taken back if the answer were no.
  if (!lastRowIsHostReturn(core, session, gates.hostJournalDigest()) ||
      !registry.canTeardown(binding.operationUUID)) {
    throw V2BrokerError(Code::journalMismatch);
  }

  static constexpr std::array<std::string_view, 3> rows = {
      "LIVE_13_GATES_DURABLE", "LIVE_SUCCESS_CANDIDATE_DURABLE", "LIVE_SUCCESS_TERMINAL"};
  // With the host-return row at 57, the gates go to 58, the candidate to 59 and the terminal to
  // 60. Only the first carries the receipts and only the last is marked terminal, so a journal
  // that ends at 58 or 59 does not yet claim success.
  for (std::size_t index = 0; index < rows.size(); ++index) {
    V2LedgerAppend row{.authorizationFormDigest = anchor.authorizationFormDigest(),
                       .sessionID = anchor.sessionID(),
                       .liveGateSetDigest = gates.digest()};
    if (index == 0) row.liveGateReceipts = gates.journalReceipts();
    row.liveTerminal = index == 2;
    appendClosingRow(
        core, anchor, binding, rows[index], row,
        [&](const Json& last) {
          const bool terminal = index == 2;
          const bool receipts = index != 0 || (last.contains("live_gate_receipts") &&
                                               last.at("live_gate_receipts").is_array() &&
                                               last.at("live_gate_receipts").size() == 13);
          // The flags are compared with the row's position: both must read false on the first two
          // rows and true on the third, and each row must name the same gate set.
          return textIs(last, "gate_set_digest", gates.digest()) && receipts &&
                 booleanIs(last, "production_complete", terminal) &&
                 booleanIs(last, "ready", terminal);
        },
        Code::replay);
  }
  // Reached only when all three rows were read back as written; an exception in the loop leaves
  // the set unconsumed.
  gates.setConsumed(true);
  const Json last = core.ledger().last(binding.operationUUID);
  if (!textIs(last, "phase", rows[2]) || !textIs(last, "digest", anchor.ledgerDigest()) ||
      !booleanIs(last, "production_complete", true) || !booleanIs(last, "ready", true)) {
    throw V2BrokerError(Code::journalMismatch);
  }
  // Carriers are torn down only once the terminal row has been confirmed, so a failure up to this
  // point leaves the registry's entry in place.
  registry.teardownAfterObservedExit(binding.operationUUID);
  // Both values are taken before the operation is closed, since the anchor is passed to that call
  // and the result has to name the terminal row.
  const std::uint64_t sequence = anchor.sequence();
  const std::string digest = anchor.ledgerDigest();
  core.liveOperationClosed(binding.operationUUID, anchor);
  return V2BrokerResult::liveTerminal(gates, sequence, digest);
}

V2BrokerResult V2LiveDriver::finalizeLiveCancelled(V2BrokerCore& core,
                                                   V2BrokerLiveLifetime& lifetime,
                                                   V2LiveCarrierRegistry& registry) {
  const V2BrokerCore::State& state = core.state();
  const auto refuse = [] { throw V2BrokerError(Code::outOfOrder); };
  // The stage at which the cancel came in is required as well, because the first closing row
  // records it and it is dereferenced there.
  if (!state.cancelRequested || !state.cancelRequestedAtStage) refuse();
  if (!state.active || !state.active->effectAnchor) refuse();
  if (state.active->trustClass != V2BrokerTrustClass::productionSigned) refuse();
  if (state.active->effectAnchor != lifetime.anchor()) refuse();
  if (core.liveLifetime().get() != &lifetime) refuse();
  // A cancelled write closes no sooner than a successful one: the target must be back with the
  // host, the sampling window complete and the native resources released.
  if (lifetime.stage() != Stage::hostReturned || !lifetime.hostReturnWindowComplete() ||
      !lifetime.nativeResourcesReleased()) {
    refuse();
  }
  if (!state.coordinator ||
      state.coordinator->state() != V2PhysicalOperationCoordinator::State::effectControllerEligible) {
    refuse();
  }
  if (!state.qualifiedManifest || state.qualifiedManifest->revoked()) refuse();
  const V2BrokerCore::Session session = *state.active;
  const Uuid& operation = session.binding.operationUUID;
  if (!registry.canTeardown(operation)) refuse();
  if (session.sequence >= kTerminalSequenceLimit) refuse();

  V2BrokerEffectAnchor& anchor = *session.effectAnchor;
  anchor.requireCurrent();
  // Follows the same three-way split as cancelClass: the writer's proof, the verifier's, or the
  // full gate set when neither was cut short. The returned values are not used, so only an
  // exception from the call can stop the closing here.
  if (lifetime.cancelledWriter()) {
    (void)registry.cancelledHostReturnProducerProof(operation);
  } else if (lifetime.cancelledVerifier()) {
    (void)registry.cancelledVerifierHostReturnProof(operation);
  } else {
    (void)lifetime.issueLiveGateSet(registry);
  }
  // There is no gate set to supply a digest here, so the session's own is compared with the
  // journal's last row.
  if (!lastRowIsHostReturn(core, session, session.journalDigest)) {
    throw V2BrokerError(Code::journalMismatch);
  }

  static constexpr std::array<std::string_view, 3> rows = {
      "CANCEL_REQUESTED_DURABLE", "CANCEL_SAFE_STOP_DURABLE", "LIVE_CANCELLED_TERMINAL"};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    // The first row says at which stage the cancel was asked for; the other two say how the write
    // ended. A writer that had finished before the cancel took hold gives
    // "cancelled-after-writer-complete:no-verifier" in both.
    const std::string detail = index == 0 ? *state.cancelRequestedAtStage : cancelClass(lifetime);
    const V2LedgerAppend row{.authorizationFormDigest = anchor.authorizationFormDigest(),
                             .sessionID = anchor.sessionID(),
                             .cancelDetail = detail};
    appendClosingRow(
        core, anchor, session.binding, rows[index], row,
        [](const Json& last) {
          // Unlike a success, both flags stay false on all three rows, the terminal included, so a
          // cancelled operation never reads as complete or ready.
          return booleanIs(last, "production_complete", false) && booleanIs(last, "ready", false);
        },
        Code::replay);
  }
  registry.teardownAfterObservedExit(operation);
  const std::uint64_t sequence = anchor.sequence();
  const std::string digest = anchor.ledgerDigest();
  core.liveOperationClosed(operation, anchor);
  return V2BrokerResult(true, "DURABLE_CANCELLED_REPLAYED", "LIVE_CANCELLED_TERMINAL",
                        std::nullopt, sequence, digest, V2BrokerTrustClass::productionSigned);
}

}  // namespace morve
