/*
 * Decides who may control a live batch, reports what it holds and how it ended, and stops or
 * releases it. Nothing is kept here: the functions read the broker core's state and reach the
 * native handles through the core's live lifetime. Captured facts need that lifetime present,
 * while the terminal queries answer only after it is gone. Guards throw V2BrokerError; the
 * clean-up swallows standard exceptions, and the cancelled query turns them into false.
 */
#include "core/live/batch_control.h"

#include "core/broker/live_carrier_registry.h"
#include "core/live/batch_lifetime_access.h"
#include "core/model/broker_error.h"
#include "platform/clock.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// The manifest is still the coordinator's qualified one.
bool qualifiedSourceHolds(const V2BrokerCore& core) {
  const V2BrokerCore::State& state = core.state();
  const V2BrokerQualifiedFrozenManifest* manifest = state.qualifiedManifest.get();
  const V2PhysicalOperationCoordinator* coordinator = state.coordinator.get();
  // The null and revocation tests must stay first, as the digest comparisons dereference both
  // pointers. Two digests are compared because the manifest can match the operation's binding
  // while the coordinator's source share differs.
  return manifest != nullptr && !manifest->revoked() && coordinator != nullptr &&
         manifest->inspection().digest == coordinator->binding().manifestDigest &&
         manifest->inspection().sourceShareDigest == coordinator->source().digest();
}

}  // namespace

V2BrokerBinding V2BatchControl::s4ValidateControlPeer(const V2BrokerCore& core, const V2ValidatedPeer& peer,
                                                      const Uuid& operation, const Uuid& session) {
  // The peer must match the session in every recorded respect, not just know its identifiers. The
  // same process on a new connection fails on connectionID alone.
  const std::optional<V2BrokerCore::Session>& active = core.state().active;
  const bool owner = core.requiredTrust() == V2BrokerTrustClass::productionSigned &&
                     peer.trustClass() == V2BrokerTrustClass::productionSigned && active &&
                     active->binding.operationUUID == operation && active->sessionID == session &&
                     active->connectionID == peer.connectionID() &&
                     active->peerIdentity == peer.signingIdentity() &&
                     active->requestingUID == peer.effectiveUID() &&
                     active->requestingAuditSessionID == peer.auditSessionID() &&
                     active->requestingPID == peer.processID();
  // One code covers all mismatches, so the refusal does not tell which field differed.
  if (!owner) throw V2BrokerError(Code::untrustedPeer);
  return active->binding;
}

std::string V2BatchControl::s4QualifiedSourceSnapshotDigest(const V2BrokerCore& core,
                                                            S4BatchProviderPort& provider) {
  // Besides checking for drift, this guarantees that the manifest dereferenced in the next step is
  // not null.
  if (!qualifiedSourceHolds(core)) throw V2BrokerError(Code::bindingDrift);
  return provider.sourceSnapshotDigest(core.state().qualifiedManifest->inspection().canonicalBytes);
}

void V2BatchControl::s4RequireParallelFolderSource(const V2BrokerCore& core, S4BatchProviderPort& provider) {
  if (!qualifiedSourceHolds(core)) throw V2BrokerError(Code::productionUnavailable);
  const V2SourceShareContract& source = core.state().coordinator->source();
  // An empty root list is refused outright, because it names no folder that could be read in
  // parallel.
  if (!source.payloadReadOnly || !source.controlReadOnly || source.roots.empty()) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  bool allowed = false;
  try {
    allowed = provider.parallelFolderSourceAllowed(core.state().qualifiedManifest->inspection().canonicalBytes);
  } catch (const std::exception&) {
    // A provider that throws a standard exception counts as one that said no, so the caller sees
    // productionUnavailable in both cases.
    allowed = false;
  }
  if (!allowed) throw V2BrokerError(Code::productionUnavailable);
}

void V2BatchControl::s4ReleaseCaptureOnly(const std::shared_ptr<V2BrokerCore>& core) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  // Any stage other than daClaimed is refused, so this call cannot tear down a batch that has
  // moved past the claim.
  if (!lifetime || lifetime->stage() != Stage::daClaimed) throw V2BrokerError(Code::outOfOrder);
  s4CaptureFailureCleanup(core);
}

Json V2BatchControl::s4DiagnosticSnapshot(const V2BrokerCore& core, const Uuid& operation, const Json& verifier) {
  Json rows = Json::array();
  try {
    for (const Json& row : core.ledger().diagnosticRows(operation)) rows.push_back(row);
  } catch (const std::exception&) {
    // Rows already copied are dropped, so the snapshot holds the full list or none. An empty list
    // therefore does not prove that the journal is empty.
    rows = Json::array();
  }
  // The time is an uptime reading, not a calendar time. A verifier value that is not a JSON
  // object, such as null, is replaced by the NOT_OBSERVED state.
  return Json{{"schema", std::string(diagnosticsSchema)},
              {"operationId", operation.lowercase()},
              {"observedAt", uptimeSeconds()},
              {"journalRows", rows},
              {"journalScope", std::string(diagnosticsScope)},
              {"verifier", verifier.is_object() ? verifier : Json{{"state", "NOT_OBSERVED"}}}};
}

