#include "app/model/foreground_handover.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "app/model/operation_projection.h"
#include "platform/process_identity.h"

namespace morve::app {
namespace {

[[noreturn]] void refuse() { throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING"); }

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

}  // namespace

ActivationHelper activationHelper(ActivationRole role) {
  // The identifier the product signs Marnock with; the daemon's check of
  // Marnock's initrd validation names it the same.
  if (role == ActivationRole::morv) return {"Contents/Helpers/Marnock", "Marnock"};
  return {"Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath", "com.brindlemoss.qel-dcp-morve.roro.Runtime"};
}

bool matchesLiveProcess(const CanonicalActivationRequester& requester) {
  try {
    const ProcessUsers users = processUsers(requester.pid);
    const ProcessStartTime started = processStartTime(requester.pid);
    return users.realUid == ::getuid() && users.effectiveUid == ::getuid() &&
           started == ProcessStartTime{requester.startSeconds, requester.startMicroseconds};
  } catch (const std::exception&) {
    return false;
  }
}

void verifyActivationHelper(const CanonicalActivationRequester& requester, const std::string& bundle,
                            ActivationRole role, const VerifiedCodeManifest& manifest) {
  if (!matchesLiveProcess(requester)) refuse();
  const ActivationHelper helper = activationHelper(role);
  try {
    const PinnedProcess process = PinnedProcess::pin(requester.pid);
    const auto running = resolved("/proc/" + std::to_string(requester.pid) + "/exe");
    const auto expected = resolved(std::filesystem::path(bundle) / helper.executable);
    if (!running || !expected || *running != *expected) refuse();
    requireLiveCodeIdentity(process, *expected, manifest,
                            {std::string(helper.identifier), std::string(kTeamIdentifier)});
    process.requireRunning();
  } catch (const BindingRefusal&) {
    throw;
  } catch (const std::exception&) {
    refuse();
  }
  if (!matchesLiveProcess(requester)) refuse();
}

void yieldFromGUI(const CanonicalActivationRequester& requester, const std::string& bundle, ActivationRole role,
                  const VerifiedCodeManifest& manifest, const ForegroundDesktop& desktop) {
  if (!desktop.applicationActive || !desktop.applicationActive()) refuse();
  verifyActivationHelper(requester, bundle, role, manifest);
  if (!desktop.activate || !desktop.activate(requester.pid)) {
    throw BindingRefusal("AUTHORIZATION_ACTIVATION_DENIED");
  }
}

}  // namespace morve::app
