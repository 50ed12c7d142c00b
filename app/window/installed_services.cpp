#include "app/window/installed_services.h"

#include <QFileDialog>
#include <QGuiApplication>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>

#include "app/cleanup/source_cleanup_session.h"
#include "app/model/foreground_handover.h"
#include "app/sources/held_folder_access.h"
#include "app/system/distribution_service.h"
#include "app/system/distribution_startup.h"
#include "app/window/window_records.h"
#include "core/native/device_roots.h"
#include "disk-listing/backing_disks.h"
#include "disk-listing/target_snapshot.h"
#include "platform/codeid.h"
#include "platform/uuid.h"

namespace morve::app::window {

namespace {

// The disk services the model starts a MORV with: the disks a folder lies
// on, and the target start snapshot of the device tree the daemon observes.
void giveDiskServices(CanonicalWorkspace::Options& options) {
  options.physicalRegistryIDs = [](const std::string& path) { return physicalRegistryIDs(path); };
  options.takeTargetSnapshot = [](const RunnerMessages::TargetSelection& selection, const std::string& requestID) {
    const std::optional<Uuid> request = Uuid::parse(requestID);
    if (!request) throw TargetSnapshotError(TargetSnapshotErrorCode::selection);
    return selectedTargetSnapshot(native::systemDeviceRoots(), selection, *request);
  };
  options.validateTargetSnapshot = [](const std::string& document, const RunnerMessages::TargetSelection& selection,
                                      const std::string& requestID, double now) {
    const std::optional<Uuid> request = Uuid::parse(requestID);
    if (!request) throw TargetSnapshotError(TargetSnapshotErrorCode::binding);
    return validatedTargetSnapshot(document, selection, *request, now);
  };
}

// The service's inspection at launch and its admission of every start.
void giveServiceAdmission(CanonicalWorkspace::Options& options, const std::string& bundle) {
  options.recoverIdle = [bundle](double seconds) {
    // The forced stop's last try may have less than a second left.
    return DistributionService::recoverIdle(bundle, std::chrono::milliseconds(std::llround(seconds * 1000)));
  };
  options.openApprovalSettings = DistributionService::openApprovalSettings;
  options.requireStartupAdmission = DistributionStartup::requireStartupAdmission;
  options.prepareOperationAdmission = [bundle] { DistributionStartup::prepareOperationAdmission(bundle); };
  options.inspectStartup = [bundle](std::stop_token quit) {
    return DistributionStartup::inspectStartupBounded(
        std::chrono::seconds(90), [bundle] { return DistributionStartup::inspectStartup(bundle); }, quit);
  };
}

void givePreferences(CanonicalWorkspace::Options& options) {
  const PreparationPreferences preferences = PreparationPreferences::load();
  options.storedDefaultMode = RunnerMessages::executionText(preferences.defaultMultipleTargetMode);
  options.storeDefaultMode = [](RunnerMessages::JobExecution mode) {
    PreparationPreferences stored = PreparationPreferences::load();
    stored.defaultMultipleTargetMode = mode;
    stored.save();
  };
  // Read at each save, so a folder changed in the Settings form counts.
  options.savedReportDirectory = [] { return PreparationPreferences::load().reportDirectory; };
  // A work folder chosen in an earlier run, while it is still a folder.
  std::error_code missing;
  if (!preferences.workStorage.empty() && std::filesystem::is_directory(preferences.workStorage, missing)) {
    options.storage = preferences.workStorage;
  }
  options.chooseDirectory = [](const std::string& title) -> std::optional<std::string> {
    const QString folder = QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title), QString(),
                                                             QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
  };
  options.storeStorage = [](const std::string& folder) {
    PreparationPreferences stored = PreparationPreferences::load();
    stored.workStorage = folder;
    stored.save();
  };
}

void giveForegroundHandover(CanonicalWorkspace::Options& options, const std::string& bundle) {
  const auto active = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  options.applicationActive = active;
  options.yieldForeground = [bundle, active](const CanonicalActivationRequester& requester, ActivationRole role,
                                             const std::string& request) {
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    // A Linux desktop lets the verified helper raise its own window; the
    // hand-over is the proof that it is the agreed one. The runtime client
    // of an append waits for the application's grant file.
    yieldFromGUI(requester, bundle, role, manifest, {active, [role, request](pid_t pid) {
                   return role != ActivationRole::append || grantAppendActivation(pid, request);
                 }});
  };
}

}  // namespace

CanonicalWorkspace::Options installedWorkspaceOptions(const std::string& bundle, const std::string& storage) {
  CanonicalWorkspace::Options options;
  options.storage = storage;
  options.runner = bundledRunner(bundle);
  options.bundleVersion = readBundleVersion(bundle);
  options.stringsBundle = bundle;
  giveServiceAdmission(options, bundle);
  giveDiskServices(options);
  givePreferences(options);
  HeldFolderAccess folderAccess = heldFolderAccess();
  options.folderAccessStart = std::move(folderAccess.start);
  options.folderAccessStop = std::move(folderAccess.stop);
  options.sourceCleanupSession = [] { return SourceCleanupSession::create(); };
  giveForegroundHandover(options, bundle);
  // The main screen's clock: the runner asked once a second.
  options.tickInterval = std::chrono::seconds(1);
  return options;
}

}  // namespace morve::app::window
