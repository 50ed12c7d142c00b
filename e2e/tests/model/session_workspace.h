// What the application gives its workspace, for the installed bundle, as
// the end-to-end sessions (the model alone, and the window over it) run
// it: the runner of the bundle, the service's admission and inspection,
// the disk services and the verified foreground hand-over, each hand-over
// said as a milestone line "MODEL <name> <json>".
#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/canonical_workspace.h"
#include "app/model/foreground_handover.h"
#include "app/system/distribution_service.h"
#include "app/system/distribution_startup.h"
#include "core/native/device_roots.h"
#include "disk-listing/backing_disks.h"
#include "disk-listing/target_snapshot.h"
#include "platform/codeid.h"
#include "platform/uuid.h"

namespace morve::e2e::session {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using morve::app::CanonicalWorkspace;

// The value is dumped without indentation, and JSON escapes line breaks inside strings, so a
// milestone stays on one line. The name must hold no space: the test's session() splits at the
// first space after "MODEL " and keeps the last value said under a name.
inline void say(const std::string& name, const Json& value) {
  // std::endl flushes at once, so a milestone reaches a piped reader even if the program dies
  // right after it.
  std::cout << "MODEL " << name << ' ' << value.dump() << std::endl;
}

// The services Ambrel gives the workspace, for the installed bundle.
inline CanonicalWorkspace::Options workspaceOptions(const std::string& bundle, const std::string& work,
                                                  std::vector<Json>& handedTo) {
  using namespace morve;
  using namespace morve::app;
  CanonicalWorkspace::Options options;
  options.storage = work;
  options.runner = bundledRunner(bundle);
  // The closures hold their own copy of the bundle path, because they are called after this
  // function's reference parameter may be gone. Seconds are rounded to the nearest millisecond:
  // 1.5 becomes 1500, and 0.0004 becomes 0.
  options.recoverIdle = [bundle](double seconds) {
    return DistributionService::recoverIdle(bundle, std::chrono::milliseconds(std::llround(seconds * 1000)));
  };
  options.inspectStartup = [bundle](std::stop_token quit) {
    return DistributionStartup::inspectStartupBounded(
        std::chrono::seconds(90), [bundle] { return DistributionStartup::inspectStartup(bundle); }, quit);
  };
  options.requireStartupAdmission = DistributionStartup::requireStartupAdmission;
  options.prepareOperationAdmission = [bundle] { DistributionStartup::prepareOperationAdmission(bundle); };
  options.physicalRegistryIDs = [](const std::string& path) { return physicalRegistryIDs(path); };
  // The request ID comes as text and is parsed before any disk is looked at. A malformed one
  // throws the selection code here and the binding code in validateTargetSnapshot, so the error
  // tells which step rejected it.
  options.takeTargetSnapshot = [](const RunnerMessages::TargetSelection& selection, const std::string& requestID) {
    const std::optional<Uuid> request = Uuid::parse(requestID);
    if (!request) throw TargetSnapshotError(TargetSnapshotErrorCode::selection);
    return selectedTargetSnapshot(native::systemDeviceRoots(), selection, *request);
  };
  options.validateTargetSnapshot = [](const std::string& document, const RunnerMessages::TargetSelection& selection,
                                      const std::string& requestID,
                                      double now) {
    const std::optional<Uuid> request = Uuid::parse(requestID);
    if (!request) throw TargetSnapshotError(TargetSnapshotErrorCode::binding);
    return validatedTargetSnapshot(document, selection, *request, now);
  };
  // No window: the model stands for the active application.
  options.applicationActive = [] { return true; };
  // handedTo is held by reference and must outlive the workspace. Road therefore declares
  // handedTo_ before workspace_, so it is built first and destroyed last.
  options.yieldForeground = [bundle, &handedTo](const CanonicalActivationRequester& requester, ActivationRole role,
                                                const std::string& request) {
    // Said before the manifest is loaded, so the request is on record even when loading throws.
    say("activationAsked", {{"pid", requester.pid}, {"manifest", installedCodeManifestPath().string()}});
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    // What a refused hand-over failed at, for the test's failure message.
    const fs::path helper = fs::path(bundle) / activationHelper(role).executable;
    // This check only feeds the milestone: a failure is kept as text and control still goes on to
    // yieldFromGUI.
    std::string codeCheck = "passed";
    try {
      requireLiveCodeIdentity(requester.pid, helper, manifest,
                              {std::string(activationHelper(role).identifier), std::string(kTeamIdentifier)});
    } catch (const std::exception& error) {
      codeCheck = error.what();
    }
    // With an error code, a process that has already exited gives an empty path instead of an
    // exception, and the milestone is still said.
    std::error_code ignored;
    say("activationCheck", {{"live", matchesLiveProcess(requester)},
                            {"running", fs::read_symlink("/proc/" + std::to_string(requester.pid) + "/exe", ignored).string()},
                            {"expected", fs::weakly_canonical(helper, ignored).string()},
                            {"code", codeCheck}});
    // The hand-over is recorded before the append grant is tried, so an entry in handedTo shows
    // that this step was reached, not that the grant succeeded.
    yieldFromGUI(requester, bundle, role, manifest, {[] { return true; }, [&handedTo, requester, role, request](pid_t pid) {
                                                       handedTo.push_back({{"pid", pid},
                                                                           {"startSeconds", requester.startSeconds},
                                                                           {"role", role == ActivationRole::append ? "append" : "morv"}});
                                                       // Only the append role needs the grant for this
                                                       // request; for the other role the short circuit
                                                       // returns true without calling it.
                                                       return role != ActivationRole::append ||
                                                              grantAppendActivation(pid, request);
                                                     }});
  };
  return options;
}


}  // namespace morve::e2e::session
