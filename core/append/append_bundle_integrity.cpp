/*
 * Finds the application's Contents folder from a program's path, checks the bundle around it
 * against a code manifest and turns an append phase number into a requirement on the one program
 * that may consume it. consumerRequirement goes through these steps in that order, and its result
 * is meant for requireConsumer, which holds a connecting peer against it. Nothing is kept here
 * between calls, so each requirement describes the bundle as it was when that call ran.
 */
#include "core/append/append_bundle_integrity.h"

#include <exception>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "platform/paths.h"

namespace morve::AppendBundleIntegrity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentsName = "Contents";
// From the runtime bundle's Contents folder to the application's: the
// runtime bundle, its "Helpers" folder, the application's "Contents".
constexpr int kLevelsFromRuntimeContents = 3;

[[noreturn]] void untrusted() { throw V2BrokerError(V2BrokerErrorCode::untrustedPeer); }

// Runs `step`, turning every failure into untrustedPeer.
template <typename Step>
auto guarded(Step&& step) -> decltype(step()) {
  // A V2BrokerError passes through with the code it already has; other standard exceptions, such
  // as a filesystem error from canonical, become untrustedPeer.
  try {
    return step();
  } catch (const V2BrokerError&) {
    throw;
  } catch (const std::exception&) {
    untrusted();
  }
}

fs::path nearestContentsAbove(fs::path folder) {
  while (folder.filename() != kContentsName && folder.has_relative_path()) folder = folder.parent_path();
  // The loop also stops at the root of the path, so the name is checked once more to tell a found
  // folder from a failed search.
  if (folder.filename() != kContentsName) untrusted();
  return folder;
}

}  // namespace

fs::path contents(const fs::path& executable) {
  const fs::path program = guarded([&] { return fs::canonical(executable); });
  fs::path folder = nearestContentsAbove(program.parent_path());
  if (folder.parent_path().filename() == runtimeBundleName) {
    // For /opt/App/Contents/Helpers/MorveRuntime.app/Contents the three steps give
    // MorveRuntime.app, then Helpers, then /opt/App/Contents.
    for (int level = 0; level < kLevelsFromRuntimeContents; ++level) folder = folder.parent_path();
  }
  return folder;
}

fs::path contents() {
  return contents(guarded([] { return fs::path(currentExecutablePath()); }));
}

fs::path requireValidBundle(const fs::path& contentsFolder, const VerifiedCodeManifest& manifest) {
  guarded([&] {
    requireBundleIdentity(contentsFolder.parent_path(), manifest,
                          V2BrokerSignaturePolicy::requirement(appBundleIdentifier));
  });
  return contentsFolder;
}

fs::path requireValidBundle() { return requireValidBundle(contents(), V2BrokerSignaturePolicy::installedManifest()); }

std::string_view consumerIdentifier(int phase) {
  const bool reads = phase == 0 || phase == 2 || phase == 4;
  return reads ? V2BrokerConstants::verifierID : V2BrokerConstants::carrierID;
}

std::string ConsumerRequirement::text() const {
  return "team \"" + code.requirement.teamIdentifier + "\" and identifier \"" + code.requirement.identifier +
         "\" and sha256 \"" + codeHash + "\"";
}

ConsumerRequirement consumerRequirement(int phase, const fs::path& contentsFolder,
                                        const VerifiedCodeManifest& manifest) {
  const fs::path folder = requireValidBundle(contentsFolder, manifest);
  const std::string identifier(consumerIdentifier(phase));
  const fs::path program = folder / std::string(consumerFolder) / identifier;
  const CodeRequirement requirement = V2BrokerSignaturePolicy::requirement(identifier);
  return guarded([&] {
    // The hash is read from the descriptor that was just checked, not from the path again, so a
    // file swapped in under the same name cannot lend its hash to the requirement.
    const UniqueFd checked = openCheckedProgram(program, manifest, requirement);
    std::string hash = sha256OfOpenFile(checked.get());
    return ConsumerRequirement{
        .code = {.installedProgram = program.string(), .manifest = manifest, .requirement = requirement},
        .codeHash = std::move(hash)};
  });
}

ConsumerRequirement consumerRequirement(int phase) {
  return consumerRequirement(phase, contents(), V2BrokerSignaturePolicy::installedManifest());
}

void requireConsumer(const ConsumerRequirement& requirement, const ConsumerOwner& owner, const XpcPeer& peer,
                     const PinnedProcess& process) {
  // The pid ties the peer to the pinned process. The real uid is compared here and the effective
  // uid through the rules below, so matching the owner in one of them is not enough.
  if (peer.pid != process.pid() || peer.realUid != owner.uid || peer.auditSession != owner.auditSession) {
    untrusted();
  }
  const XpcPeerRules rules{.refuseRootEffectiveUser = true,
                           .requireAuditSession = true,
                           .requiredEffectiveUid = owner.uid,
                           .code = requirement.code};
  if (!guarded([&] { return checkXpcPeer(rules, peer, process); }).accepted) untrusted();
}

}  // namespace morve::AppendBundleIntegrity
