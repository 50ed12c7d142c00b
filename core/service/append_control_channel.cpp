// The append capture provider's control channel: the intake every append
// document passes, "register", the owner check and the eight further
// actions, each answered with the state, progress or timing reply; the
// operation file follows the report.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_durable.h"
#include "core/append/append_interrupted.h"
#include "core/live/append_handover.h"
#include "core/live/batch_control.h"
#include "core/model/append_phase.h"
#include "core/model/broker_error.h"
#include "core/protocol/append_status_wait.h"
#include "core/service/append_capture_provider.h"
#include "core/service/s4b_provider.h"
#include "platform/xpc_record.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

void require(bool condition, Code code) {
  if (!condition) throw V2BrokerError(code);
}

const std::string* textMember(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

bool samePeer(const V2ValidatedPeer& a, const V2ValidatedPeer& b) {
  return a.connectionID() == b.connectionID() && a.processID() == b.processID() &&
         a.effectiveUID() == b.effectiveUID() && a.auditSessionID() == b.auditSessionID() &&
         a.signingIdentity() == b.signingIdentity();
}

Bytes written(const Json& reply) {
  const std::string text = canonicalJson(reply, CanonicalForm::platformWriter);
  return Bytes(text.begin(), text.end());
}

}  // namespace

struct AppendCaptureProvider::Request {
  const std::shared_ptr<V2BrokerCore>& core;
  const V2ValidatedPeer& peer;
  Json document;
  std::string action;
  Uuid session;
  S4JobContext context;
};

