#include "runtime-client/broker_link.h"

#include "core/model/broker_error.h"

namespace morve {

namespace {

BrokerConnector& replacement() {
  static BrokerConnector connector;
  return connector;
}

std::unique_ptr<BrokerConnection> installedBroker() {
  throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
}

}  // namespace

const BrokerConnector& brokerConnector() {
  static const BrokerConnector installed = installedBroker;
  return replacement() ? replacement() : installed;
}

void setBrokerConnector(BrokerConnector connector) { replacement() = std::move(connector); }

}  // namespace morve
