// The runner's records the window's tests hand it (a drive of the drive
// list, a chosen DCP whose capacity entries the shared capacity model
// reads) and the application's shipped texts.
#pragma once

#include <QApplication>
#include <QStyleFactory>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/strings/localization.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window::testing {

using Json = nlohmann::json;

inline Json drive(const std::string& disk, const std::string& model, const std::string& serial) {
  return {{"wholeDisk", disk},
          {"model", model},
          {"bytes", 4000000000ULL},
          {"currentFormat", "FAT32"},
          {"volume", "USB"},
          {"physicalID", {{"serialSHA256", serial}, {"exactBytes", 4000000000ULL}, {"logicalSectorBytes", 512}}}};
}

inline Json dcpItem(const std::string& path) {
  const auto file = [](const std::string& at, std::int64_t size) {
    return Json{{"path", at}, {"type", "regular_file"}, {"size_bytes", size}};
  };
  return {{"id", "dcp-1"},
          {"name", "FEATURE_FTR"},
          {"provider", "FolderSource"},
          {"sourcePath", path},
          {"bytes", 2000000},
          {"fileCount", 2},
          {"capacityEntries",
           {{{"path", "FEATURE_FTR"}, {"type", "directory"}, {"size_bytes", 0}},
            file("FEATURE_FTR/ASSETMAP.xml", 1000000),
            file("FEATURE_FTR/picture.mxf", 1000000)}}};
}

// One application for every test: offscreen, Fusion, 96 dpi, scale 1, the
// user's configuration folder inside the build's temporary folder, and no
// sound server to reach, as on CI.
inline QApplication& offscreenApplication() {
  static int argc = 1;
  static char name[] = "app_window_tests";
  static char* argv[] = {name, nullptr};
  static morve::testing::TemporaryFolder configuration("morve-window-config");
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_FONT_DPI", "96", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    ::setenv("XDG_CONFIG_HOME", configuration.path().c_str(), 1);
    ::setenv("PULSE_SERVER", (configuration.path() / "no-sound-server").c_str(), 1);
    auto* made = new QApplication(argc, argv);
    QCoreApplication::setOrganizationName("QEL");
    QCoreApplication::setApplicationName("QEL DCP Morve v2 tests");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    return made;
  }();
  return *application;
}

// The texts as the application reads them: from the running program's
// bundle, which the build makes for the test program as for Ambrel.
inline AlphaStrings stringsIn(const std::string& language) { return AlphaStrings(language, resourceBundle()); }

}  // namespace morve::app::window::testing
