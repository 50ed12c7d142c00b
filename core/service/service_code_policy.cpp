/*
 * Turns the installed code manifest into the requirements that listeners put on their clients, and
 * checks the daemon's own process against the same manifest. Each requirement starts from
 * containingApp(), so it covers only programs in the bundle this daemon runs from. Failures in
 * reading paths or matching code surface as untrustedPeer.
 */
#include "core/service/service_code_policy.h"

#include <unistd.h>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "platform/codeid.h"
#include "platform/paths.h"

namespace morve::V2BrokerServiceCode {

namespace {

[[noreturn]] void untrusted() { throw V2BrokerError(V2BrokerErrorCode::untrustedPeer); }

template <typename Step>
auto orUntrusted(Step&& step) {
  // Only these two exception types are translated; anything else a step throws reaches the caller
  // unchanged.
  try {
    return step();
  } catch (const CodeIdentityError&) {
    untrusted();
  } catch (const SystemPathError&) {
    untrusted();
  }
}

VerifiedCodeManifest installedManifest() {
  return VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
}

// The program at `relative` in the containing bundle, checked statically now
// and live at each connection by the listener.
XpcCodeRequirement exactRequirement(std::string_view identifier, const std::string& relative) {
  const std::string program = containingApp() + "/" + relative;
  return orUntrusted([&] {
    VerifiedCodeManifest manifest = installedManifest();
    const CodeRequirement requirement{.identifier = std::string(identifier),
                                      .teamIdentifier = std::string(V2BrokerConstants::teamID)};
    // Run for its exception alone, and before the manifest is moved into the result below.
    openCheckedProgram(program, manifest, requirement);
    return XpcCodeRequirement{.installedProgram = program, .manifest = std::move(manifest), .requirement = requirement};
  });
}

}  // namespace

std::string containingApp() {
  std::string folder = orUntrusted([] { return currentExecutablePath(); });
  // For example, /opt/X.app/Contents/Library/PrivilegedHelperTools/Quenlow loses Quenlow,
  // PrivilegedHelperTools, Library and Contents in turn, leaving /opt/X.app.
  for (int removed = 0; removed < 4; ++removed) {
    const std::size_t slash = folder.rfind('/');
    // A slash at index 0 means the path ran out of folders before four were removed.
    if (slash == 0 || slash == std::string::npos) untrusted();
    folder.resize(slash);
  }
  const std::string_view last = std::string_view(folder).substr(folder.rfind('/') + 1);
  // The length test refuses a folder named just ".app".
  if (last.size() <= 4 || !last.ends_with(".app")) untrusted();
  return folder;
}

XpcCodeRequirement exactAppRequirement() {
  return exactRequirement(V2BrokerConstants::appID, std::string(runtimeClientProgram));
}

XpcCodeRequirement exactEmbeddedSourceProducerRequirement() {
  return exactRequirement(V2BrokerConstants::sourceProducerID,
                          std::string(helperFolder) + std::string(V2BrokerConstants::sourceProducerID));
}

void validateOwnSignature() {
  orUntrusted([] {
    const VerifiedCodeManifest manifest = installedManifest();
    const CodeRequirement requirement{.identifier = std::string(V2BrokerConstants::serviceID),
                                      .teamIdentifier = std::string(V2BrokerConstants::teamID)};
    requireLiveCodeIdentity(::getpid(), currentExecutablePath(), manifest, requirement);
    return 0;
  });
}

}  // namespace morve::V2BrokerServiceCode
