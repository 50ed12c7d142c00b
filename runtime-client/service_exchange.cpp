/*
 * Sets the endpoint scope to a slot before the connector runs, and makes and checks the UUIDs that
 * the service commands exchange.
 */
#include "runtime-client/service_exchange.h"

#include "core/scope/endpoint_scope.h"
#include "platform/uuid.h"

namespace morve {

std::unique_ptr<BrokerConnection> connectSlot(int slot) {
  S4EndpointScope::configure(Json{{"s4_slot", slot}, {"s4_batch_digest", kNoBatchDigest}});
  return brokerConnector()();
}

std::string freshLowercaseUuid() { return Uuid::random().lowercase(); }

bool parsesAsUuid(const std::string* text) { return text != nullptr && Uuid::parse(*text).has_value(); }

}  // namespace morve
