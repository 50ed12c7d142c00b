/*
 * Starts helper programs out of the application bundle for the calling user. Both launch paths
 * refuse root, require an .app folder, open the helper through its manifest check and then spawn
 * from that open descriptor, so the file that was checked is the file that runs. The ticketed path
 * also ties the run to the caller's user, group and audit session and to bounds on the target. The
 * append path takes its arguments ready-made and checks none of them.
 */
#include "runtime-client/carrier_launcher.h"

#include <unistd.h>

#include "core/model/broker_constants.h"
#include "core/scope/endpoint_scope.h"
#include "runtime-client/control_framing.h"
#include "runtime-client/helper_runs.h"

namespace morve {

// The switch has no default, so a compiler can warn when a new code is left out. The last return
// serves values outside the enum.
const char* name(V2UserCarrierLaunchErrorCode code) {
  switch (code) {
    case V2UserCarrierLaunchErrorCode::rootContext: return "rootContext";
    case V2UserCarrierLaunchErrorCode::wrongUser: return "wrongUser";
    case V2UserCarrierLaunchErrorCode::invalidBundle: return "invalidBundle";
    case V2UserCarrierLaunchErrorCode::invalidSignature: return "invalidSignature";
    case V2UserCarrierLaunchErrorCode::invalidBinding: return "invalidBinding";
  }
  return "invalidBinding";
}

namespace V2UserCarrierLauncher {

namespace {

[[noreturn]] void fail(V2UserCarrierLaunchErrorCode code) { throw V2UserCarrierLaunchError(code); }

// This is 2^31 bytes, or 2 GiB. launch compares with less-than, so a target of exactly this size
// passes and one byte less is refused.
constexpr std::uint64_t kSmallestTarget = 2'147'483'648ULL;

// The match is exact and case-sensitive: "Verify" would select the carrier, not the verifier.
// launch limits the mode to two words beforehand; the other callers pass it on as it is.
std::string_view identifierOf(std::string_view mode) {
  return mode == "verify" ? V2BrokerConstants::verifierID : V2BrokerConstants::carrierID;
}

// Looks only at the path's last component and does not touch the disk. A path ending in a slash
// has no extension and is refused.
void requireBundle(const std::filesystem::path& appURL) {
  if (appURL.extension() != ".app") fail(V2UserCarrierLaunchErrorCode::invalidBundle);
}

}  // namespace

std::filesystem::path installedExecutable(const std::filesystem::path& appURL, std::string_view mode) {
  requireBundle(appURL);
  try {
    // Opened only for the check, and the descriptor is dropped at once. Whatever the check throws
    // is reported as invalidSignature.
    openCheckedHelper(appURL, identifierOf(mode));
  } catch (const std::exception&) {
    fail(V2UserCarrierLaunchErrorCode::invalidSignature);
  }
  return helperProgramPath(appURL, identifierOf(mode));
}

// Each value is an argument of its own, so a kernel path with spaces stays whole. The slot is not
// part of the ticket: it is read from the process's scope at the time of the call.
std::vector<std::string> carrierArguments(const V2UserCarrierLaunchTicket& ticket) {
  return {"--v2-carrier",
          "--operation", ticket.binding.operationUUID.lowercase(),
          "--broker-session", ticket.binding.brokerSessionUUID.lowercase(),
          "--target-digest", ticket.binding.targetDigest,
          "--target-generation", ticket.binding.targetGeneration,
          "--profile-digest", ticket.binding.profileDigest,
          "--manifest-digest", ticket.binding.manifestDigest,
          "--expected-uid", std::to_string(ticket.requestingUID),
          "--expected-gid", std::to_string(ticket.requestingGID),
          "--expected-asid", std::to_string(ticket.requestingAuditSession),
          "--expected-rdev", std::to_string(ticket.expectedRdev),
          "--expected-bytes", std::to_string(ticket.exactBytes),
          "--logical-sector", std::to_string(ticket.logicalSector),
          "--kernel", ticket.kernel,
          "--initrd", ticket.initrd,
          "--mode", ticket.mode,
          "--s4-slot", std::to_string(S4EndpointScope::slot())};
}

ChildProcess launch(const V2UserCarrierLaunchTicket& ticket, const std::filesystem::path& appURL) {
  // Either id being 0 is enough to refuse, so a process that is root only by its effective id is
  // stopped too.
  if (::getuid() == 0 || ::geteuid() == 0) fail(V2UserCarrierLaunchErrorCode::rootContext);
  if (::getuid() != ticket.requestingUID || ::getgid() != ticket.requestingGID) {
    fail(V2UserCarrierLaunchErrorCode::wrongUser);
  }
  const V2CarrierOperationBinding& binding = ticket.binding;
  // Digests are checked for length only, not for hex digits. Kernel and initrd must be different
  // texts, and the audit session must not be 0.
  if (binding.targetDigest.size() != 64 || binding.profileDigest.size() != 64 || binding.manifestDigest.size() != 64 ||
      binding.targetGeneration.empty() || ticket.requestingAuditSession == 0 || ticket.exactBytes < kSmallestTarget ||
      ticket.logicalSector != 512 || (ticket.mode != "write" && ticket.mode != "verify") ||
      ticket.kernel == ticket.initrd) {
    fail(V2UserCarrierLaunchErrorCode::invalidBinding);
  }
  requireBundle(appURL);
  UniqueFd program;
  try {
    program = openCheckedHelper(appURL, identifierOf(ticket.mode));
  } catch (const std::exception&) {
    fail(V2UserCarrierLaunchErrorCode::invalidSignature);
  }
  // Any result but 1 is a refusal. It comes last before the spawn, so the session is compared as
  // close to the start as possible.
  if (v2_user_carrier_identity_matches(ticket.requestingUID, ticket.requestingGID, ticket.requestingAuditSession) !=
      1) {
    fail(V2UserCarrierLaunchErrorCode::wrongUser);
  }
  // The path only fills argv[0]; the program that runs is taken from the descriptor.
  std::vector<std::string> argv{helperProgramPath(appURL, identifierOf(ticket.mode)).string()};
  const std::vector<std::string> arguments = carrierArguments(ticket);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  try {
    ChildProcess child = ChildProcess::spawnExecutable(program.get(), {.arguments = std::move(argv),
                                                                       .environment = helperEnvironment(),
                                                                       .descriptors = {{0, 0}, {1, 1}, {2, 2}},
                                                                       .killWhenParentDies = true});
    // To kill, 0 and negative values mean process groups or every process, and 1 is init, so none
    // of these may be handed on as a child.
    if (child.pid() <= 1) fail(V2UserCarrierLaunchErrorCode::wrongUser);
    return child;
  } catch (const ProcessError&) {
    fail(V2UserCarrierLaunchErrorCode::wrongUser);
  }
}

// Unlike launch, it lets a ProcessError from the spawn through unchanged, so callers must expect
// both error types.
ChildProcess launchAppendPhase(const std::filesystem::path& appURL, std::string_view mode,
                               const std::vector<std::string>& arguments) {
  if (::getuid() == 0 || ::geteuid() == 0) fail(V2UserCarrierLaunchErrorCode::rootContext);
  requireBundle(appURL);
  UniqueFd program;
  try {
    program = openCheckedHelper(appURL, identifierOf(mode));
  } catch (const std::exception&) {
    fail(V2UserCarrierLaunchErrorCode::invalidSignature);
  }
  std::vector<std::string> argv{helperProgramPath(appURL, identifierOf(mode)).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment;
  // Copies the client's whole environment, where launch passes helperEnvironment instead. A null
  // environ gives an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return ChildProcess::spawnExecutable(program.get(), {.arguments = std::move(argv),
                                                       .environment = std::move(environment),
                                                       .descriptors = {{0, 0}, {1, 1}, {2, 2}},
                                                       .killWhenParentDies = true});
}

}  // namespace V2UserCarrierLauncher

}  // namespace morve
