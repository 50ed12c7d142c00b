// The JSON batch control of a slot: a document whose context has the mode
// "append" goes to the append capture provider; every other one is judged
// as one of the nine batch actions. The first "register" of a batch admits
// it from its canonical batch document; every later action of a member
// must come from the very client, context and session that registered.
//
// The whole request runs on the slot core's state queue, inside one hold of
// the provider lock.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bridge/job_context.h"
#include "core/live/batch_control.h"
#include "core/live/batch_evidence.h"
#include "core/live/batch_release_witness.h"
#include "core/model/broker_error.h"
#include "core/service/batch_admission.h"
#include "core/service/batch_json_control.h"
#include "core/service/batch_status.h"
#include "core/service/s4b_provider.h"
#include "platform/clock.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

// The lock the append route of control() holds on this thread, if any.
thread_local std::unique_lock<std::recursive_mutex>* appendRouteLock = nullptr;

// Publishes the route's lock for withoutAppendRouteLock for as long as it is
// in scope.
class AppendRouteLockScope {
 public:
  // The former pointer is kept, so a nested scope on the same thread restores the outer route's
  // lock when it ends.
  explicit AppendRouteLockScope(std::unique_lock<std::recursive_mutex>& held) : previous_(appendRouteLock) {
    appendRouteLock = &held;
  }
  ~AppendRouteLockScope() { appendRouteLock = previous_; }
  // A copy would restore the former pointer a second time when destroyed, perhaps while another
  // scope is in force.
  AppendRouteLockScope(const AppendRouteLockScope&) = delete;
  AppendRouteLockScope& operator=(const AppendRouteLockScope&) = delete;

 private:
  std::unique_lock<std::recursive_mutex>* previous_;
};

using Code = V2BrokerErrorCode;

// Being noreturn, it lets the code after a check use the pointer or iterator that was checked.
[[noreturn]] void refuse(Code code) { throw V2BrokerError(code); }

bool isUuid(std::string_view text) { return Uuid::parse(text).has_value(); }

// Absent equals only absent.
template <typename T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;
}

// A member that, when present, must be text of at most `limit` bytes.
void requireOptionalText(const Json& object, std::string_view name, std::size_t limit) {
  // An absent member passes; whether it is required is left to the action that reads it, as
  // registerMember does for canonicalBatch.
  if (jsonMember(object, name) == nullptr) return;
  const std::string* text = jsonTextMember(object, name);
  if (text == nullptr || text->size() > limit) refuse(Code::invalidRequest);
}

// Every text inside the context is short, and the context as a whole small
// enough to be echoed in every reply.
void requireBoundedContext(const Json& value) {
  // Numbers, booleans and null pass through unmeasured. The member limit holds for each array or
  // object on its own, so many small ones could still add up; batchRoute bounds the total through
  // the context's canonical size.
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() > S4BatchJsonControl::maximumContextTextBytes) {
      refuse(Code::invalidRequest);
    }
    return;
  }
  if (value.is_array() || value.is_object()) {
    if (value.size() > S4BatchJsonControl::maximumContextMembers) refuse(Code::invalidRequest);
    // For an array, items() gives the index as the name, such as "0", so the name check matters
    // only for objects.
    for (const auto& [name, member] : value.items()) {
      if (name.size() > S4BatchJsonControl::maximumContextTextBytes) refuse(Code::invalidRequest);
      requireBoundedContext(member);
    }
  }
}

// The short reply of release when there is nothing to add or the target was cancelled; the other
// actions answer with the slot's status.
Bytes acknowledgement() {
  const std::string text =
      canonicalJson(Json{{"accepted", true}, {"epoch", S4BProvider::epoch()}}, CanonicalForm::platformWriter);
  return Bytes(text.begin(), text.end());
}

// The connection is compared as well, so the same program on a new connection is another peer and
// cannot act for the slot it registered before.
bool samePeer(const V2ValidatedPeer& a, const V2ValidatedPeer& b) {
  return a.connectionID() == b.connectionID() && sameOptional(a.processID(), b.processID()) &&
         sameOptional(a.effectiveUID(), b.effectiveUID()) && sameOptional(a.auditSessionID(), b.auditSessionID()) &&
         a.signingIdentity() == b.signingIdentity();
}

