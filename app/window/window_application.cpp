#include "app/window/window_application.h"

#include <QApplication>
#include <QStandardPaths>

#include <filesystem>
#include <iostream>

#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/window/preparation_window.h"
#include "app/window/reopen_channel.h"

namespace morve::app::window {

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
  const PreparationPreferences preferences = PreparationPreferences::load();
  options.storedDefaultMode = preferences.defaultMultipleTargetMode;
  CanonicalWorkspace workspace(std::move(options));
  PreparationWindow window(workspace, AlphaStrings(kSystemSelection, resourceBundle()), {});
  const ReopenChannel reopen(reopenPath, [&window] { window.handleReopen(); });
  window.show();
  window.refreshMedia();
  return QApplication::exec();
}

}  // namespace morve::app::window
