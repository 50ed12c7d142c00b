#include "app/window/window_application.h"

#include <QApplication>
#include <QStandardPaths>

#include <filesystem>
#include <iostream>

#include "app/disks/backing_disks.h"
#include "app/disks/target_snapshot.h"
#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/window/preparation_window.h"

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
  CanonicalWorkspace workspace(std::move(options));
  PreparationWindow window(workspace, AlphaStrings(kSystemSelection, resourceBundle()), {});
  window.show();
  window.refreshMedia();
  return QApplication::exec();
}

}  // namespace morve::app::window