// One parsed batch request after the preamble.
struct Request {
  // These three members refer to objects of batchRoute and its caller, so a Request must not
  // outlive that call.
  const std::shared_ptr<V2BrokerCore>& core;
  const V2ValidatedPeer& peer;
  const Json& document;
  std::string action;
  // The context as it was sent, kept beside its decoded form because the status reply is built
  // from it.
  Json contextValue;
  S4JobContext context;
  Uuid session;
  Uuid operation;
  int slot = 0;
};

Bytes status(const Request& request) {
  return S4BatchStatus::reply(request.core, request.slot, request.contextValue, request.operation);
}

// Append and batch exclude each other. This route refuses once a registration or gate exists, and
// batchRoute refuses once an append core is set. Append runs on slot 0 only.
Bytes appendRoute(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Json& document,
                  const Bytes& data) {
  // A unique_lock rather than a lock_guard, because withoutAppendRouteLock must be able to release
  // this hold and take it back in the middle of the request.
  std::unique_lock guard(S4BProvider::lock());
  // Declared after the guard and so destroyed before it: the thread's pointer is withdrawn while
  // the lock object it names still exists.
  const AppendRouteLockScope published(guard);
  S4BatchState& state = S4BProvider::batchState();
  if (!state.registrations.empty() || state.admittedGate || S4BProvider::requireSlot(*core) != 0) {
    refuse(Code::outOfOrder);
  }
  if (!state.appendCore) {
    const std::string* action = jsonTextMember(document, "action");
    if (action == nullptr || *action != "register" || S4BProvider::retiring()) refuse(Code::outOfOrder);
    // Set before the port is called, so that if fail is reached during the registration it already
    // treats this core as the append core.
    state.appendCore = core;
    try {
      if (!state.append) refuse(Code::productionUnavailable);
      return state.append->control(core, peer, data);
    } catch (...) {
      // A registration that throws gives the claim back, so a later register, or a batch, can
      // start afresh.
      state.appendCore.reset();
      throw;
    }
  }
  // Once claimed, append belongs to this one core object.
  if (state.appendCore.get() != core.get()) refuse(Code::bindingDrift);
  if (!state.append) refuse(Code::productionUnavailable);
  return state.append->control(core, peer, data);
}

// The checks come first and the registration is written last, so a refused member is not left half
// registered. The first accepted member creates the gate, and later ones must agree with it.
Bytes registerMember(const Request& request) {
  S4BatchState& state = S4BProvider::batchState();
  const S4JobContext& context = request.context;
  if (S4BProvider::retiring()) refuse(Code::outOfOrder);
  // Registering again is refused, even with an identical request; a registered client asks for
  // status instead.
  if (state.registrations.contains(request.slot)) refuse(Code::invalidRequest);
  // The operation id is missing here because batchRoute has already parsed it.
  if (!isUuid(context.key.batchId) || !isUuid(context.key.jobId) || !isUuid(context.key.attemptId)) {
    refuse(Code::invalidRequest);
  }
  const TargetIdentity& target = context.target;
  const bool acceptable = target.kind == ResourceKind::physical && target.capacity > 0 &&
                          (target.logicalSector == 512 || target.logicalSector == 4096) && target.external &&
                          !target.systemOrSource && (context.mode == kCaptureOnlyMode || context.mode == kMorvMode) &&
                          !context.masterHandleId.empty();
  if (!acceptable) refuse(Code::invalidRequest);

  // The binding comes from the core for this peer, operation and session. The digests and the
  // generation the client states in its context are then compared with it, not taken on their
  // word.
  const V2BrokerBinding binding =
      V2BatchControl::s4ValidateControlPeer(*request.core, request.peer, request.operation, request.session);
  if (target.stableDigest != binding.targetTokenDigest || target.generation != binding.targetGeneration ||
      context.freezeDigest != binding.sourceJournalAnchor) {
    refuse(Code::bindingDrift);
  }
  // Members share batch, freeze digest, mode, user, audit session and signing identity, and differ
  // in job, attempt, operation, master handle, target digest and generation. Connection and
  // process are not compared, since members may register from separate clients. Two members naming
  // one target would fail on the equal stableDigest.
  for (const auto& [slot, registered] : state.registrations) {
    const S4JobContext& other = registered.context;
    const bool fits = other.key.batchId == context.key.batchId && other.freezeDigest == context.freezeDigest &&
                      other.key.jobId != context.key.jobId && other.key.attemptId != context.key.attemptId &&
                      other.key.operationId != context.key.operationId &&
                      other.masterHandleId != context.masterHandleId &&
                      other.target.stableDigest != target.stableDigest &&
                      other.target.generation != target.generation && other.mode == context.mode &&
                      sameOptional(registered.peer.effectiveUID(), request.peer.effectiveUID()) &&
                      sameOptional(registered.peer.auditSessionID(), request.peer.auditSessionID()) &&
                      registered.peer.signingIdentity() == request.peer.signingIdentity();
    if (!fits) refuse(Code::bindingDrift);
  }
  // Needed from each member, not just the first: every registration decodes its batch document
  // against its own context and binding.
  const std::string* canonicalBatch = jsonTextMember(request.document, "canonicalBatch");
  if (canonicalBatch == nullptr) refuse(Code::invalidRequest);

  const std::shared_ptr<S4BatchProviderPort> port = S4BProvider::port();
  std::optional<std::string> normalized;
  // A failure to get the digest does not refuse the request here; decode receives an absent value
  // and judges with that.
  try {
    normalized = V2BatchControl::s4QualifiedSourceSnapshotDigest(*request.core, *port);
  } catch (const std::exception&) {
    normalized.reset();
  }
  const CanonicalBatchAdmission::Admission admission =
      CanonicalBatchAdmission::decode(*canonicalBatch, context, binding.manifestDigest, binding.profileDigest,
                                      binding.volumeLabelHex, normalized, binding.sourceIdentityDigest);
  // Checked before the gate is made, so a parallel batch refused here leaves nothing admitted.
  if (admission.execution == BatchExecutionPolicy::parallel) {
    if (context.mode != kMorvMode) refuse(Code::outOfOrder);
    V2BatchControl::s4RequireParallelFolderSource(*request.core, *port);
  }
  if (!state.admittedGate) {
    state.admittedGate = std::make_shared<S4SerialActivationGate>(admission.members, admission.execution);
  }
  // For the first member this compares the gate with the admission it was just made from. For a
  // later one it catches a document that names other members or another execution: if the first
  // admitted two members and the second lists three, the second gets bindingDrift.
  if (state.admittedGate->members() != admission.members || state.admittedGate->execution() != admission.execution) {
    refuse(Code::bindingDrift);
  }
  // From here on commonChecks accepts this client for the slot.
  state.registrations.insert_or_assign(request.slot,
                                       S4Registration{.context = context, .peer = request.peer, .session = request.session});
  return status(request);
}

