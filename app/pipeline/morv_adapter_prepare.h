// The preparation of one target's write for the serial pipeline: observe
// the chosen disk read-only, refuse system disks and the source's own, make
// the single-target work folder, write the target evidence and the
// preparation input, let the preparation runner prepare and, after the
// user's approval, sign the job. The system services it leans on are given
// by the caller (the pipeline is switched off, so nothing wires them in the
// product).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-records/capacity_preview.h"
#include "app-records/morv_proposal.h"
#include "app/pipeline/proposal_evidence.h"
#include "core/target/target_preflight.h"

namespace morve::app {

struct RoroMorvPrepareServices {
  // The whole disks holding a path; nothing when they cannot be told.
  std::function<std::optional<std::set<std::string>>(const std::filesystem::path&)> wholeDiskNames;
  // The media registry identifiers of the disks holding a path.
  std::function<std::optional<std::set<std::uint64_t>>(const std::filesystem::path&)> physicalRegistryIDs;
  std::function<V2NativePreflightToken(const Uuid&, const std::string&, const std::set<std::string>&)> observeReadOnly =
      [](const Uuid& operation, const std::string& disk, const std::set<std::string>& excluded) {
        return V2TargetPreflightV2::observeReadOnly(operation, disk, excluded);
      };
  // The preparation runner with its arguments ("prepare" and the input's
  // path; "confirm", the prepared configuration's path and its digest).
  std::function<void(const std::vector<std::string>&)> runPreparation;
  // The runtime contract check; gives the proven runtime application.
  std::function<std::string()> verifyRuntime;
  std::function<void(const std::string& runtimeApp)> verifyVolumeLabelContract;
  std::filesystem::path runtimeBindingPath;
  std::filesystem::path helperDir;
  // Where work folders are made ("/tmp" on the machine).
  std::filesystem::path temporaryRoot = "/tmp";
};

namespace RoroMorvAdapter {

// The single-target work folder of an operation below `temporaryRoot`
// (links resolved): "morve-beta-morv-<operation in lower case>".
std::filesystem::path workFolder(const std::filesystem::path& temporaryRoot, const Uuid& operation);

// Throws RoroMorvError rejected (volumeLabelTooLong, systemStorageUnknown,
// targetChanged, workspaceExists, prepFailed) or a called step's error.
RoroMorvProposal prepare(const std::filesystem::path& sourceURL, const RoroObservedDisk& selected,
                         const std::string& sourceClass, const std::string& volumeLabel, RoroMorvFilesystem filesystem,
                         const Uuid& operation, const RoroMorvPrepareServices& services);

// Has the runner sign the prepared configuration; throws the runner's error
// or RoroMorvError rejected prepFailed when no signed configuration is left.
void confirmApproved(const RoroMorvProposal& proposal, const RoroMorvPrepareServices& services);

}  // namespace RoroMorvAdapter

}  // namespace morve::app
