#include "core/model/embedded_broker.h"

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "platform/codeid.h"
#include "platform/paths.h"

namespace morve {

XpcRootBrokerCheck embeddedBrokerCheck(const std::string& appFolder) {
  const std::string daemon = appFolder + std::string(kEmbeddedDaemonFolder) + std::string(V2BrokerConstants::serviceID);
  const CodeRequirement requirement{.identifier = std::string(V2BrokerConstants::serviceID),
                                    .teamIdentifier = std::string(V2BrokerConstants::teamID)};
  try {
    VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    openCheckedProgram(daemon, manifest, requirement);
    return XpcRootBrokerCheck{.installedDaemon = daemon, .manifest = std::move(manifest), .requirement = requirement};
  } catch (const CodeIdentityError&) {
    throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  } catch (const SystemPathError&) {
    throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  }
}

}  // namespace morve