S4CapturedFacts V2BatchControl::s4CapturedFacts(const std::shared_ptr<V2BrokerCore>& core,
                                                S4BatchProviderPort& provider) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  if (!lifetime) throw V2BrokerError(Code::outOfOrder);
  S4CapturedFacts facts;
  // Requires the claim and the descriptor and revalidates the descriptor.
  facts.admission = V2BatchRoad::s4CapturedAdmission(*lifetime, provider);
  // The remaining facts are read through a const view after the admission has succeeded, so they
  // describe a lifetime whose descriptor was just revalidated.
  const V2BrokerLiveLifetime& held = *lifetime;
  facts.masterAlive = V2BatchLifetimeAccess::fd(held) != nullptr;
  // The handle alone is not enough: once the stage has moved on from daClaimed this is false even
  // if the handle is still there.
  facts.daClaimHeld = V2BatchLifetimeAccess::da(held) != nullptr && held.stage() == Stage::daClaimed;
  facts.noWriter = V2BatchLifetimeAccess::remoteCarrier(held) == nullptr;
  // A borrowed descriptor counts as a verifier even when no carrier is registered.
  facts.noVerifier =
      V2BatchLifetimeAccess::verifierCarrier(held) == nullptr && V2BatchLifetimeAccess::verifierBorrowedRWFD(held) < 0;
  return facts;
}

std::string V2BatchControl::s4NativePhase(const V2BrokerCore& core) {
  // Asks the port rather than the concrete lifetime, so a missing lifetime gives the noLiveOwner
  // text instead of an exception.
  const std::shared_ptr<V2BrokerLiveLifetimePort> lifetime = core.liveLifetime();
  if (!lifetime) return std::string(noLiveOwner);
  return std::string(lifetime->stageName());
}

std::string V2BatchControl::s4TerminalDigest(const std::shared_ptr<V2BrokerCore>& core,
                                             const V2BrokerBinding& binding) {
  // A terminalized operation whose lifetime is still attached is refused, because its live side
  // has not been let go.
  if (!core->terminalizedOperations().contains(binding.operationUUID) || core->liveLifetime() != nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  const V2BrokerResult replayed = core->replayedLiveTerminal(binding, std::nullopt);
  // A replayed result must be both complete and ready before its journal digest is given out.
  if (!replayed.productionComplete() || !replayed.ready()) throw V2BrokerError(Code::outOfOrder);
  return replayed.journalDigest();
}

bool V2BatchControl::s4CancelledTerminal(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding) {
  if (!core->terminalizedOperations().contains(binding.operationUUID) || core->liveLifetime() != nullptr) return false;
  try {
    (void)core->replayedCancelledTerminal(binding);
    return true;
  } catch (const std::exception&) {
    // False means only that no cancelled terminal could be replayed; a failed ledger read ends
    // here too.
    return false;
  }
}

void V2BatchControl::s4RequestCooperativeStop(const std::shared_ptr<V2BrokerCore>& core,
                                              const V2ValidatedPeer& peer, const Uuid& operation,
                                              const Uuid& session) {
  const std::optional<V2BrokerCore::Session>& active = core->state().active;
  // A request for another operation or session is ignored without an error, so a late stop cannot
  // touch the session that followed.
  if (!active || active->binding.operationUUID != operation || active->sessionID != session) return;
  // Cancellation is requested once, but repeated calls still go on to the stage checks. A first
  // call before the verifier starts may only record the cancellation, and a second one at
  // verifierActive then asks the verifier to stop.
  if (!core->state().cancelRequested) (void)core->requestCancellation(peer, operation, session);
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(*core);
  const std::shared_ptr<V2LiveCarrierRegistry> registry =
      std::dynamic_pointer_cast<V2LiveCarrierRegistry>(core->carrierRegistry());
  if (!lifetime || !registry) return;
  if (lifetime->stage() == Stage::verifierActive) lifetime->requestReadOnlyVerifierStop(*registry);
  // The stage is read again here. At writerReleased there is no active verifier to stop, only one
  // that may be waiting to start.
  if (lifetime->stage() == Stage::writerReleased) (void)registry->drainUnstartedVerifierForCancel(operation);
}

void V2BatchControl::s4CaptureFailureCleanup(const std::shared_ptr<V2BrokerCore>& core) {
  try {
    // An active session is ended through its connection. Only without one is the lifetime told
    // directly, so a lifetime left behind without a session is still released.
    if (core->state().active) {
      core->invalidate(core->state().active->connectionID);
    } else if (const std::shared_ptr<V2BrokerLiveLifetimePort> lifetime = core->liveLifetime()) {
      lifetime->connectionLost();
    }
  } catch (const std::exception&) {
    // Both are documented never to fail; a clean-up reports nothing.
  }
}

std::optional<V2BrokerBinding> V2BatchControl::s4ContextBinding(const V2BrokerCore& core) {
  const std::optional<V2BrokerCore::Session>& active = core.state().active;
  // Unlike s4ValidateControlPeer this checks no peer; it returns a copy of whatever binding is
  // active.
  if (!active) return std::nullopt;
  return active->binding;
}

}  // namespace morve
