#include "runtime-client/append_client_control.h"

#include "runtime-client/unavailable.h"

namespace morve::AppendClientControl {

namespace {

[[noreturn]] void notAvailable() { unavailable("an append run: append runs are not built yet"); }

}  // namespace

void callback(std::string_view, const std::optional<std::string>&, const std::optional<Json>&) {}

Json bridge(std::string_view, const Json&, std::string_view, std::string_view, BrokerConnection&) { notAvailable(); }

void failureReturn(const Json&, std::string_view, std::string_view, BrokerConnection&) { notAvailable(); }

AuthorizationLease batchAuthorization(const Json&) { notAvailable(); }

bool waitActivation(const Json&, std::string_view, const Json&, std::string_view, BrokerConnection&) {
  notAvailable();
}

}  // namespace morve::AppendClientControl
