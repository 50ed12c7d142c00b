#include "core/model/embedded_broker.h"

#include "core/model/broker_signature_policy.h"

namespace morve {

XpcRootBrokerCheck embeddedBrokerCheck(const std::string& appFolder) {
  XpcCodeRequirement daemon = V2BrokerSignaturePolicy::exactEmbeddedServiceRequirement(appFolder);
  return XpcRootBrokerCheck{.installedDaemon = std::move(daemon.installedProgram),
                            .manifest = std::move(daemon.manifest),
                            .requirement = std::move(daemon.requirement)};
}

}  // namespace morve
