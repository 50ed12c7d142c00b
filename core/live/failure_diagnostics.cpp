/*
 * Turns a failed live write into one JSON record and publishes it as a root-only file named after
 * the operation. The two document builders share a common set of fields and add the stage facts of
 * their own phase. The two save functions run builder and publisher inside a catch-all, so a
 * failure on the way comes back as no name instead of an exception.
 */
#include "core/live/failure_diagnostics.h"

#include <sys/stat.h>

#include "core/model/broker_error.h"
#include "core/target/target_reobserver.h"
#include "platform/durable_file.h"
#include "platform/paths.h"

namespace morve {

namespace {

// The fields both documents carry.
Json commonDocument(const char* function, const V2BrokerLiveLifetime& lifetime,
                    const V2BrokerCore::Session& session, const std::exception_ptr& error) {
  // An exception_ptr can be read only by rethrowing it, so the message is copied into a string
  // while the handler still holds the object. The pointer must not be null, as
  // std::rethrow_exception requires.
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    text = thrown.what();
  } catch (...) {
    text = "unknown error";
  }
  const ErrorDomainAndCode bridged = errorDomainAndCodeOf(error);
  // Stays at an empty domain and code 0 unless a target observation failure carries a pair, so
  // both underlying keys are in the document either way.
  ErrorDomainAndCode underlying{"", 0};
  try {
    std::rethrow_exception(error);
  } catch (const V2TargetObservationFailure& failure) {
    if (failure.underlyingDomainAndCode()) underlying = *failure.underlyingDomainAndCode();
  } catch (...) {
    // Only a target observation failure carries an underlying code.
  }
  return Json{{"function", function},
              {"operation_uuid", session.binding.operationUUID.lowercase()},
              {"journal_sequence", lifetime.anchor()->sequence()},
              {"target_locator", lifetime.diagnosticTargetLocator()},
              {"target_token_digest", session.binding.targetTokenDigest},
              {"target_generation", session.binding.targetGeneration},
              {"error", text},
              {"error_domain", bridged.domain},
              {"error_code", bridged.code},
              {"underlying_domain", underlying.domain},
              {"underlying_code", underlying.code}};
}

std::optional<std::string> publishOnce(const std::string& prefix, const Json& document,
                                       const V2BrokerCore::Session& session) {
  try {
    const std::string bytes = canonicalJson(document, CanonicalForm::escapedSlash) + "\n";
    const UniqueFd folder = openDirectory(brokerStateRoot());
    struct stat status {};
    // Checked on the open descriptor, not on the path, so the folder examined is the one the file
    // is then created in. The mask covers all group and other bits: mode 0700 passes, while 0750
    // leaves 050 and is refused.
    if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 077) != 0) {
      return std::nullopt;
    }
    // Prefix and operation fix the name, so a second failure of the same kind in one operation
    // meets the first record, which stays.
    const std::string name = prefix + session.binding.operationUUID.lowercase() + ".json";
    publishFileAt(folder.get(), name, asBytes(bytes), IfExists::refuse,
                  PublishOptions{.mode = 0600, .temporaryPrefix = ".diagnostic-"});
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Json V2LiveFailureDiagnostics::hostReturnDocument(const V2BrokerLiveLifetime& lifetime,
                                                  const V2BrokerCore::Session& session,
                                                  const std::exception_ptr& error) {
  Json document =
      commonDocument("sampleHostReturn/observeAfterRelease", lifetime, session, error);
  document["stage_at_tick"] = "daReleased";
  // Read when the document is built, so it can differ from the fixed stage above if the lifetime
  // moved on within the failing tick.
  document["stage_at_failure"] = std::string(text(lifetime.stage()));
  return document;
}

Json V2LiveFailureDiagnostics::verifierEntryDocument(const V2BrokerLiveLifetime& lifetime,
                                                     const V2BrokerCore::Session& session,
                                                     const std::exception_ptr& error) {
  Json document = commonDocument("verifierPeerEnrolled/prepareFreshROForRegisteredVerifier",
                                 lifetime, session, error);
  document["stage"] = std::string(text(lifetime.stage()));
  return document;
}

std::optional<std::string> V2LiveFailureDiagnostics::saveHostReturnFailure(
    const V2BrokerLiveLifetime& lifetime, const V2BrokerCore::Session& session,
    const std::exception_ptr& error) {
  // The document is built before publishOnce is entered, outside that function's own handler, so
  // this one is needed too.
  try {
    return publishOnce("host-return-", hostReturnDocument(lifetime, session, error), session);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> V2LiveFailureDiagnostics::saveVerifierEntryFailure(
    const V2BrokerLiveLifetime& lifetime, const V2BrokerCore::Session& session,
    const std::exception_ptr& error) {
  try {
    return publishOnce("verify-entry-", verifierEntryDocument(lifetime, session, error), session);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace morve
