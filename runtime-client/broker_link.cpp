#include "runtime-client/broker_link.h"

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/embedded_broker.h"
#include "core/service/broker_interfaces.h"
#include "platform/xpc.h"
#include "runtime-client/daemon_service.h"

namespace morve {

namespace {

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

BrokerCallEnd endOf(const XpcError& error) {
  return error.code() == XpcErrorCode::timeout ? BrokerCallEnd::timedOut : BrokerCallEnd::transportFailure;
}

class XpcBrokerConnection : public BrokerConnection {
 public:
  explicit XpcBrokerConnection(XpcConnection connection) : connection_(std::move(connection)) {}

  BrokerControlOutcome s4BridgeControl(ByteView document, std::chrono::milliseconds wait) override {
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

  void invalidate() override { connection_.invalidate(); }

 private:
  BrokerStepOutcome step(std::string_view method, const Json& request, std::chrono::milliseconds wait) {
    try {
      const XpcReplyMessage reply = connection_.call(method, request, {}, wait);
      return {BrokerCallEnd::replied, reply.record.json(), {}};
    } catch (const XpcError& error) {
      return {endOf(error), {}, error.what()};
    }
  }

  XpcConnection connection_;
};

std::unique_ptr<BrokerConnection> installedBroker() {
  const XpcRootBrokerCheck check = embeddedBrokerCheck(mainBundlePath());
  try {
    XpcConnection connection = XpcConnection::connect(systemServiceAddress(V2BrokerConstants::machService()),
                                                      V2AlphaBrokerXPC::interface(), check);
    return std::make_unique<XpcBrokerConnection>(std::move(connection));
  } catch (const XpcError& error) {
    refuse(error.code() == XpcErrorCode::serverUntrusted ? V2BrokerErrorCode::untrustedPeer
                                                          : V2BrokerErrorCode::productionUnavailable);
  }
}

BrokerConnector& replacement() {
  static BrokerConnector connector;
  return connector;
}

}  // namespace

const BrokerConnector& brokerConnector() {
  static const BrokerConnector installed = installedBroker;
  return replacement() ? replacement() : installed;
}

void setBrokerConnector(BrokerConnector connector) { replacement() = std::move(connector); }

}  // namespace morve
