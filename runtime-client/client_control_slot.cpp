// The batch slot's waits: authorization before any target is touched, the
// activation wait after the capture, the writer and verifier barriers, and
// the successful return.
#include <algorithm>
#include <iostream>

#include "core/model/broker_error.h"
#include "core/protocol/control_frame.h"
#include "core/scope/endpoint_scope.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "runtime-client/append_client_control.h"
#include "runtime-client/client_control.h"
#include "runtime-client/client_control_state.h"
#include "runtime-client/json_text.h"
#include "runtime-client/unavailable.h"

namespace morve::S4ClientControl {

namespace {

// Each wait here follows one pattern: send an event frame to the coordinator, block for its frame,
// and go on only for the expected word, since a wrong one throws. Broker requests go through
// bridge, whose accepted replies supply the epoch and context that the capture announcement and
// the Serial cancel check later read. A cancel travels as a flag: acceptBarrierCommand sets it
// before throwing, and failureReturn reads it to tell a cancel from a failure. The successful
// return is the exception, as it polls the broker instead of waiting for a word.
[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

namespace event = ControlFrame::event;
namespace command = ControlFrame::command;

bool isWord(ByteView frame, std::string_view word) { return ControlFrame::isCommand(frame, word); }

// The source roots of the job, from "selected_root_paths", else from an
// absolute "source_base" and its "selected_names".
std::vector<std::string> sourceRoots(const Json& configuration) {
  std::vector<std::string> roots;
  const Json* selected = jsonPresent(configuration, "selected_root_paths");
  // One entry that is no string rejects the whole list. An empty array passes this test but adds
  // nothing, so the fallback below still runs.
  if (selected != nullptr && selected->is_array() &&
      std::all_of(selected->begin(), selected->end(), [](const Json& entry) { return entry.is_string(); })) {
    for (const Json& entry : *selected) roots.push_back(entry.get<std::string>());
  }
  if (!roots.empty()) return roots;
  const std::string* base = jsonTextMember(configuration, "source_base");
  // A lent source has no folder on the host: the lent disk stands for it.
  if (base != nullptr && configuration.contains("lent_source")) return {*base};
  const Json* names = jsonPresent(configuration, "selected_names");
  if (base == nullptr || !base->starts_with('/') || names == nullptr || !names->is_array() ||
      !std::all_of(names->begin(), names->end(), [](const Json& entry) { return entry.is_string(); })) {
    return roots;
  }
  // Base "/data" with names "a" and "b" gives "/data/a" and "/data/b". A name that is itself
  // absolute replaces the base, as path joining does.
  for (const Json& name : *names) roots.push_back((std::filesystem::path(*base) / name.get<std::string>()).string());
  return roots;
}

// What tells one barrier from the other: the prefix of its step names and errors, the broker
// action, the key looked up in "nativeStages", and the word that lets the slot pass.
struct Barrier {
  std::string prefix;
  std::string action;
  std::string stageKey;
  std::string word;
};

Barrier barrierFor(std::string_view kind) {
  if (kind == "writer") return {"WRITER", "writerProof", "writer", std::string(command::startVerifier)};
  return {"VERIFY", "verifyProof", "verify", std::string(command::releaseMorv)};
}

}  // namespace

// Slot and batch digest come from the endpoint scope, not from the caller, so events built here
// agree on them. The bridge file builds its events with it too.
Json slotMessage(std::string_view event, std::string_view operation) {
  return ControlFrame::slotEvent(event, operation, S4EndpointScope::slot(), S4EndpointScope::batchDigest());
}

AuthorizationLease batchAuthorization(const Json& configuration) {
  if (appendMode()) return AppendClientControl::batchAuthorization(configuration);
  const Json* operation = jsonPresent(configuration, "operation_uuid");
  const Json* batchDigest = jsonPresent(configuration, "s4_batch_digest");
  if (operation == nullptr || batchDigest == nullptr) refuse(V2BrokerErrorCode::invalidRequest);

  const std::optional<std::string> path = configurationPathArgument();
  // Bound before the first send, so a failure in the exchange below already has a folder for its
  // trace. A missing or relative path leaves the folder unbound and authorization goes on.
  if (path && path->starts_with('/')) {
    bindDiagnosticDirectory(S4ControlTrace::evidenceDirectory(*path, sourceRoots(configuration), S4EndpointScope::slot()));
  }
  send(Json{{"event", std::string(event::prepared)}, {"operation", *operation}, {"slot", S4EndpointScope::slot()},
            {"batchDigest", *batchDigest}});
  Bytes frame = receive();
  // Zeroes the received authorization bytes on every way out, refusals included. It is declared
  // after the frame, so it runs while the buffer still exists; the volatile pointer keeps the
  // writes from being dropped as dead stores.
  struct Wipe {
    Bytes& bytes;
    ~Wipe() {
      volatile std::uint8_t* data = bytes.data();
      for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
    }
  } wipe{frame};
  // A wrong length is an invalidRequest; the right length with content that yields no form is an
  // untrustedPeer.
  if (frame.size() != kAuthorizationFormBytes) refuse(V2BrokerErrorCode::invalidRequest);
  const std::optional<AuthorizationForm> form = authorizationFormFromExternal(frame);
  if (!form) refuse(V2BrokerErrorCode::untrustedPeer);
  return AuthorizationLease(*form);
}

bool waitActivation(const Json& captured, std::string_view operation, const Json& configuration,
                    std::string_view session, BrokerConnection& proxy) {
  if (appendMode()) return AppendClientControl::waitActivation(captured, operation, configuration, session, proxy);
  Json announcement = slotMessage(event::captured, operation);
  const Json* journalDigest = jsonPresent(captured, "journalDigest");
  const Json* sequence = jsonPresent(captured, "sequence");
  // Both keys are always sent: a missing digest goes out as an empty string and a missing sequence
  // as 0.
  announcement["journalDigest"] = journalDigest != nullptr ? *journalDigest : Json("");
  announcement["sequence"] = sequence != nullptr ? *sequence : Json(0);
  announcement["nativeEpoch"] = nativeEpoch();
  announcement["nativeContext"] = context();
  send(std::move(announcement));

  // The limit is eight hours for one frame, and every answered inspect starts it anew.
  Bytes frame = receive(kActivationTimeoutMilliseconds);
  for (;;) {
    if (isWord(frame, command::inspect)) {
      Json status = slotMessage(event::nativeWaitingStatus, operation);
      // The status comes fresh from the broker; if that request fails, the exception ends the
      // wait.
      status["status"] = bridge("status", configuration, operation, session, proxy);
      send(std::move(status));
      frame = receive(kActivationTimeoutMilliseconds);
      continue;
    }
    if (isWord(frame, command::cancelTarget)) {
      // For this word the call always throws, so the expected word passed here is never compared.
      // The refusal is swallowed only when the cancellation flag is set; a cancel not bound to
      // this slot is rethrown.
      try {
        acceptBarrierCommand(frame, command::activate, configuration);
      } catch (const V2BrokerError&) {
        if (!cancelled()) throw;
      }
      // With the flag set this reports a cancel rather than a fatal failure, and it returns only
      // after a receipt was forwarded.
      failureReturn(configuration, operation, session, proxy);
      return false;
    }
    if (isWord(frame, command::releaseCapture)) {
      // The release must be accepted before the receipt is awaited. Any receipt object will do
      // within 180 seconds, whatever its result.
      bridge("release", configuration, operation, session, proxy);
      receiptWait(configuration, operation, session, proxy, std::chrono::seconds(180),
                  std::chrono::milliseconds(500), false);
      return false;
    }
    if (isWord(frame, command::activate)) return true;
    refuse(V2BrokerErrorCode::outOfOrder);
  }
}

void nativeBarrier(std::string_view kind, const Json& configuration, std::string_view operation,
                   std::string_view session, BrokerConnection& proxy) {
  const Barrier barrier = barrierFor(kind);
  // Moved on before each step, so the handler below can name the one that failed, such as
  // "WRITER_STAGE_LOOKUP".
  std::string location = barrier.prefix + "_PROOF_RPC";
  std::string eventId;
  S4ControlTrace& trace = diagnosticTrace();
  try {
    const double requestedAt = uptimeSeconds();
    const Json reply = bridge(barrier.action, configuration, operation, session, proxy);
    const double repliedAt = uptimeSeconds();

    location = barrier.prefix + "_STAGE_LOOKUP";
    const Json* stages = jsonPresent(reply, "nativeStages");
    const Json* entry = stages != nullptr && stages->is_object() ? jsonPresent(*stages, barrier.stageKey) : nullptr;
    if (entry == nullptr) {
      unavailable(barrier.prefix + " barrier: the broker's reply holds no " + barrier.stageKey + " stage receipt");
    }
    // Without an event id the proof times are not pinned, but the stage entry is still forwarded
    // whole.
    if (const std::string* id = jsonTextMember(*entry, "eventId")) {
      eventId = *id;
      trace.pin(eventId, operation, "proofRequestAt", requestedAt);
      trace.pin(eventId, operation, "proofReplyAt", repliedAt);
      const Json* issuedAt = jsonPresent(*entry, "issuedAt");
      if (issuedAt != nullptr && issuedAt->is_number()) trace.pin(eventId, operation, "issuedAt", issuedAt->get<double>());
    }

    location = barrier.prefix + "_RECEIPT_SEND";
    Json receipt = slotMessage(event::nativeStageReceipt, operation);
    receipt["stage"] = *entry;
    send(std::move(receipt));

    location = barrier.prefix + "_COMMAND_RECEIVE";
    trace.pin(eventId, operation, "commandReceiveBeganAt", uptimeSeconds());
    Bytes frame;
    // The end of the wait is pinned on failure too, so a timeout still shows how long the wait
    // lasted.
    try {
      frame = receive(kBarrierTimeoutMilliseconds);
    } catch (...) {
      trace.pin(eventId, operation, "commandReceiveEndedAt", uptimeSeconds());
      throw;
    }
    trace.pin(eventId, operation, "commandReceiveEndedAt", uptimeSeconds());

    location = barrier.prefix + "_COMMAND_VALIDATE";
    acceptBarrierCommand(frame, barrier.word, configuration);
  } catch (const std::exception& error) {
    const auto* brokerError = dynamic_cast<const V2BrokerError*>(&error);
    const std::string code = brokerError != nullptr ? std::string(brokerError->name()) : "UNCLASSIFIED_ERROR";
    // A line is written only when the trace hands back a record. Only broker errors carry their
    // own name into it.
    if (const std::optional<Json> failure = trace.primaryFailure(operation, eventId, location, code, uptimeSeconds())) {
      try {
        std::cerr << "S4_PRIMARY_NATIVE_FAILURE " << sortedJsonText(*failure) << '\n' << std::flush;
      } catch (const std::exception&) {
        // A record that cannot be written leaves no line.
      }
    }
    // Rethrows the original exception with its own type; reporting it above never replaces it.
    throw;
  }
}

void acceptBarrierCommand(ByteView frame, std::string_view expected, const Json& configuration) {
  if (isWord(frame, command::cancelTarget)) {
    bool bound = false;
    // A batch that cannot be decoded, or whose execution is neither Parallel nor Serial, leaves
    // the flag untouched. Parallel binds without further checks; Serial must pass the full
    // comparison.
    if (const std::optional<Json> batch = decodedCanonicalBatch(configuration)) {
      const std::string* execution = jsonTextMember(*batch, "execution");
      if (execution != nullptr && *execution == "Parallel") {
        bound = true;
      } else if (execution != nullptr && *execution == "Serial") {
        bound = serialCancelCommandBound(configuration, *batch);
      }
    }
    // Set before the throw, because waitActivation reads the flag in its handler.
    if (bound) setCancelled(true);
    refuse(V2BrokerErrorCode::outOfOrder);
  }
  if (isWord(frame, expected)) return;
  refuse(V2BrokerErrorCode::outOfOrder);
}

// Every check must hold, and a missing or mistyped field counts as not bound, so a doubtful cancel
// never sets the flag.
bool serialCancelCommandBound(const Json& configuration, const Json& batch) {
  const Json* jobContext = jsonPresent(configuration, "s4_job_context");
  // The configured context must equal the one the broker accepted, which is an empty object before
  // registration.
  if (jobContext == nullptr || !jobContext->is_object() || *jobContext != context()) return false;
  const std::string* mode = jsonTextMember(*jobContext, "mode");
  if (mode == nullptr || *mode != "morv") return false;
  const Json* key = jsonPresent(*jobContext, "key");
  const std::string* operationId = key != nullptr ? jsonTextMember(*key, "operationId") : nullptr;
  const std::string* operation = jsonTextMember(configuration, "operation_uuid");
  // A missing key leaves operationId null and returns here, which is why the key can be
  // dereferenced below.
  if (operationId == nullptr || operation == nullptr || *operationId != *operation) return false;
  const std::string* batchId = jsonTextMember(*key, "batchId");
  const std::string* batchOwnId = jsonTextMember(batch, "batchId");
  if (batchId == nullptr || batchOwnId == nullptr || *batchId != *batchOwnId) return false;
  const std::optional<std::int64_t> slot = jsonSigned(*jobContext, "slot");
  if (!slot || *slot != S4EndpointScope::slot()) return false;
  const std::string* freezeDigest = jsonTextMember(*jobContext, "freezeDigest");
  if (freezeDigest == nullptr || *freezeDigest != S4EndpointScope::batchDigest()) return false;
  const Json* targets = jsonPresent(batch, "targets");
  if (targets == nullptr || !targets->is_array() || targets->size() < 2 || targets->size() > 4 ||
      !std::all_of(targets->begin(), targets->end(), [](const Json& entry) { return entry.is_object(); })) {
    return false;
  }
  // Must come before the cast and the index: with two targets, slots 0 and 1 pass and slot 2 is
  // refused.
  if (*slot < 0 || *slot >= static_cast<std::int64_t>(targets->size())) return false;
  const Json* target = jsonPresent(*jobContext, "target");
  // An empty target would match any batch entry in the loop below, so it is refused.
  if (target == nullptr || !target->is_object() || target->empty()) return false;
  const Json& batchTarget = (*targets)[static_cast<std::size_t>(*slot)];
  // Every field of the job's target must be equal in the batch's entry; extra fields there are
  // ignored. {"a":1} matches {"a":1,"b":2} but not {"a":2}.
  for (const auto& [name, value] : target->items()) {
    const auto found = batchTarget.find(name);
    if (found == batchTarget.end() || *found != value) return false;
  }
  return true;
}

void nativeSuccessReturn(const Json& configuration, std::string_view operation, std::string_view session,
                         BrokerConnection& proxy) {
  // Polls with a 250 ms pause. A receipt whose result is not "success" is not forwarded; polling
  // goes on until the limit throws.
  receiptWait(configuration, operation, session, proxy, std::chrono::seconds(30), std::chrono::milliseconds(250),
              true);
}

}  // namespace morve::S4ClientControl
