// The batch slot's broker requests, its failure return and the receipt wait.
#include <iostream>
#include <thread>

#include "core/bridge/native_callback.h"
#include "core/model/broker_error.h"
#include "core/protocol/cancel_request.h"
#include "core/protocol/control_frame.h"
#include "core/scope/endpoint_scope.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/xpc_record.h"
#include "runtime-client/append_client_control.h"
#include "runtime-client/client_control.h"
#include "runtime-client/client_control_state.h"
#include "runtime-client/json_text.h"
#include "runtime-client/unavailable.h"

namespace morve::S4ClientControl {

namespace {

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

constexpr std::string_view kRefusalCodes[] = {"membership", "duplicate",     "binding",       "outOfOrder",
                                              "revoked",    "resources",     "terminal",      "bindingDrift",
                                              "invalidRequest", "productionUnavailable"};

// The broker's failure reason of a slot whose return observer failed: no
// cleanup receipt will ever come for it.
constexpr std::string_view kReturnObserverFailure = "TARGET_RETURN_OBSERVER_FAILURE";

std::string refusalCode(const Json& reply) {
  const std::string* reason = jsonTextMember(reply, "reason");
  if (reason != nullptr) {
    for (const std::string_view code : kRefusalCodes) {
      if (*reason == code) return *reason;
    }
  }
  return "unclassified";
}

}  // namespace

// The canonical batch of the configuration, decoded; nothing when it is
// missing, not Base64 or not a JSON object.
std::optional<Json> decodedCanonicalBatch(const Json& configuration) {
  const std::string* text = jsonTextMember(configuration, "canonical_batch");
  if (text == nullptr) return std::nullopt;
  const std::optional<Bytes> bytes = base64DecodeStrict(*text);
  if (!bytes) return std::nullopt;
  try {
    Json batch = parseJsonBytes(*bytes);
    if (!batch.is_object()) return std::nullopt;
    return batch;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

bool batchIsParallel(const Json& configuration) {
  const std::optional<Json> batch = decodedCanonicalBatch(configuration);
  if (!batch) return false;
  const std::string* execution = jsonTextMember(*batch, "execution");
  return execution != nullptr && *execution == "Parallel";
}

Json bridge(std::string_view action, const Json& configuration, std::string_view operation, std::string_view session,
            BrokerConnection& proxy, std::optional<std::string> failureReason) {
  if (appendMode()) return AppendClientControl::bridge(action, configuration, operation, session, proxy);
  const Json* jobContext = jsonPresent(configuration, "s4_job_context");
  if (jobContext == nullptr || !jobContext->is_object()) refuse(V2BrokerErrorCode::invalidRequest);

  const Json* canonicalBatch = jsonPresent(configuration, "canonical_batch");
  Json request{{"action", std::string(action)},
               {"context", *jobContext},
               {"session", std::string(session)},
               {"canonicalBatch", canonicalBatch != nullptr ? *canonicalBatch : Json("")}};
  const std::string pinned = nativeEpoch();
  if (!pinned.empty()) request["providerEpoch"] = pinned;
  if (failureReason) request["reason"] = *failureReason;
  const std::string text = sortedJsonText(request);

  S4ControlTrace& trace = diagnosticTrace();
  const double requestedAt = uptimeSeconds();
  trace.record("BROKER_REQUEST", operation, {}, requestedAt);
  const BrokerControlOutcome outcome = proxy.s4BridgeControl(asBytes(text), kBridgeReplyWait);
  const double repliedAt = uptimeSeconds();
  trace.record("BROKER_REPLY", operation, {}, requestedAt, repliedAt, outcome.end == BrokerCallEnd::replied ? 0 : 1);
  const std::string call = "batch control " + std::string(action);
  const Json reply = parseJsonBytes(requireReply(outcome, kMaxBrokerReplyBytes, call));
  if (!reply.is_object()) unavailable(call + ": a reply that is no JSON object");
  trace.observeBroker(reply);

  const std::optional<bool> accepted = jsonFlag(reply, "accepted");
  if (action == "register" && accepted == false) {
    const std::string code = refusalCode(reply);
    Json rejected = slotMessage(ControlFrame::event::nativeAdmissionRejected, operation);
    rejected["reasonCode"] = code;
    try {
      send(std::move(rejected));
    } catch (const std::exception&) {
      // The coordinator learns of the refusal from the slot's end as well.
    }
    std::cerr << "NATIVE_ADMISSION_REJECTED " << code << '\n' << std::flush;
  }
  if (accepted != true) unavailable(call + ": " + refusalOf(reply));
  const std::string* epoch = jsonTextMember(reply, "epoch");
  if (epoch == nullptr) unavailable(call + ": the reply names no provider epoch");
  if (!pinned.empty() && pinned != *epoch) unavailable(call + ": the provider epoch changed since registration");
  pinRegistration(*epoch, *jobContext);
  return reply;
}

void receiptWait(const Json& configuration, std::string_view operation, std::string_view session,
                 BrokerConnection& proxy, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                 bool requireSuccess) {
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(limit.count());
  for (;;) {
    if (uptimeMilliseconds() >= deadline) {
      unavailable("return receipt: none within " + std::to_string(limit.count()) + " ms");
    }
    const Json reply = bridge("status", configuration, operation, session, proxy);
    const Json* receipt = jsonPresent(reply, "receipt");
    if (receipt != nullptr && receipt->is_object()) {
      const std::string* result = jsonTextMember(*receipt, "result");
      if (!requireSuccess || (result != nullptr && *result == "success")) {
        Json message = slotMessage(ControlFrame::event::nativeReturnReceipt, operation);
        message["receipt"] = *receipt;
        send(std::move(message));
        return;
      }
    } else if (const std::string* reason = jsonTextMember(reply, "nativeFailureReason");
               reason != nullptr && *reason == kReturnObserverFailure) {
      // The slot's return observer failed (its receipt could not be written,
      // as on a full state disk): the broker writes no receipt for this
      // slot any more, so waiting out the limit would only hide its reason.
      std::cerr << "S4B_RECEIPT_UNAVAILABLE reason=" << *reason << '\n' << std::flush;
      unavailable("return receipt: the broker's return observer failed (" + *reason + ")");
    }
    std::this_thread::sleep_for(pause);
  }
}

FailureClass classifyFailure(bool parallel, const std::optional<FailureCause>& cause) {
  if (cause && parallel && !cause->brokerFailedBatch && isTargetFailureClass(cause->reason)) {
    return {cause->reason, "abortTarget", cause->reason};
  }
  if (cause && cause->reason == kJournalIoFailure) {
    // The broker's state disk is every target's: the batch stops under its
    // name. Once the broker has failed the batch for it, its status is all
    // the client asks for; a second stop would only rename the failure.
    return {cause->reason, cause->brokerFailedBatch ? "status" : "abort", std::nullopt};
  }
  return {"CLIENT_FAILURE_AFTER_CAPTURE", "abort", std::nullopt};
}

void failureReturn(const Json& configuration, std::string_view operation, std::string_view session,
                   BrokerConnection& proxy, std::optional<FailureCause> cause) {
  if (appendMode()) {
    AppendClientControl::failureReturn(configuration, operation, session, proxy);
    return;
  }
  const bool flagged = cancelled();
  const bool parallel = batchIsParallel(configuration);
  // Without a configuration path there is no folder to look in, so there is
  // no stop file either.
  const std::optional<std::string> configurationPath = configurationPathArgument();
  const std::filesystem::path jobFolder =
      configurationPath ? std::filesystem::path(*configurationPath).parent_path() : std::filesystem::path();
  const bool batchStop = configurationPath && CancelRequest::batchStopRequested(jobFolder);
  const bool cancelRequested = flagged || batchStop;
  bool targetCancel = false;
  if (cancelRequested && !batchStop) {
    targetCancel = parallel || (configurationPath && CancelRequest::targetStopRequested(jobFolder));
  }
  std::string kind = "fatal";
  FailureClass failure = classifyFailure(parallel, cause);
  std::string& reason = failure.reason;
  std::string& action = failure.action;
  std::optional<std::string>& brokerReason = failure.brokerReason;
  if (targetCancel) {
    kind = "cancel", reason = "TARGET_CANCEL", action = "cancelTarget", brokerReason.reset();
  } else if (cancelRequested) {
    kind = "cancel", reason = "BATCH_CANCEL", action = "cancel", brokerReason.reset();
  }
  // A cancel is its own cause; a failure carries the one the client found.
  callback(kind, reason, std::nullopt, kind == "fatal" ? failureCause() : std::nullopt);
  bridge(action, configuration, operation, session, proxy, brokerReason);
  receiptWait(configuration, operation, session, proxy, std::chrono::seconds(180), std::chrono::milliseconds(500),
              false);
}

}  // namespace morve::S4ClientControl