// The member's own request: its registration, context, session and client.
void commonChecks(const Request& request) {
  const S4BatchState& state = S4BProvider::batchState();
  // A slot that never registered and a request that does not match its registration get the same
  // code.
  const auto registration = state.registrations.find(request.slot);
  if (registration == state.registrations.end()) refuse(Code::untrustedPeer);
  const S4Registration& registered = registration->second;
  if (!(registered.context == request.context) || !(registered.session == request.session) ||
      !samePeer(registered.peer, request.peer)) {
    refuse(Code::untrustedPeer);
  }
  // A parallel batch's client must repeat the current provider epoch with each action after
  // register, so a request meant for another epoch is refused. In a serial batch the member is not
  // compared.
  if (state.gate().execution() == BatchExecutionPolicy::parallel) {
    const std::string* epoch = jsonTextMember(request.document, "providerEpoch");
    if (epoch == nullptr || *epoch != S4BProvider::epoch()) refuse(Code::bindingDrift);
  }
}

// Cancel is the client's own wish. Abort only confirms a target failure the provider has already
// recorded, and it exists in parallel batches alone.
Bytes stopTarget(const Request& request, bool abort) {
  const S4BatchState& state = S4BProvider::batchState();
  if (request.context.mode != kMorvMode) refuse(Code::outOfOrder);
  const S4SerialActivationGate& gate = state.gate();
  if (gate.execution() == BatchExecutionPolicy::serial) {
    if (abort) refuse(Code::outOfOrder);
    // For a slot in none of these states failTarget would choose the whole batch, so a
    // cancelTarget is refused instead of growing into a batch cancel.
    if (!gate.isActive(request.slot) && !gate.isStopped(request.slot) && !gate.canCancelWaiting(request.slot)) {
      refuse(Code::outOfOrder);
    }
  }
  std::string reason = "TARGET_CANCEL";
  if (abort) {
    const std::string* asked = jsonTextMember(request.document, "reason");
    // The reason must be the recorded one, with target scope. If the record says "A" and the
    // client asks for "B", or the batch has since failed as a whole, the abort is refused.
    const auto failure = state.nativeFailures.find(request.slot);
    if (asked == nullptr || failure == state.nativeFailures.end() || failure->second.scope != kFailureScopeTarget ||
        failure->second.reason != *asked) {
      refuse(Code::bindingDrift);
    }
    reason = failure->second.reason;
  }
  S4BProvider::failTarget(request.core, reason, !abort);
  return status(request);
}

