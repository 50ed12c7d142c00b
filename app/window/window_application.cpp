#include "app/window/window_application.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QGuiApplication>
#include <QSettings>
#include <QStandardPaths>

#include <filesystem>
#include <iostream>

#include "app/model/product_update_checker.h"
#include "app/system/distribution_runtime.h"
#include "app/window/installed_services.h"
#include "app/window/preparation_window.h"
#include "app/window/product_update_launch.h"
#include "app/window/reopen_channel.h"
#include "platform/mount_table.h"

namespace morve::app::window {
namespace {

// The listing's record of a drive, as the disk services name it.
app::MediaItem diskItem(const MediaItem& item) {
  return {.wholeDisk = item.wholeDisk,
          .model = item.model,
          .bytes = static_cast<std::int64_t>(item.bytes),
          .volume = item.volume.empty() ? std::nullopt : std::optional<std::string>(item.volume),
          .currentFormat = item.currentFormat,
          .physicalID = {.mediaRegistryID = item.mediaRegistryID.value_or(0),
                         .usbRegistryID = item.usbRegistryID.value_or(0),
                         .exactBytes = item.exactBytes,
                         .model = item.model,
                         .serialSHA256 = item.serialSHA256,
                         .logicalSectorBytes = item.logicalSectorBytes}};
}

// The writer carrier's read-only probe, from the runtime application inside
// the bundle; without one a drive keeps its listed format.
std::function<ReadOnlyInspection(const MediaItem&)> bundledInspection(const std::string& bundle) {
  std::string runtime;
  try {
    runtime = DistributionRuntime::component(bundle, std::string(DistributionRuntime::kRuntimeApp), false);
  } catch (const std::exception&) {
    return {};
  }
  return [runtime](const MediaItem& item) {
    return readOnlyInspection(native::systemDeviceRoots(), diskItem(item), ReadOnlyProbeRun{.runtimeBundle = runtime});
  };
}

}  // namespace

int runPreparationApplication(int argc, char** argv) {
  QApplication application(argc, argv);
  // The window's measures are made for 13-pixel text; the desktop's family
  // is kept. Left at a desktop's 9 points (12 pixels), Noto Sans CJK's
  // strokes snap to whole pixels and Chinese and Japanese read as bold.
  QFont font = QApplication::font();
  font.setPixelSize(13);
  QApplication::setFont(font);
  // The product's icon from the hicolor theme, which the package installs.
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("qel-dcp-morve")));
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
  const QString state = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  std::error_code ignored;
  std::filesystem::create_directories(state.toStdString(), ignored);
  CanonicalWorkspace workspace(installedWorkspaceOptions(bundle, state.toStdString()));
  // The update check runs on a thread of its own (bounded by the checker's
  // own limits) and its outcome comes back on the main thread. The thread
  // belongs to the controller's start function and is joined when the
  // controller goes, before the application object, so a late outcome is
  // only an event dropped with the application, never a call into what is gone.
  PreparationWindow* shown = nullptr;
  ProductUpdateController updates(
      productUpdateCheckStart(std::make_shared<const ProductUpdateChecker>(), bundleShortVersion(bundle),
                              [](std::function<void()> work) {
                                QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
                              }),
      [&shown](const ProductUpdateCheckResult& result) {
        if (shown != nullptr) shown->showUpdateAlert(result);
      },
      [] {
        const QVariant stored = QSettings().value(QString::fromUtf8(ProductUpdatePreference::kCheckAtLaunchKey.data()));
        return stored.isValid() ? std::optional<bool>(stored.toBool()) : std::nullopt;
      });
  PreparationWindow::Options windowOptions;
  windowOptions.updates = &updates;
  windowOptions.readOnlyInspection = bundledInspection(bundle);
  windowOptions.mountTablePath = std::string(kMountTablePath);
  windowOptions.arguments.assign(argv, argv + argc);
  windowOptions.launchOnAppear = true;
  PreparationWindow window(workspace, AlphaStrings(kSystemSelection, resourceBundle()), windowOptions);
  shown = &window;
  const ReopenChannel reopen(reopenPath, [&window] { window.handleReopen(); });
  window.show();
  workspace.inspectServiceOnStartup();
  return QApplication::exec();
}

}  // namespace morve::app::window
