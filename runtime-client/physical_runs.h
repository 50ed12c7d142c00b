// The runtime client's signed operation runs, which the command dispatcher
// starts for the preflight, durable read-back and batch-slot options. The
// configuration file they read is described in operation_configuration.h.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/canonical_json.h"

namespace morve {

// The user dismissed the authorization prompt: the client ends with
// status 2.
class V2SignedAuthorizationCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "authorization cancelled"; }
};

namespace V2AlphaQualificationClient {

void signedSafePreflight(const std::string& configPath, std::optional<std::uint32_t> peerProbeAuditSession = std::nullopt,
                         bool capacityOnly = false, bool sourceOnly = false, bool physicalAlpha = false);

void signedReadDurableOutcome(const std::string& configPath, bool expectSuccess);

// The configuration's optional text member: empty when absent, the text when
// a text; invalidRequest for any other type.
std::string optionalString(const Json& dictionary, std::string_view key);

}  // namespace V2AlphaQualificationClient

namespace AppendAuthorizationActivation {

// Whether the configuration file asks for the application's activation:
// readable, at most 1,048,576 bytes, a JSON object with "gui_activation".
bool hasGUIRequest(const std::string& configPath);

}  // namespace AppendAuthorizationActivation

}  // namespace morve
