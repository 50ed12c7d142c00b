#include "app/window/window_application.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <filesystem>
#include <iostream>
#include <thread>

#include "app/cleanup/source_cleanup_session.h"
#include "app/disks/backing_disks.h"
#include "app/disks/target_snapshot.h"
#include "app/model/foreground_handover.h"
#include "app/model/product_update_checker.h"
#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/sources/held_folder_access.h"
#include "app/system/distribution_startup.h"
#include "app/window/preparation_window.h"
#include "app/window/reopen_channel.h"

namespace morve::app::window {

namespace {

// The disk services the model starts a MORV with: the disks a folder lies
// on, and the target start snapshot of the device tree the daemon observes.
void giveDiskServices(CanonicalWorkspace::Options& options) {
  options.physicalRegistryIDs = [](const std::string& path) { return physicalRegistryIDs(path); };
  options.takeTargetSnapshot = [](const nlohmann::json& selection, const std::string& requestID) {
    const std::optional<Uuid> request = Uuid::parse(requestID);
    if (!request) throw TargetSnapshotError(TargetSnapshotErrorCode::selection);
    return selectedTargetSnapshot(native::systemDeviceRoots(), selectionOf(selection), *request);
  };
  options.validateTargetSnapshot = [](const std::string& document, const nlohmann::json& selection,
                                      const std::string& requestID, double now) {
    const std::optional<Uuid> request = Uuid::parse(requestID);
    if (!request) throw TargetSnapshotError(TargetSnapshotErrorCode::binding);
    return validatedTargetSnapshot(document, selectionOf(selection), *request, now);
  };
}

}  // namespace

int runPreparationApplication(int argc, char** argv) {
  QApplication application(argc, argv);
  // QSettings keeps the preferences in the user's configuration folder
  // ("~/.config/QEL/QEL DCP Morve v2.conf").
  QCoreApplication::setOrganizationName("QEL");
  QCoreApplication::setApplicationName("QEL DCP Morve v2");
  // Already running for this user: that one comes forward instead.
  const QString reopenPath = ReopenChannel::defaultPath();
  if (ReopenChannel::askRunning(reopenPath)) return 0;
  std::string bundle;
  try {
    bundle = DistributionRuntime::product();
  } catch (const std::exception& error) {
    std::cerr << "AMBREL_FAIL " << error.what() << '\n';
    return 1;
  }
  CanonicalWorkspace::Options options;
  const QString state = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  std::error_code ignored;
  std::filesystem::create_directories(state.toStdString(), ignored);
  options.storage = state.toStdString();
  options.runner = bundledRunner(bundle);
  options.recoverIdle = [bundle](double seconds) {
    return DistributionService::recoverIdle(bundle, std::chrono::seconds(static_cast<long long>(seconds)));
  };
  giveDiskServices(options);
  const PreparationPreferences preferences = PreparationPreferences::load();
  options.storedDefaultMode = preferences.defaultMultipleTargetMode;
  options.storeDefaultMode = [](const std::string& mode) {
    PreparationPreferences stored = PreparationPreferences::load();
    stored.defaultMultipleTargetMode = mode;
    stored.save();
  };
  // Read at each save, so a folder changed in the Settings form counts.
  options.savedReportDirectory = [] { return PreparationPreferences::load().reportDirectory; };
  HeldFolderAccess folderAccess = heldFolderAccess();
  options.folderAccessStart = std::move(folderAccess.start);
  options.folderAccessStop = std::move(folderAccess.stop);
  options.sourceCleanupSession = [] { return SourceCleanupSession::create(); };
  options.openApprovalSettings = DistributionService::openApprovalSettings;
  options.requireStartupAdmission = DistributionStartup::requireStartupAdmission;
  options.prepareOperationAdmission = [bundle] { DistributionStartup::prepareOperationAdmission(bundle); };
  options.inspectStartup = [bundle] {
    return DistributionStartup::inspectStartupBounded(std::chrono::seconds(90),
                                                      [bundle] { return DistributionStartup::inspectStartup(bundle); });
  };
  const auto active = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  options.applicationActive = active;
  options.yieldForeground = [bundle, active](const CanonicalActivationRequester& requester, ActivationRole role) {
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    // A Linux desktop lets the verified helper raise its own window; the
    // hand-over is the proof that it is the agreed one.
    yieldFromGUI(requester, bundle, role, manifest, {active, [](pid_t) { return true; }});
  };
  CanonicalWorkspace workspace(std::move(options));
  // The update check runs on a thread of its own (bounded by the checker's
  // own limits) and its outcome comes back on the main thread. The thread is
  // joined before the application object goes, so a late outcome is only an
  // event dropped with the application, never a call into what is gone.
  PreparationWindow* shown = nullptr;
  const auto checker = std::make_shared<const ProductUpdateChecker>();
  const std::string version = bundleShortVersion(bundle);
  std::jthread updateCheck;
  ProductUpdateController updates(
      [checker, version, &updateCheck](ProductUpdateController::Done done) {
        // Moving a new thread in joins the one before.
        updateCheck = std::jthread([checker, version, done = std::move(done)] {
          ProductUpdateCheckResult result = checker->check(version, kSystemSelection);
          QMetaObject::invokeMethod(
              qApp, [done, result = std::move(result)] { done(result); }, Qt::QueuedConnection);
        });
      },
      [&shown](const ProductUpdateCheckResult& result) {
        if (shown != nullptr) shown->showUpdateAlert(result);
      },
      [] {
        const QVariant stored = QSettings().value(QString::fromUtf8(ProductUpdatePreference::kCheckAtLaunchKey.data()));
        return stored.isValid() ? std::optional<bool>(stored.toBool()) : std::nullopt;
      });
  PreparationWindow::Options windowOptions;
  windowOptions.updates = &updates;
  PreparationWindow window(workspace, AlphaStrings(kSystemSelection, resourceBundle()), windowOptions);
  shown = &window;
  const ReopenChannel reopen(reopenPath, [&window] { window.handleReopen(); });
  window.show();
  workspace.inspectServiceOnStartup();
  window.refreshMedia();
  return QApplication::exec();
}

}  // namespace morve::app::window
