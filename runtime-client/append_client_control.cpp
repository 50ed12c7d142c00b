#include "runtime-client/append_client_control.h"

#include "core/model/broker_error.h"

namespace morve::AppendClientControl {

namespace {

[[noreturn]] void notAvailable() { throw V2BrokerError(V2BrokerErrorCode::productionUnavailable); }

}  // namespace

void callback(std::string_view, const std::optional<std::string>&, const std::optional<Json>&) {}

Json bridge(std::string_view, const Json&, std::string_view, std::string_view, BrokerConnection&) { notAvailable(); }

void failureReturn(const Json&, std::string_view, std::string_view, BrokerConnection&) { notAvailable(); }

AuthorizationLease batchAuthorization(const Json&) { notAvailable(); }

bool waitActivation(const Json&, std::string_view, const Json&, std::string_view, BrokerConnection&) {
  notAvailable();
}

}  // namespace morve::AppendClientControl
