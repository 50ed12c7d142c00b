// The carrier's connection to the broker daemon of its own bundle, over the
// slot's carrier service.
#include <optional>

#include "carrier/carrier_rendezvous.h"
#include "core/model/embedded_broker.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/carrier_xpc_records.h"
#include "core/scope/endpoint_scope.h"
#include "core/scope/handoff_log.h"
#include "platform/paths.h"
#include "platform/xpc.h"

namespace morve {

namespace {

class XpcCarrierBrokerLink : public CarrierBrokerLink {
 public:
  explicit XpcCarrierBrokerLink(XpcConnection connection) : connection_(std::move(connection)) {}

  Json call(std::string_view method, const Json& record, std::span<const int> descriptors,
            std::chrono::milliseconds wait) override {
    try {
      return connection_.call(method, record, descriptors, wait).record.json();
    } catch (const XpcError&) {
      throw CarrierError(CarrierErrorCode::rendezvous);
    }
  }

  bool peerGone() override { return connection_.peerGone(); }
  void invalidate() override { connection_.invalidate(); }

 private:
  XpcConnection connection_;
};

}  // namespace

std::unique_ptr<CarrierBrokerLink> installedCarrierBroker() {
  std::optional<std::string> bundle;
  try {
    bundle = CarrierRendezvous::bundleOfExecutable(currentExecutablePath());
  } catch (const std::exception& error) {
    h8Note("CARRIER_BUNDLE_UNKNOWN", "error=" + std::string(error.what()));
  }
  if (!bundle) throw CarrierError(CarrierErrorCode::signature);
  std::optional<XpcRootBrokerCheck> check;
  try {
    check = embeddedBrokerCheck(*bundle);
  } catch (const std::exception&) {
    throw CarrierError(CarrierErrorCode::signature);
  }
  const std::string service = brokerServiceName(S4EndpointScope::slot(), V2AlphaCarrierRendezvousXPC::serviceSuffix);
  try {
    return std::make_unique<XpcCarrierBrokerLink>(
        XpcConnection::connect(systemServiceAddress(service), V2AlphaCarrierRendezvousXPC::interface(), *check));
  } catch (const XpcError& error) {
    throw CarrierError(error.code() == XpcErrorCode::serverUntrusted ? CarrierErrorCode::signature
                                                                     : CarrierErrorCode::rendezvous);
  }
}

}  // namespace morve
