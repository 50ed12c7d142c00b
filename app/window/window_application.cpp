#include "app/window/window_application.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <filesystem>
#include <iostream>
#include <thread>

#include "app/model/product_update_checker.h"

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
  // The update check runs on a thread of its own (bounded by the checker's
  // own limits) and its outcome comes back on the main thread.
  PreparationWindow* shown = nullptr;
  const auto checker = std::make_shared<const ProductUpdateChecker>();
  const std::string version = bundleShortVersion(bundle);
  ProductUpdateController updates(
      [checker, version](ProductUpdateController::Done done) {
        std::thread([checker, version, done = std::move(done)] {
          ProductUpdateCheckResult result = checker->check(version, kSystemSelection);
          QTimer::singleShot(0, qApp, [done, result = std::move(result)] { done(result); });
        }).detach();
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
  window.refreshMedia();
  return QApplication::exec();
}

}  // namespace morve::app::window