Bytes stopBatch(const Request& request, std::string_view reason) {
  if (request.context.mode != kMorvMode) refuse(Code::outOfOrder);
  // Takes the provider lock again on this thread, which the recursive mutex allows. The cleanups
  // are only queued, so the status that follows may not show them yet.
  S4BProvider::fail(std::string(reason));
  return status(request);
}

Bytes release(const Request& request) {
  S4BatchState& state = S4BProvider::batchState();
  // A second release, or one after the receipt, is acknowledged and changes nothing.
  if (state.observers.contains(request.slot) || state.receipts.contains(request.slot)) return acknowledgement();
  const auto store = S4BProvider::stores().find(request.slot);
  if (store == S4BProvider::stores().end()) refuse(Code::outOfOrder);
  // In this mode a release is a cancel of the target, and failTarget decides its scope and makes
  // it harmless to repeat.
  if (request.context.mode == kMorvMode) {
    S4BProvider::failTarget(request.core, "TARGET_CANCEL", true);
    return acknowledgement();
  }
  // The witness is made and the observer stored before the capture is released. If either step
  // throws, the capture stays held and no observer entry is left, so the release can be asked for
  // again.
  const std::shared_ptr<S4NativeOwnershipWitness> witness =
      V2BatchReleaseWitness::s4MakeReleaseWitness(request.core, S4BProvider::port(), request.operation, true);
  state.observers[request.slot] =
      std::make_shared<S4ReturnObserver>(request.context, S4BProvider::epoch(), witness, store->second);
  V2BatchControl::s4ReleaseCaptureOnly(request.core);
  return status(request);
}

// Issues one receipt of each kind per slot, and none once the slot is stopped.
Bytes stageProof(const Request& request, std::string_view kind) {
  S4BatchState& state = S4BProvider::batchState();
  if (request.context.mode != kMorvMode) refuse(Code::outOfOrder);
  if (state.gate().isStopped(request.slot)) refuse(Code::outOfOrder);
  const std::string stageKind(kind);
  const auto issued = state.nativeStages.find(request.slot);
  // A kind already issued is refused as a replay, so a receipt's event id and time are not
  // replaced.
  if (issued != state.nativeStages.end() && issued->second.contains(stageKind)) refuse(Code::replay);
  // Taken before anything is stored: if the evidence cannot be had, the exception leaves the kind
  // unissued and the client may ask again later.
  const V2BatchStageEvidence::Evidence evidence = V2BatchStageEvidence::s4NativeStageEvidence(*request.core, kind);
  S4NativeStageReceipt receipt;
  receipt.context = request.context;
  receipt.providerEpoch = S4BProvider::epoch();
  receipt.eventId = Uuid::random().lowercase();
  receipt.kind = stageKind;
  receipt.issuedAt = uptimeSeconds();
  receipt.nativeProofDigest = evidence.digest;
  receipt.writer = evidence.barrier;
  receipt.verifier = evidence.proof;
  // The slot's table is created by its first receipt, so the two kinds are kept side by side under
  // one slot.
  state.nativeStages[request.slot].insert_or_assign(stageKind, std::move(receipt));
  return status(request);
}

