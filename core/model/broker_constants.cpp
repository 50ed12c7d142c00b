/*
 * Joins the fixed service stem, the current slot suffix and the fixed ending.
 */
#include "core/model/broker_constants.h"

#include "core/scope/endpoint_scope.h"

namespace morve::V2BrokerConstants {

std::string machService() {
  return std::string(serviceID) + S4EndpointScope::suffix() + ".XPC";
}

}  // namespace morve::V2BrokerConstants
