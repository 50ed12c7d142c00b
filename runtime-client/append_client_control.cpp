/*
 * Connects the append mode to the broker: sends single bridge actions, repeats a cancel that comes
 * too early, and starts the append run. AppendDocuments builds the requests and judges the
 * replies, while the functions here add the sending, waiting and retrying. Nothing is kept between
 * calls, so configuration, session and connection arrive with each one that needs them.
 */
#include "runtime-client/append_client_control.h"

#include <thread>

#include "core/model/broker_error.h"
#include "core/model/broker_error_reason.h"
#include "runtime-client/append_activation.h"
#include "runtime-client/append_documents.h"
#include "runtime-client/append_physical_client.h"
#include "runtime-client/client_control.h"
#include "runtime-client/json_text.h"
#include "runtime-client/physical_alpha_controller.h"

namespace morve::AppendClientControl {

Json bridge(std::string_view action, const Json& configuration, std::string_view, std::string_view session,
            BrokerConnection& proxy) {
  const std::string request = sortedJsonText(AppendDocuments::bridgeRequest(action, configuration, session));
  // The view borrows the bytes of `request`, so the string has to outlive the call.
  const BrokerControlOutcome outcome = proxy.s4BridgeControl(
      ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), kBridgeReplyWait);
  return AppendDocuments::bridgeReply(outcome, action);
}

void failureReturn(const Json& configuration, std::string_view operation, std::string_view session,
                   BrokerConnection& proxy) {
  // Only the reply is dropped: an error thrown by bridge still reaches the caller.
  bridge("cancel", configuration, operation, session, proxy);
}

bool forwardCancel(const Json& configuration, std::string_view session, BrokerConnection& proxy,
                   const std::function<bool()>& stopped, std::chrono::milliseconds pause) {
  // Built once, outside the try: a missing job context throws to the caller instead of counting as
  // a refused cancel.
  const std::string request = sortedJsonText(AppendDocuments::bridgeRequest("cancel", configuration, session));
  for (;;) {
    const BrokerControlOutcome outcome = proxy.s4BridgeControl(
        ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), kBridgeReplyWait);
    try {
      AppendDocuments::bridgeReply(outcome, "cancel");
      return true;
    } catch (const std::exception&) {
      // A cancel the broker cannot take yet is not a cancel refused: the
      // user's request stands until the append can be cancelled.
      const std::optional<std::string> reason = AppendDocuments::refusalReason(outcome);
      if (!reason || v2BrokerErrorCodeOf(*reason) != V2BrokerErrorCode::outOfOrder) return false;
    }
    // Asked on both sides of the pause, so that a run which ends during the sleep gets no further
    // cancel.
    if (stopped()) return false;
    std::this_thread::sleep_for(pause);
    if (stopped()) return false;
  }
}

AuthorizationLease batchAuthorization(const Json& configuration) {
  const std::optional<std::string> configPath = S4ClientControl::configurationPathArgument();
  if (!configPath) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  // Comes before the lease is made: if it throws, no authorization is returned.
  AppendAuthorizationActivation::require(configuration, *configPath);
  return V2SignedPhysicalAlphaController::exactAuthorizationForm(configuration);
}

bool waitActivation(const Json&, std::string_view operation, const Json& configuration, std::string_view session,
                    BrokerConnection& proxy) {
  const std::optional<std::string> configPath = S4ClientControl::configurationPathArgument();
  if (!configPath) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  const AppendPhysicalClient::Environment environment =
      AppendPhysicalClient::installedEnvironment(proxy, *configPath, operation, session);
  AppendPhysicalClient::run(configuration, operation, session, proxy, environment);
  // A failed run shows itself only as an exception from run; a normal return gives false.
  return false;
}

}  // namespace morve::AppendClientControl