// The provider lock is held from here to the reply, so the checks, the change and the status see
// one state. Form and size are judged first, then the slot, and last the right of the client to
// act.
Bytes batchRoute(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& data,
                 const std::optional<Json>& parsed) {
  const std::lock_guard guard(S4BProvider::lock());
  if (S4BProvider::batchState().appendCore) refuse(Code::outOfOrder);
  // control leaves a document over the limit unparsed, and this is where it is refused.
  if (data.size() > S4BatchJsonControl::maximumDocumentBytes) refuse(Code::invalidRequest);
  if (!parsed || !parsed->is_object()) refuse(Code::invalidRequest);
  const Json& document = *parsed;

  const std::string* action = jsonTextMember(document, "action");
  const auto contextValue = document.find("context");
  const std::string* sessionText = jsonTextMember(document, "session");
  if (action == nullptr || action->size() > S4BatchJsonControl::maximumActionBytes ||
      contextValue == document.end() || sessionText == nullptr || !isUuid(*sessionText)) {
    refuse(Code::invalidRequest);
  }
  requireOptionalText(document, "providerEpoch", S4BatchJsonControl::maximumContextTextBytes);
  requireOptionalText(document, "reason", S4BatchJsonControl::maximumReasonBytes);
  requireOptionalText(document, "canonicalBatch", S4BatchJsonControl::maximumDocumentBytes);
  if (!contextValue->is_object() && !contextValue->is_array()) refuse(Code::invalidRequest);
  // The recursive limits come before the context is written out in canonical form for the size
  // check.
  requireBoundedContext(*contextValue);
  // Measured on the canonical text, not on the bytes as they were sent.
  if (canonicalJson(*contextValue, CanonicalForm::platformWriter).size() > S4BatchJsonControl::maximumContextBytes) {
    refuse(Code::invalidRequest);
  }

  Request request{.core = core,
                  .peer = peer,
                  .document = document,
                  .action = *action,
                  .contextValue = *contextValue,
                  .context = S4JobContext::fromJson(*contextValue),
                  .session = *Uuid::parse(*sessionText),
                  .operation = Uuid::random()};
  // The random operation above only fills the member; the one named by the context replaces it
  // before any action reads it.
  request.slot = S4BProvider::requireSlot(*core);
  // The slot comes from the core, so a client cannot act on another slot by writing its number
  // into the context.
  if (request.context.slot != request.slot) refuse(Code::bindingDrift);
  const std::optional<Uuid> operation = Uuid::parse(request.context.key.operationId);
  if (!operation) refuse(Code::bindingDrift);
  request.operation = *operation;

  // Register comes before commonChecks, which would refuse a slot that has no registration yet.
  if (request.action == "register") return registerMember(request);
  commonChecks(request);
  if (request.action == "cancelTarget") return stopTarget(request, false);
  if (request.action == "abortTarget") return stopTarget(request, true);
  if (request.action == "cancel") return stopBatch(request, "BATCH_CANCEL");
  if (request.action == "abort") return stopBatch(request, "CLIENT_FAILURE_AFTER_CAPTURE");
  if (request.action == "release") return release(request);
  if (request.action == "writerProof") return stageProof(request, kWriterStageKind);
  if (request.action == "verifyProof") return stageProof(request, kVerifyStageKind);
  if (request.action == "status") return status(request);
  // An unknown action is reached only by a registered client; from anyone else commonChecks has
  // already thrown untrustedPeer.
  refuse(Code::invalidRequest);
}

}  // namespace

// Runs the work with the append route's hold released, so that another thread can take the lock
// meanwhile. Batch state read before the call may have changed afterwards and must be read again.
// Outside the append route the work simply runs.
void S4BProvider::withoutAppendRouteLock(const std::function<void()>& work) {
  std::unique_lock<std::recursive_mutex>* held = appendRouteLock;
  if (held == nullptr || !held->owns_lock()) {
    work();
    return;
  }
  // A lock taken again further up this thread stays held: unlocking the
  // route's own hold only lowers its count.
  appendRouteLock = nullptr;
  // The pointer was cleared first, so a nested call from within the work finds no hold to release
  // and runs its own work directly.
  held->unlock();
  // A destructor takes the lock back whether the work returns or throws, so appendRoute, including
  // its catch block, resumes with the lock held.
  struct Relock {
    std::unique_lock<std::recursive_mutex>* held;
    ~Relock() {
      // Locked before it is published again, so the pointer does not name a released lock.
      held->lock();
      appendRouteLock = held;
    }
  } relock{held};
  work();
}

// Parses before the provider lock is taken and then picks the route by the context's mode alone.
Bytes S4BProvider::control(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& data) {
  std::optional<Json> parsed;
  // A longer document is not read at all, so even an append one goes to batchRoute.
  if (data.size() <= S4BatchJsonControl::maximumDocumentBytes) {
    // The reader's own error for text that is not JSON; a duplicate member
    // or nesting too deep reads as no document, which the batch route
    // refuses.
    parsed = parseJsonStrictOrThrow(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (parsed && parsed->is_object()) {
      const auto context = parsed->find("context");
      if (context != parsed->end() && context->is_object()) {
        const std::string* mode = jsonTextMember(*context, "mode");
        if (mode != nullptr && *mode == "append") return appendRoute(core, peer, *parsed, data);
      }
    }
  }
  return batchRoute(core, peer, data, parsed);
}

}  // namespace morve
