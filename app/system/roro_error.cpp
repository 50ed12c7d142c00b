/*
 * Builds the two error types through named factories and turns them into user texts and stable
 * codes. In both, what() holds the plain log text. For a RoroMorvError the key chooses the user
 * text, and an empty key means the detail is the text itself. A DistributionServiceFailure keeps
 * its case plus the values set by its factory, from which reasonCode() and descriptionKey() are
 * worked out on request.
 */
#include "app/system/roro_error.h"

#include "strings/localization.h"

namespace morve::app {

// The base class copies text before text_ takes it over by move; bases are initialized first
// whatever the order written.
RoroMorvError::RoroMorvError(Kind kind, std::string key, std::string detail, std::string text)
    : std::runtime_error(text), kind_(kind), key_(std::move(key)), detail_(std::move(detail)), text_(std::move(text)) {}

RoroMorvError RoroMorvError::rejected(std::string key, std::string detail) {
  // Put together before key and detail are moved from: "runtimeInvalid" with "x" gives
  // "rejected(runtimeInvalid): x", and an empty detail leaves out the colon.
  std::string text = "rejected(" + key + ")" + (detail.empty() ? "" : ": " + detail);
  return RoroMorvError(Kind::rejected, std::move(key), std::move(detail), std::move(text));
}

RoroMorvError RoroMorvError::rejectedText(std::string text) {
  return RoroMorvError(Kind::rejected, std::string(), text, text);
}

RoroMorvError RoroMorvError::cancelled() {
  return RoroMorvError(Kind::cancelled, "authorizationCancelled", std::string(), "cancelled");
}

RoroMorvError RoroMorvError::morvCancelled() {
  return RoroMorvError(Kind::morvCancelled, "safeCancelled", std::string(), "morvCancelled");
}

std::string RoroMorvError::localizedDescription() const {
  if (key_.empty()) return detail_;
  return AlphaStrings(kSystemSelection).t(key_);
}

DistributionServiceFailure::DistributionServiceFailure(Case failure, std::string detail)
    : std::runtime_error(std::move(detail)), case_(failure) {}

// Leaves status_, domain_ and code_ at their defaults, so of(Case::unavailable) reads as status 0
// and reports "SERVICE_NOT_REGISTERED".
DistributionServiceFailure DistributionServiceFailure::of(Case failure, std::string detail) {
  DistributionServiceFailure error(failure, std::move(detail));
  return error;
}

DistributionServiceFailure DistributionServiceFailure::unavailable(int status) {
  DistributionServiceFailure error(Case::unavailable, "service status " + std::to_string(status));
  error.status_ = status;
  return error;
}

DistributionServiceFailure DistributionServiceFailure::registrationFailed(std::string domain, std::int64_t code,
                                                                          std::string detail) {
  DistributionServiceFailure error(Case::registrationFailed, std::move(detail));
  error.domain_ = std::move(domain);
  error.code_ = code;
  return error;
}

DistributionServiceFailure DistributionServiceFailure::queryExit(std::int32_t status) {
  DistributionServiceFailure error(Case::queryExit, "runtime client exit status " + std::to_string(status));
  error.status_ = status;
  return error;
}

std::string DistributionServiceFailure::reasonCode() const {
  switch (case_) {
    case Case::unavailable:
      return status_ == 0 ? "SERVICE_NOT_REGISTERED" : status_ == 3 ? "SERVICE_NOT_FOUND" : "SERVICE_STATE_UNKNOWN";
    case Case::registrationFailed: return "SERVICE_REGISTER_FAILED";
    // The detail is itself the code here, so whoever builds a startupBlocked failure must pass the
    // reason code as its detail.
    case Case::startupBlocked: return what();
    case Case::queryExit: return "SERVICE_CLOSURE_QUERY_NONZERO";
    case Case::approvalRequired: return "SERVICE_REQUIRES_APPROVAL";
    case Case::queryTimeout: return "SERVICE_CLOSURE_QUERY_TIMEOUT";
    case Case::queryFailed: return "SERVICE_CLOSURE_QUERY_FAILED";
    case Case::ownersUnconfirmed: return "NATIVE_STOP_UNCONFIRMED";
  }
  // Reached only by a value outside the enumeration; the switch has no default, which lets
  // compilers warn about a case left out.
  return "SERVICE_STATE_UNKNOWN";
}

std::string DistributionServiceFailure::descriptionKey() const {
  switch (case_) {
    case Case::approvalRequired: return "runtimeApprovalBody";
    case Case::queryTimeout:
    case Case::queryFailed:
    case Case::ownersUnconfirmed: return "serviceStopUnconfirmed";
    default: return "serviceUnavailableBody";
  }
}

}  // namespace morve::app
