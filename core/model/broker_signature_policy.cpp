#include "core/model/broker_signature_policy.h"

#include <exception>
#include <system_error>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "platform/paths.h"

namespace morve::V2BrokerSignaturePolicy {

namespace fs = std::filesystem;

namespace {

constexpr int kLevelsBelowBundle = 4;
constexpr std::string_view kBundleExtension = ".app";

[[noreturn]] void untrusted() { throw V2BrokerError(V2BrokerErrorCode::untrustedPeer); }

// Runs `step`, turning every failure into untrustedPeer: callers never
// learn more than that the code is not what it must be.
template <typename Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const V2BrokerError&) {
    throw;
  } catch (const std::exception&) {
    untrusted();
  }
}

XpcCodeRequirement exactRequirement(const fs::path& program, const CodeRequirement& requirement) {
  return guarded([&] {
    VerifiedCodeManifest manifest = installedManifest();
    openCheckedProgram(program, manifest, requirement);
    return XpcCodeRequirement{
        .installedProgram = program.string(), .manifest = std::move(manifest), .requirement = requirement};
  });
}

fs::path helperOf(const fs::path& app, std::string_view identifier) {
  return app / std::string(helpersFolder) / std::string(identifier);
}

}  // namespace

CodeRequirement requirement(std::string_view identifier) {
  return CodeRequirement{.identifier = std::string(identifier),
                         .teamIdentifier = std::string(V2BrokerConstants::teamID)};
}

CodeRequirement appRequirement() { return requirement(V2BrokerConstants::appID); }
CodeRequirement serviceRequirement() { return requirement(V2BrokerConstants::serviceID); }
CodeRequirement carrierRequirement() { return requirement(V2BrokerConstants::carrierID); }
CodeRequirement verifierRequirement() { return requirement(V2BrokerConstants::verifierID); }
CodeRequirement sourceProducerRequirement() { return requirement(V2BrokerConstants::sourceProducerID); }

VerifiedCodeManifest installedManifest() {
  return guarded([] {
    return VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
  });
}

fs::path executableURL() {
  return guarded([] { return fs::canonical(fs::path(currentExecutablePath())); });
}

fs::path containingAppURL(const fs::path& executable) {
  if (!executable.is_absolute()) untrusted();
  for (const fs::path& component : executable.relative_path()) {
    if (component == "." || component == ".." || component.empty()) untrusted();
  }
  fs::path folder = executable;
  for (int removed = 0; removed < kLevelsBelowBundle; ++removed) {
    if (!folder.has_relative_path()) untrusted();
    folder = folder.parent_path();
  }
  const std::string name = folder.filename().string();
  if (name.size() <= kBundleExtension.size() || !name.ends_with(kBundleExtension)) untrusted();
  return folder;
}

fs::path containingAppURL() { return containingAppURL(executableURL()); }

XpcCodeRequirement exactAppRequirement() { return exactAppRequirement(containingAppURL()); }

XpcCodeRequirement exactAppRequirement(const fs::path& appURL) {
  return exactRequirement(appURL / std::string(appProgramFolder) / std::string(appProgramName), appRequirement());
}

XpcCodeRequirement exactEmbeddedServiceRequirement(const fs::path& appURL) {
  return exactRequirement(appURL / std::string(daemonFolder) / std::string(V2BrokerConstants::serviceID),
                          serviceRequirement());
}

XpcCodeRequirement exactCarrierRoleRequirement(std::string_view role) {
  return exactCarrierRoleRequirement(role, containingAppURL());
}

XpcCodeRequirement exactCarrierRoleRequirement(std::string_view role, const fs::path& appURL) {
  const std::string_view identifier =
      role == verifyRole ? V2BrokerConstants::verifierID : V2BrokerConstants::carrierID;
  return exactRequirement(helperOf(appURL, identifier), requirement(identifier));
}

XpcCodeRequirement exactEmbeddedSourceProducerRequirement() {
  return exactEmbeddedSourceProducerRequirement(containingAppURL());
}

XpcCodeRequirement exactEmbeddedSourceProducerRequirement(const fs::path& appURL) {
  return exactRequirement(helperOf(appURL, V2BrokerConstants::sourceProducerID), sourceProducerRequirement());
}

CarrierRequirements exactEmbeddedCarrierRequirement() { return exactEmbeddedCarrierRequirement(containingAppURL()); }

CarrierRequirements exactEmbeddedCarrierRequirement(const fs::path& appURL) {
  return CarrierRequirements{.write = exactCarrierRoleRequirement(writeRole, appURL),
                             .verify = exactCarrierRoleRequirement(verifyRole, appURL)};
}

void requireSatisfied(pid_t pid, const XpcCodeRequirement& exact) {
  guarded([&] { requireLiveCodeIdentity(pid, exact.installedProgram, exact.manifest, exact.requirement); });
}

std::string roleForCarrierPID(pid_t pid) { return roleForCarrierPID(pid, containingAppURL()); }

std::string roleForCarrierPID(pid_t pid, const fs::path& appURL) {
  for (const std::string_view role : {writeRole, verifyRole}) {
    const XpcCodeRequirement exact = exactCarrierRoleRequirement(role, appURL);
    try {
      requireSatisfied(pid, exact);
      return std::string(role);
    } catch (const V2BrokerError&) {
      // Not this role; the next one may fit.
    }
  }
  untrusted();
}

void validateOwnSignature() {
  guarded([] { openCheckedProgram(executableURL(), installedManifest(), serviceRequirement()); });
}

V2BrokerTrustClass trustClass(const VerifiedCodeManifest& manifest) {
  return manifest.trustClass() == CodeTrustClass::productionSigned ? V2BrokerTrustClass::productionSigned
                                                                   : V2BrokerTrustClass::developmentTest;
}

}  // namespace morve::V2BrokerSignaturePolicy
