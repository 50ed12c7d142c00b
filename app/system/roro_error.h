// The errors of the application's runtime and service management. A
// refusal carries its "AlphaLocalizable" key (looked up in the user's
// language for display) and a plain detail for logs and support tools.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morve::app {

class RoroMorvError : public std::runtime_error {
 public:
  enum class Kind { rejected, cancelled, morvCancelled };

  // A refusal with the key of its text ("runtimeInvalid") and a detail.
  static RoroMorvError rejected(std::string key, std::string detail);
  // A refusal whose text is given as is ("SERVICE_RECOVERY_PENDING: ...").
  static RoroMorvError rejectedText(std::string text);

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const std::string& detail() const { return detail_; }

  // The text shown to the user: the key's text in the system language, or
  // the given text.
  std::string localizedDescription() const;
  // The stable, unlocalized form: "rejected(runtimeInvalid): <detail>".
  std::string plainDescription() const { return what(); }

 private:
  RoroMorvError(Kind kind, std::string key, std::string detail, std::string text);

  Kind kind_;
  std::string key_;
  std::string detail_;
  std::string text_;
};

// The failures of service management, each with its reason code.
class DistributionServiceFailure : public std::runtime_error {
 public:
  enum class Case {
    unavailable,         // status
    registrationFailed,  // domain, code
    startupBlocked,      // reason
    queryExit,           // exit status
    approvalRequired,
    queryTimeout,
    queryFailed,
    ownersUnconfirmed,
  };

  static DistributionServiceFailure unavailable(int status);
  static DistributionServiceFailure registrationFailed(std::string domain, std::int64_t code, std::string detail);
  static DistributionServiceFailure queryExit(std::int32_t status);
  static DistributionServiceFailure of(Case failure, std::string detail = {});

  Case failureCase() const { return case_; }
  int status() const { return status_; }
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }

  // "SERVICE_NOT_REGISTERED", "SERVICE_CLOSURE_QUERY_TIMEOUT", ...
  std::string reasonCode() const;
  // The "AlphaLocalizable" key of its user text.
  std::string descriptionKey() const;

 private:
  DistributionServiceFailure(Case failure, std::string detail);

  Case case_;
  int status_ = 0;
  std::string domain_;
  std::int64_t code_ = 0;
};

}  // namespace morve::app