Bytes AppendCaptureProvider::control(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer,
                                     const Bytes& data) {
  require(core && core == S4BProvider::batchState().appendCore && data.size() <= kMaximumDocumentBytes,
          Code::invalidRequest);
  const std::optional<Json> document =
      parseJsonStrict(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  require(document && document->is_object(), Code::invalidRequest);
  const std::string* action = textMember(*document, "action");
  require(action != nullptr, Code::invalidRequest);
  const std::string* sessionText = textMember(*document, "session");
  const std::optional<Uuid> session = Uuid::parse(sessionText ? *sessionText : std::string());
  require(session.has_value(), Code::invalidRequest);
  const auto context = document->find("context");
  require(context != document->end(), Code::invalidRequest);
  const Request request{.core = core,
                        .peer = peer,
                        .document = *document,
                        .action = *action,
                        .session = *session,
                        .context = S4JobContext::fromJson(*context)};
  if (request.action == "register") return registerAppend(request);
  requireOwner(request);
  return act(request);
}

Bytes AppendCaptureProvider::registerAppend(const Request& request) {
  require(!S4BProvider::retiring() && !registration_, Code::invalidRequest);
  const S4JobContext& context = request.context;
  const TargetIdentity& target = context.target;
  // A dispatcher binds 512-byte sectors only: a target of any other sector
  // size is refused here, before its capture.
  const bool acceptable = context.slot == 0 && context.mode == "append" && target.kind == ResourceKind::physical &&
                          target.external && !target.systemOrSource && target.capacity != 0 &&
                          target.logicalSector == 512 && Uuid::parse(context.key.attemptId).has_value() &&
                          Uuid::parse(context.key.operationId).has_value();
  require(acceptable, Code::invalidRequest);
  const V2BrokerBinding binding = V2BatchControl::s4ValidateControlPeer(
      *request.core, request.peer, *Uuid::parse(context.key.operationId), request.session);
  require(binding.targetTokenDigest == target.stableDigest && binding.targetGeneration == target.generation &&
              binding.sourceJournalAnchor == context.freezeDigest,
          Code::bindingDrift);
  const auto documents = request.document.find("sourceXML");
  require(documents != request.document.end(), Code::invalidRequest);
  // Decoded whole before anything is kept: a refused register keeps none.
  AppendRegisteredDocuments decoded = sourceDocuments(*documents);
  sourceXML_ = std::move(decoded);
  registration_ = Registration{.context = context, .peer = request.peer, .session = request.session};
  return stateReply(request.action);
}

AppendRegisteredDocuments AppendCaptureProvider::sourceDocuments(const Json& value) {
  require(value.is_object() && value.size() <= kMaximumSourceDocuments, Code::invalidRequest);
  AppendRegisteredDocuments documents;
  for (const auto& [name, text] : value.items()) {
    require(text.is_string(), Code::invalidRequest);
    const std::string& encoded = text.get_ref<const std::string&>();
    // Base64 of more than 16 MiB is refused before it is decoded.
    require(encoded.size() <= (kMaximumSourceDocumentBytes + 2) / 3 * 4, Code::invalidRequest);
    std::optional<Bytes> bytes = base64DecodeStrict(encoded);
    require(bytes.has_value() && bytes->size() <= kMaximumSourceDocumentBytes, Code::invalidRequest);
    documents.insert_or_assign(name, std::move(*bytes));
  }
  return documents;
}

void AppendCaptureProvider::requireOwner(const Request& request) const {
  require(registration_ && registration_->context == request.context && registration_->session == request.session &&
              samePeer(registration_->peer, request.peer),
          Code::untrustedPeer);
}

Bytes AppendCaptureProvider::act(const Request& request) {
  const std::string& action = request.action;
  if (action == "progress") return progressReply();
  if (action == "status") return stateReply(action);
  const bool known = action == "cancel" || action == "start" || action == "timing" || action == "close" ||
                     action == "return" || action == "receipt";
  require(known, Code::invalidRequest);
  require(dispatcher_ != nullptr, Code::outOfOrder);
  if (action == "timing") return timingReply();
  if (action == "cancel") cancel();
  if (action == "start") start(request);
  if (action == "close") close(request);
  if (action == "return") observeReturn();
  if (action == "receipt") receipt(request);
  return stateReply(action);
}

void AppendCaptureProvider::cancel() {
  dispatcher_->cancel();
  bool published = false;
  try {
    published = transport_->cancelActiveConsumer(dispatcher_->binding());
  } catch (...) {
    dispatcher_->cancelPublication(false);
    throw;
  }
  dispatcher_->cancelPublication(published);
}

void AppendCaptureProvider::start(const Request& request) {
  require(binding_.has_value(), Code::outOfOrder);
  // A start names its phase as a whole number, as the transport reads it:
  // a missing or fractional phase is refused here, never taken for the
  // inspector.
  const auto phase = request.document.find("phase");
  const bool given = phase != request.document.end() && phase->is_number_integer();
  require(given, Code::outOfOrder);
  // Only the inspector, or the recovery of earlier attempts before it, may
  // start before the drive was read.
  const bool recovery = phase->get<std::int64_t>() == 5 && dispatcher_->recoveryForAdmission(5).has_value();
  require(phase->get<std::int64_t>() == 0 || recovery || baseline_.has_value(), Code::outOfOrder);
  // A phase that may write is on record before its machine can start (the
  // runtime client starts it only once this start is answered): a daemon
  // lost at any moment after leaves an operation file that names it, and
  // the seal at the next start keeps its stage for recovery.
  const append_phase::Phase* facts = append_phase::byNumber(static_cast<int>(phase->get<std::int64_t>()));
  require(facts != nullptr, Code::outOfOrder);
  if (facts->mayWrite) admitPhase(std::string(facts->id));
  const Json& admitted = request.document;
  // The admission checks the phase's initial RAM disk in a child process:
  // the batch provider's lock is let go meanwhile. This provider's state
  // stays confined to the owning slot's queue, and the transport refuses a
  // recovery while a start is running.
  S4BProvider::withoutAppendRouteLock([&] {
    transport_->start(request.core, dispatcher_, *binding_, request.peer, admitted, reference_, baseline_, rdev_);
  });
}

// A close asked again before the receipt, by the owner whose reply was
// lost, finds the master closed: it closes nothing again, and the release,
// which changes nothing once made, answers as the first close did. After
// the receipt it is out of order.
void AppendCaptureProvider::close(const Request& request) {
  const AppendDispatchReport report = dispatcher_->snapshot();
  const bool closedBefore = report.cleanup == AppendDispatcher::cleanupClosed && !report.receipt;
  if (!closedBefore) dispatcher_->closeMaster();
  V2AppendHandOver::appendReleaseContext(request.core, dispatcher_);
}

void AppendCaptureProvider::observeReturn() {
  require(witness_ != nullptr && binding_.has_value(), Code::outOfOrder);
  // A return failed already (the drive was pulled out) has nothing left to
  // observe, and no second cause to record.
  require(dispatcher_->snapshot().hostReturn != "FAILED", Code::outOfOrder);
  try {
    dispatcher_->observeReturn(witness_->sample(*binding_), uptime_());
  } catch (const std::exception& error) {
    dispatcher_->returnFailure(error.what());
    throw;
  }
}

void AppendCaptureProvider::receipt(const Request& request) {
  require(binding_.has_value() && witness_ != nullptr, Code::outOfOrder);
  try {
    witness_->verifySourceAfter();
  } catch (const std::exception&) {
    dispatcher_->returnFailure(std::string(kSourceAfterFailed));
  }
  writeStateFile("receipt", [&] { persistReceipt(stateFolder_, *dispatcher_, *binding_); });
  V2AppendHandOver::appendFinishSourceContext(request.core);
}

Bytes AppendCaptureProvider::stateReply(const std::string& action) {
  Json reply{{"accepted", true}, {"epoch", std::string(kEpoch)}, {"captured", dispatcher_ != nullptr}};
  if (!dispatcher_) return written(reply);
  // Read before the record: a reply never shows a revision newer than what
  // it shows, so a waiting status that saw it misses no change.
  reply[std::string(AppendStatusWait::kRevisionKey)] = transport_->revision();
  const Json report = toJson(dispatcher_->snapshot());
  Json transport = Json::object();
  for (const auto& [name, value] : transport_->status()) transport[name] = value;
  reply["report"] = report;
  reply["transport"] = std::move(transport);
  writeOperationFile(action, report);
  return written(reply);
}

Bytes AppendCaptureProvider::progressReply() const {
  Json reply{{"accepted", true}, {"epoch", std::string(kEpoch)}};
  if (const std::optional<AppendVisualProgressSample> sample = transport_->visualProgress()) {
    reply["progress"] = toJson(*sample);
  }
  return written(reply);
}

Bytes AppendCaptureProvider::timingReply() const {
  return written(Json{{"accepted", true}, {"timing", dispatcher_->timingSnapshot()}});
}

// The phases admitted for the dispatcher's operation, in order.
const std::vector<std::string>& AppendCaptureProvider::admittedPhases() {
  const AppendDispatchBinding& binding = dispatcher_->binding();
  const std::string key = binding.operationId + " " + binding.attemptId;
  if (admittedFor_ != key) {
    admittedFor_ = key;
    admittedPhases_.clear();
  }
  return admittedPhases_;
}

void AppendCaptureProvider::admitPhase(const std::string& phase) {
  const std::vector<std::string>& admitted = admittedPhases();
  if (std::find(admitted.begin(), admitted.end(), phase) != admitted.end()) return;
  admittedPhases_.push_back(phase);
  try {
    writeOperationFile("admit", toJson(dispatcher_->snapshot()));
  } catch (...) {
    // Not on record: the phase may not run.
    admittedPhases_.pop_back();
    throw;
  }
}

// Written when the report or the admitted phases changed since the last
// version, never merely because the client asked for the status again;
// durable (written, flushed and published whole) before this returns.
void AppendCaptureProvider::writeOperationFile(const std::string& action, const Json& report) {
  const Json admitted = admittedPhases();
  const Json recorded{{"admitted", admitted}, {"report", report}};
  if (writtenReport_ == recorded) return;
  const AppendDispatchBinding& binding = dispatcher_->binding();
  const Json document{{"action", action},
                      {std::string(kAppendAdmittedPhasesKey), admitted},
                      {"attemptId", binding.attemptId},
                      {"operationId", binding.operationId},
                      {"report", report},
                      {"timestamp", appendTime()}};
  const std::string text = canonicalJson(document, CanonicalForm::platformWriter);
  writeStateFile("operation file", [&] {
    appendPersist(asBytes(text), stateFolder_ / ("operation-" + binding.operationId + ".json"));
  });
  writtenReport_ = recorded;
}

}  // namespace morve
