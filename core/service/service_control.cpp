/*
 * Answers the JSON service documents through which a client observes, retires, recovers or resets
 * a slot. answer() picks a handler by schema; the handler checks the exact members, their values
 * and the peer before it acts, and a refusal is a thrown V2BrokerError instead of a reply. The
 * lasting state sits in the core and the provider, not here. Cycle, retirement and recovery
 * requests go through the provider's retirement latch first. An execution cycle runs assess, then
 * prepare until the slot reports stopped, then complete.
 */
#include "core/service/service_control.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "core/broker/live_carrier_registry.h"
#include "core/live/live_lifetime.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/service/abandoned_stop_signal.h"
#include "core/source/maintenance_interlock.h"
#include "platform/json_fields.h"
#include "platform/process_identity.h"
#include "platform/uuid.h"

namespace morve {

bool V2ServiceControlProvider::maintenanceLeaseMatches(std::string_view transaction) const {
  return R4MaintenanceInterlock::matches(transaction);
}

bool V2ServiceControlProvider::completeRetirement(const std::string&, const V2ValidatedPeer&) {
  // An unregister request that ends up here fails only after serviceRetirement() has taken the
  // latch and recorded the slot.
  throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
}

namespace V2ServiceControl {

namespace {

using Code = V2BrokerErrorCode;

[[noreturn]] void refuse(Code code) { throw V2BrokerError(code); }

void require(bool condition, Code code = Code::invalidRequest) {
  if (!condition) refuse(code);
}

// The request's member names are exactly `names`.
void requireMembers(const Json& request, std::initializer_list<std::string_view> names) {
  // Equal counts plus the presence of each name rule out extra members, provided that `names`
  // holds no repeats.
  require(request.is_object() && request.size() == names.size());
  for (const std::string_view name : names) require(request.contains(std::string(name)));
}

// The text of `key`; any other JSON type is refused.
const std::string& textOf(const Json& request, std::string_view key) {
  // requireMembers() has to run first: at() on an absent key throws the JSON library's own
  // exception, not a V2BrokerError. The returned reference points into `request` and lasts no
  // longer than it does.
  const Json& value = request.at(std::string(key));
  require(value.is_string());
  return value.get_ref<const std::string&>();
}

bool booleanOf(const Json& request, std::string_view key) {
  const Json& value = request.at(std::string(key));
  require(value.is_boolean());
  return value.get<bool>();
}

bool isUuid(std::string_view text) { return Uuid::parse(text).has_value(); }

bool isLowercaseDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isProduction(V2BrokerTrustClass trust) { return trust == V2BrokerTrustClass::productionSigned; }

// The peer is the product's own client, signed for production, of a real
// user inside a real audit session, and the core serves production.
bool productionClient(const V2BrokerCore& core, const V2ValidatedPeer& peer) {
  // value_or(0) makes an absent uid or audit session fail just as root or session 0 does, so code
  // past this check may dereference both.
  return isProduction(core.requiredTrust()) && isProduction(peer.trustClass()) &&
         peer.signingIdentity() == V2BrokerConstants::appID && peer.effectiveUID().value_or(0) != 0 &&
         peer.auditSessionID().value_or(0) != 0;
}

// A signal-0 probe that finds no such process: the process has ended.
bool processGone(std::int32_t pid) { return pid > 1 && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// Decides whether the owner of an abandoned operation can be treated as gone on behalf of `peer`.
// The process must have ended, and in addition either the peer shares the owner's user and audit
// session, or that session itself is over. For an owner with uid 1000 in session 3, a peer with
// uid 1000 in session 3 passes once the pid is gone; a peer in session 5 must wait until session 3
// has ended.
bool ownerGoneFor(std::optional<std::uint32_t> uid, std::optional<std::uint32_t> auditSession,
                  std::optional<std::int32_t> pid, const V2ValidatedPeer& peer) {
  // A pid of 1 or less is never reported gone, since kill() gives 0 and negative values a group
  // meaning. EPERM also counts as alive, because only ESRCH proves the exit.
  if (!pid || !processGone(*pid)) return false;
  // Both values must be present: two empty optionals compare equal, so an unknown owner would
  // otherwise match a peer lacking the same values.
  if (uid && auditSession && uid == peer.effectiveUID() && auditSession == peer.auditSessionID()) return true;
  return auditSession && *auditSession != 0 && auditSessionEnded(*auditSession);
}

namespace {

Bytes reply(const Json& members) {
  const std::string text = canonicalJson(members, CanonicalForm::targetToken);
  return Bytes(text.begin(), text.end());
}

// The members every slot's reply names it by.
Json slotMembers(const V2BrokerCore& core, V2ServiceControlProvider& provider, std::string_view schema) {
  return Json{{"schema", schema}, {"slot", provider.slot(core)}};
}

bool probeReady(const V2BrokerCore& core) {
  const std::shared_ptr<V2BrokerProbeRegistryPort> probe = core.retirementProbe();
  // A core without a probe counts as not ready, so its absence can't pass for an idle slot.
  return probe && probe->retirementReady();
}

// Nothing of an operation is left in the slot and the provider holds nothing
// a live owner could still need.
bool operationRecoveryReady(const V2BrokerCore& core, V2ServiceControlProvider& provider,
                            const V2ValidatedPeer& peer) {
  const V2BrokerCore::State& state = core.state();
  return !state.active && !state.orphaned && !core.liveLifetime() && !state.coordinator && probeReady(core) &&
         provider.retirementReady(core, peer);
}

// ------------------------------------------------------------ execution cycle

bool executionCycleEligible(const V2BrokerCore& core, V2ServiceControlProvider& provider,
                            const V2ValidatedPeer& peer) {
  // Eligibility means that nobody alive can still claim the slot. It is worked out afresh for
  // assess and again at every prepare step, as owners and sessions may change between requests.
  if (!productionClient(core, peer)) return false;
  if (!provider.cycleOwnersExpired(peer)) return false;
  const std::shared_ptr<V2BrokerLiveLifetimePort> lifetime = core.liveLifetime();
  // An append operation is the append side's to end.
  if (lifetime && lifetime->appendSourceReport()) return false;
  const V2BrokerCore::State& state = core.state();
  const std::optional<V2BrokerCore::Session>& session = state.active ? state.active : state.orphaned;
  // With no session there is no owner to test. An empty slot is eligible, but a leftover lifetime
  // or coordinator makes it ineligible.
  if (!session) return !lifetime && !state.coordinator;
  return isProduction(session->trustClass) && session->peerIdentity == V2BrokerConstants::appID &&
         ownerGoneFor(session->requestingUID, session->requestingAuditSessionID, session->requestingPID, peer);
}

V2CarrierOperationBinding abandonedBinding(const V2BrokerCore::Session& session) {
  // Filled by position: the six values must stay in the field order of V2CarrierOperationBinding.
  return {session.binding.operationUUID, session.sessionID,          session.binding.targetTokenDigest,
          session.binding.targetGeneration, session.binding.profileDigest, session.binding.manifestDigest};
}

bool slotStopped(const V2BrokerCore& core) {
  // Unlike operationRecoveryReady(), this leaves out the provider's retirementReady() and judges
  // by the core and its probe alone.
  const V2BrokerCore::State& state = core.state();
  return !state.active && !state.orphaned && !core.liveLifetime() && !state.coordinator && probeReady(core);
}

// Asks the carrier that still runs for the abandoned operation to stop and
// starts the lifetime's own cleanup. Never answers stopped.
void stopRunningCarrier(V2BrokerCore& core, V2BrokerLiveLifetimePort& lifetime, const V2BrokerCore::Session& orphan) {
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor = lifetime.anchor();
  // The anchor must name both this operation and this session. Otherwise the lifetime belongs to
  // other work, and nothing is signalled or cleaned up.
  if (!anchor || !(anchor->binding().operationUUID == orphan.binding.operationUUID) ||
      !(anchor->sessionID() == orphan.sessionID)) {
    return;
  }
  const auto registry = std::dynamic_pointer_cast<V2LiveCarrierRegistry>(core.carrierRegistry());
  if (!registry) return;
  const V2CarrierOperationBinding binding = abandonedBinding(orphan);
  const std::optional<std::string> role = registry->abandonedCycleRole(binding);
  // Without a role there is no carrier to address, so only the lifetime's cleanup starts. A
  // verifier or writer is first asked to stop and then loses its connection. Any other role is
  // left alone.
  if (!role) {
    lifetime.connectionLost();
  } else if (*role == "verify") {
    registry->requestVerifierReadOnlyStop(binding);
    lifetime.connectionLost();
  } else if (*role == "write") {
    // The stop signal is published through the coordinator's source. Without a coordinator this
    // step ends before connectionLost(), so cleanup isn't started for a writer that was never told
    // to stop.
    if (!core.state().coordinator) return;
    publishAbandonedStopSignal(core.state().coordinator->source(), orphan.binding.operationUUID);
    lifetime.connectionLost();
  }
}

// Tears down an abandoned operation whose carriers have exited and whose
// native holds are released. The operation's journal is closed with its
// disconnect rows before the operation counts as terminalized: a torn-down
// operation never stands without its terminal row.
void tearDown(V2BrokerCore& core, const Uuid& operation) {
  const std::shared_ptr<V2BrokerCarrierRetirement> retirement = core.carrierRetirement();
  // The caller has already established that the retirement exists and that canTeardown() holds for
  // this operation; neither is tested again here.
  retirement->teardownAfterObservedExit(operation);
  if (const std::shared_ptr<V2BrokerLiveLifetimePort> port = core.liveLifetime()) {
    // endAbandonedCycleAfterClosed() is reached through the concrete class, so another
    // implementation of the port is refused before the orphan is finished.
    const auto lifetime = std::dynamic_pointer_cast<V2BrokerLiveLifetime>(port);
    if (!lifetime) refuse(Code::productionUnavailable);
    lifetime->endAbandonedCycleAfterClosed();
  }
  // Writes the missing disconnect rows (or proves a durable success), then
  // releases the lifetime, coordinator, manifest and capacity evidence and
  // records the operation as terminalized.
  core.finishOrphanedAfterCleanup();

  core.abandonedOperationTornDown();
}

// One step of stopping the slot's abandoned operation; true once the slot
// holds nothing any more. The caller repeats it until then.
bool prepareAbandonedExecutionCycle(V2BrokerCore& core, V2ServiceControlProvider& provider,
                                    const V2ValidatedPeer& peer) {
  if (!executionCycleEligible(core, provider, peer)) return false;
  const V2BrokerCore::State& state = core.state();
  // Eligibility has shown that this session's owner is gone. `state` is read again just below, so
  // a session that invalidate() leaves orphaned is handled in the same step.
  if (state.active) core.invalidate(state.active->connectionID);

  if (state.orphaned) {
    // Copied, because the calls below change the core's state while the session and its operation
    // id are still needed.
    const V2BrokerCore::Session orphan = *state.orphaned;
    const Uuid operation = orphan.binding.operationUUID;
    const std::shared_ptr<V2BrokerLiveLifetimePort> lifetime = core.liveLifetime();
    // While native resources are held, this step only asks for a stop and answers false. A later
    // prepare finds them released and goes on to the teardown. A slot with no lifetime skips this
    // wait.
    if (lifetime && !lifetime->nativeResourcesReleased()) {
      stopRunningCarrier(core, *lifetime, orphan);
      return false;
    }
    const std::shared_ptr<V2BrokerCarrierRetirement> retirement = core.carrierRetirement();
    // Exit must be observed from both sides, the probe registry and the carrier retirement. A
    // missing retirement object means not yet, rather than nothing to do.
    if (!probeReady(core) || !retirement || !retirement->canTeardown(operation)) return false;
    tearDown(core, operation);
  }
  // Tested even after a teardown, so that a coordinator or lifetime still present yields false and
  // another prepare.
  return slotStopped(core);
}

Bytes executionCycle(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                     const Json& request) {
  requireMembers(request, {"schema", "token", "action", "epoch"});
  require(textOf(request, "schema") == executionCycleSchema);
  const std::string& token = textOf(request, "token");
  require(isUuid(token));
  const std::string& action = textOf(request, "action");
  require(action == "assess" || action == "prepare" || action == "complete" || action == "release");
  const std::string& epoch = textOf(request, "epoch");
  // A client works against the epoch it last read. Once a completed cycle has renewed it, a
  // repeated request carrying the old value is refused as invalidRequest.
  require(epoch == provider.epoch());
  // The uid and audit session aren't tested here; executionCycleEligible() does that through
  // productionClient() and reports the slot as ineligible instead of throwing.
  require(isProduction(core.requiredTrust()) && isProduction(peer.trustClass()) &&
          peer.signingIdentity() == V2BrokerConstants::appID);

  // Release withdraws the latch and touches no slot, so its reply names neither slot nor epoch.
  if (action == "release") {
    provider.retirementLatch(token, peer, true);
    return reply({{"released", true}, {"schema", executionCycleSchema}, {"token", token}});
  }
  // Comes before any slot state is read, so a peer that can't hold the latch is refused without
  // changing the cycle.
  provider.retirementLatch(token, peer, false);

  Json members = slotMembers(core, provider, executionCycleSchema);
  members["token"] = token;
  members["epoch"] = epoch;
  members["mediaWriteAuthorized"] = false;
  if (action == "assess") {
    const bool eligible = executionCycleEligible(core, provider, peer);
    const V2BrokerCore::State& state = core.state();
    // Taken while the state is still in place, before any prepare clears it. It tells the provider
    // whether this cycle found something to reset.
    const bool hadState = state.active || state.orphaned || core.liveLifetime() || provider.cycleNeedsReset(core);
    // An ineligible slot is recorded too, so the provider knows the answer of each slot that was
    // asked.
    provider.cycleAssess(core, peer, token, eligible, hadState);
    members["eligible"] = eligible;
    return reply(members);
  }

  // Guards both remaining actions, prepare and complete: the provider's view across slots must
  // allow the cycle before this slot is stopped.
  require(provider.cycleCanPrepare(token, peer), Code::outOfOrder);
  members["previousEpoch"] = epoch;
  if (action == "prepare") {
    const bool stopped = prepareAbandonedExecutionCycle(core, provider, peer);
    // False is a normal outcome, recorded and returned so that the client can send prepare again.
    provider.cycleRecordStopped(core, token, peer, stopped);
    members["stopped"] = stopped;
    members["cycleInitialized"] = false;
    return reply(members);
  }
  // Overwrites the epoch set above with the one now in force, while previousEpoch keeps the
  // request's. The call throws unless the cycle may finish, which is why the two members below can
  // be constant.
  members["epoch"] = provider.completeExecutionCycle(token, peer, epoch);
  members["stopped"] = true;
  members["cycleInitialized"] = true;
  return reply(members);
}

}  // namespace

std::optional<std::string_view> schemaOf(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  const std::string* schema = jsonTextMember(document, "schema");
  if (schema == nullptr) return std::nullopt;
  const std::string& text = *schema;
  for (const std::string_view known : schemas) {
    // Returns the constant from `schemas`, not the document's text, so the view stays valid after
    // the document is gone.
    if (text == known) return known;
  }
  return std::nullopt;
}

Bytes answer(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
             const Json& document, std::size_t documentBytes) {
  // The size is checked before the document is looked into.
  require(documentBytes <= maxDocumentBytes);
  const std::optional<std::string_view> schema = schemaOf(document);
  require(schema.has_value());
  if (*schema == installerMaintenanceSchema) return installerMaintenance(core, provider, peer, document);
  if (*schema == serviceObservationSchema) return serviceObservation(core, provider, peer, document);
  if (*schema == executionCycleSchema) return serviceExecutionCycle(core, provider, peer, document);
  if (*schema == serviceRetirementSchema) return serviceRetirement(core, provider, peer, document);
  // Taken by any known schema not matched above. One added to `schemas` without a branch here
  // would arrive at serviceRecovery(), whose own member and schema checks refuse it.
  return serviceRecovery(core, provider, peer, document);
}

Bytes installerMaintenance(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                           const Json& request) {
  require(request.is_object());
  const auto observation = request.find("observation");
  // An "observation" with any other value leaves this false; the four-member form below then
  // refuses the request for its fifth member.
  const bool readOnly = observation != request.end() && observation->is_string() && *observation == "readOnly";
  if (readOnly) {
    requireMembers(request, {"schema", "transaction", "context", "challenge", "observation"});
  } else {
    requireMembers(request, {"schema", "transaction", "context", "challenge"});
  }
  require(textOf(request, "schema") == installerMaintenanceSchema);
  const std::string& transaction = textOf(request, "transaction");
  require(isUuid(transaction));
  const std::string& context = textOf(request, "context");
  require(isLowercaseDigest(context));
  const std::string& challenge = textOf(request, "challenge");
  require(isUuid(challenge));
  require(productionClient(core, peer));

  // The transaction must match the maintenance lease in force. A well-formed UUID that doesn't is
  // outOfOrder, not invalidRequest.
  require(provider.maintenanceLeaseMatches(transaction), Code::outOfOrder);
  const bool ready = operationRecoveryReady(core, provider, peer);
  // The plain form demands a ready slot and throws otherwise. The read-only form always gets a
  // reply, with `accepted` false and a reason when the slot is not ready.
  require(ready || readOnly, Code::productionUnavailable);

  Json members = slotMembers(core, provider, installerMaintenanceSchema);
  members["accepted"] = ready;
  members["ready"] = ready;
  // productionClient() has refused peers without these values, so both dereferences hold one.
  members["auditSession"] = *peer.auditSessionID();
  members["uid"] = *peer.effectiveUID();
  members["challenge"] = challenge;
  members["context"] = context;
  members["transaction"] = transaction;
  members["clientIdentity"] = V2BrokerConstants::appID;
  members["serviceIdentity"] = V2BrokerConstants::serviceID;
  members["epoch"] = provider.epoch();
  members["physicalEffects"] = false;
  members["protocolVersion"] = V2BrokerConstants::protocolVersion;
  if (readOnly) {
    const V2BrokerCore::State& state = core.state();
    const std::shared_ptr<V2BrokerProbeRegistryPort> probe = core.retirementProbe();
    // Stays when the slot shows no work of its own, yet the provider isn't ready or the core has
    // no probe.
    std::string_view reason = "NOT_READY";
    if (ready) {
      reason = "READY";
    } else if (state.orphaned) {
      reason = "RECOVERY";
    } else if (state.active || core.liveLifetime() || state.coordinator || (probe && !probe->retirementReady())) {
      reason = "BUSY";
    }
    members["observation"] = "readOnly";
    members["reason"] = reason;
  }
  return reply(members);
}

Bytes serviceObservation(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                         const Json& request) {
  requireMembers(request, {"schema", "nonce"});
  require(textOf(request, "schema") == serviceObservationSchema);
  const std::string& nonce = textOf(request, "nonce");
  require(isUuid(nonce));
  require(productionClient(core, peer));

  Json members = slotMembers(core, provider, serviceObservationSchema);
  members["epoch"] = provider.epoch();
  // Can be false while the four state flags below are all false, because it also depends on the
  // probe and the provider. This handler takes no latch and records nothing.
  members["ready"] = operationRecoveryReady(core, provider, peer);
  const V2BrokerCore::State& state = core.state();
  members["active"] = state.active.has_value();
  members["orphaned"] = state.orphaned.has_value();
  members["lifetime"] = core.liveLifetime() != nullptr;
  members["coordinator"] = state.coordinator != nullptr;
  members["cycleResetNeeded"] = provider.cycleNeedsReset(core);
  members["nonce"] = nonce;
  members["clientIdentity"] = V2BrokerConstants::appID;
  members["serviceIdentity"] = V2BrokerConstants::serviceID;
  members["physicalEffects"] = false;
  members["protocolVersion"] = V2BrokerConstants::protocolVersion;
  return reply(members);
}

Bytes serviceExecutionCycle(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                            const Json& request) {
  return executionCycle(core, provider, peer, request);
}

Bytes serviceRetirement(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                        const Json& request) {
  // "unregister" (the last request of a retirement) is new; a request
  // without it is the plain latch as before.
  const bool asksUnregister = request.is_object() && request.contains("unregister");
  if (asksUnregister) {
    requireMembers(request, {"schema", "token", "cancel", "unregister"});
  } else {
    requireMembers(request, {"schema", "token", "cancel"});
  }
  require(textOf(request, "schema") == serviceRetirementSchema);
  const std::string& token = textOf(request, "token");
  const bool cancel = booleanOf(request, "cancel");
  const bool unregister = asksUnregister && booleanOf(request, "unregister");
  // Withdrawing the latch and finishing the retirement exclude each other in one request.
  require(!(cancel && unregister));
  require(isProduction(core.requiredTrust()) && peer.signingIdentity() == V2BrokerConstants::appID);

  provider.retirementLatch(token, peer, cancel);
  // A cancel reports ready without examining the slot, and the next line keeps that value out of
  // the provider's records.
  const bool ready = cancel || operationRecoveryReady(core, provider, peer);
  if (!cancel) provider.recordRecoverySlot(core, ready);

  Json members = slotMembers(core, provider, serviceRetirementSchema);
  if (unregister) {
    // An unregister on a busy slot is refused only now, so the latch and the recorded "not ready"
    // remain. The slot has to be recorded before completeRetirement(), which counts the reports of
    // all four slots.
    require(ready, Code::outOfOrder);
    members["unregistered"] = provider.completeRetirement(token, peer);
  }
  members["accepted"] = true;
  members["epoch"] = provider.epoch();
  members["physicalEffects"] = false;
  members["ready"] = ready;
  members["token"] = token;
  return reply(members);
}

Bytes serviceRecovery(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                      const Json& request) {
  requireMembers(request, {"schema", "token", "cancel", "complete", "epoch"});
  require(textOf(request, "schema") == serviceRecoverySchema);
  const std::string& token = textOf(request, "token");
  const bool cancel = booleanOf(request, "cancel");
  const bool complete = booleanOf(request, "complete");
  const std::string& epoch = textOf(request, "epoch");
  require(isProduction(core.requiredTrust()) && peer.signingIdentity() == V2BrokerConstants::appID);
  require(!(cancel && complete));

  // Runs before the epoch test, so a bindingDrift refusal below leaves the latch as this call set
  // it.
  provider.retirementLatch(token, peer, cancel);
  const std::string previousEpoch = provider.epoch();
  // An empty epoch passes here, for a client that doesn't know it yet. completeRecovery() receives
  // the text as sent, though, so a completing request must name the epoch in force.
  require(epoch.empty() || epoch == previousEpoch, Code::bindingDrift);
  const bool ready = cancel || operationRecoveryReady(core, provider, peer);

  if (!cancel) {
    if (ready) {
      // The core is told before the provider records the slot as ready, so a throw here leaves the
      // slot unrecorded.
      core.slotReadyForRecovery();
    }
    provider.recordRecoverySlot(core, ready);
  }
  std::string currentEpoch = previousEpoch;
  // This slot was recorded just above, so one request can report the last slot and complete. With
  // slots 0 to 2 recorded ready under the same latch, a request for slot 3 with `complete` set
  // brings the count to four. If slot 3 is busy, the call throws and no reply is built.
  if (complete) currentEpoch = provider.completeRecovery(token, peer, epoch);

  Json members = slotMembers(core, provider, serviceRecoverySchema);
  members["accepted"] = true;
  members["epoch"] = currentEpoch;
  members["physicalEffects"] = false;
  members["previousEpoch"] = previousEpoch;
  members["ready"] = ready;
  // Repeating the request's flag is enough, as a completion that failed has thrown by now.
  members["recovered"] = complete;
  members["token"] = token;
  return reply(members);
}

}  // namespace V2ServiceControl

}  // namespace morve
