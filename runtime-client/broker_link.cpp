/*
 * Carries broker calls over one XPC connection and turns each transport exception into an outcome
 * value, so callers branch on how a call ended. A command asks brokerConnector for the current
 * connector, runs it to get a connection, and then makes its calls. Calls and invalidation share
 * one mutex per connection and so run one after another. Failures to connect are different: they
 * are thrown as broker errors, since there is no connection to return.
 */
#include "runtime-client/broker_link.h"

#include <array>
#include <mutex>
#include <span>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/embedded_broker.h"
#include "core/protocol/broker_interfaces.h"
#include "platform/xpc.h"
#include "platform/daemon_service.h"

namespace morve {

namespace {

// Only the timeout code counts as a wait that ran out; the other transport codes become
// transportFailure.
BrokerCallEnd endOf(const XpcError& error) {
  return error.code() == XpcErrorCode::timeout ? BrokerCallEnd::timedOut : BrokerCallEnd::transportFailure;
}

class XpcBrokerConnection : public BrokerConnection {
 public:
  explicit XpcBrokerConnection(XpcConnection connection) : connection_(std::move(connection)) {}

  // The document travels as binary under one key, and the answer is read from the same key. That
  // read is inside the try, so an XpcError from it also ends as an outcome.
  BrokerControlOutcome s4BridgeControl(ByteView document, std::chrono::milliseconds wait) override {
    std::lock_guard guard(calls_);
    try {
      const Json record{{V2AlphaBrokerXPC::documentKey, Json::binary(Bytes(document.begin(), document.end()))}};
      const XpcReplyMessage reply = connection_.call(V2AlphaBrokerXPC::s4BridgeControl, record, {}, wait);
      return {BrokerCallEnd::replied, reply.record.bytes(V2AlphaBrokerXPC::documentKey), {}};
    } catch (const XpcError& error) {
      return {endOf(error), {}, error.what()};
    }
  }

  BrokerStepOutcome submit(const Json& request, std::chrono::milliseconds wait) override {
    return step(V2AlphaBrokerXPC::submit, request, wait);
  }

  BrokerStepOutcome requestCancellation(const Json& request, std::chrono::milliseconds wait) override {
    return step(V2AlphaBrokerXPC::requestCancellation, request, wait);
  }

  BrokerStepOutcome call(std::string_view method, const Json& request, std::chrono::milliseconds wait,
                         int descriptor) override {
    return step(method, request, wait, descriptor);
  }

  // Takes the same lock as the calls, so it does not cut a running call short: it waits until that
  // call has its reply or fails.
  void invalidate() override {
    std::lock_guard guard(calls_);
    connection_.invalidate();
  }

 private:
  BrokerStepOutcome step(std::string_view method, const Json& request, std::chrono::milliseconds wait,
                         int descriptor = -1) {
    // One call at a time, and the wait counted once the call has the
    // connection: a call that only queued behind another must not time out
    // and take the connection (and the broker session bound to it) down.
    std::lock_guard guard(calls_);
    try {
      // A named array, because the span passed to the call only points at it. Descriptor 0 is a
      // valid one to pass; negative values mean none.
      const std::array<int, 1> passed{descriptor};
      const XpcReplyMessage reply = connection_.call(
          method, request, descriptor >= 0 ? std::span<const int>(passed) : std::span<const int>(), wait);
      return {BrokerCallEnd::replied, reply.record.json(), {}};
    } catch (const XpcError& error) {
      return {endOf(error), {}, error.what()};
    }
  }

  std::mutex calls_;
  XpcConnection connection_;
};

// Address and check are worked out on each run, so a new connection follows the slot set at that
// moment.
std::unique_ptr<BrokerConnection> installedBroker() {
  const XpcRootBrokerCheck check = embeddedBrokerCheck(mainBundlePath());
  try {
    XpcConnection connection = XpcConnection::connect(systemServiceAddress(V2BrokerConstants::machService()),
                                                      V2AlphaBrokerXPC::interface(), check);
    return std::make_unique<XpcBrokerConnection>(std::move(connection));
  } catch (const XpcError& error) {
    throw V2BrokerError::withDetail(error.code() == XpcErrorCode::serverUntrusted
                                        ? V2BrokerErrorCode::untrustedPeer
                                        : V2BrokerErrorCode::productionUnavailable,
                                    "broker connection: " + std::string(error.what()) +
                                        (error.detail().empty() ? "" : " (" + error.detail() + ")"));
  }
}

BrokerConnector& replacement() {
  static BrokerConnector connector;
  return connector;
}

}  // namespace

const BrokerConnector& brokerConnector() {
  static const BrokerConnector installed = installedBroker;
  // An empty std::function tests false, which is how setting an empty connector brings the
  // installed one back.
  return replacement() ? replacement() : installed;
}

void setBrokerConnector(BrokerConnector connector) { replacement() = std::move(connector); }

}  // namespace morve
