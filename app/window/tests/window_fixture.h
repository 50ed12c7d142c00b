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
#include "core/source/filesystem_identity.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window::testing {

using Json = nlohmann::json;

// A drive of the drive list: its physical identity beside its name, as the
// runner lists it and the workspace's start reads it, and again as the
// window's record of it (registry entries told apart by the disk's name).
inline Json drive(const std::string& disk, const std::string& model, const std::string& serial) {
  const std::uint64_t registry = 1000 + static_cast<unsigned char>(disk.back());
  return {{"wholeDisk", disk},
          {"model", model},
          {"bytes", 4000000000ULL},
          {"currentFormat", "FAT32"},
          {"volume", "USB"},
          {"serialSHA256", serial},
          {"mediaRegistryID", registry},
          {"usbRegistryID", registry + 1000},
          {"exactBytes", 4000000000ULL},
          {"logicalSectorBytes", 512},
          {"physicalID", {{"serialSHA256", serial}, {"exactBytes", 4000000000ULL}, {"logicalSectorBytes", 512}}}};
}

inline Json dcpItem(const std::string& path) {
  const auto file = [](const std::string& at, std::int64_t size) {
    return Json{{"path", at}, {"type", "regular_file"}, {"size_bytes", size}};
  };
  Json item{{"id", "dcp-1"},
            {"name", "FEATURE_FTR"},
            {"provider", "FolderSource"},
            {"sourcePath", path},
            {"sourceClassification", {{"state", "READY"}, {"excludedFiles", Json::array()}, {"details", Json::array()}}},
            {"bytes", 2000000},
            {"fileCount", 2},
            {"capacityEntries",
             {{{"path", "FEATURE_FTR"}, {"type", "directory"}, {"size_bytes", 0}},
              file("FEATURE_FTR/ASSETMAP.xml", 1000000),
              file("FEATURE_FTR/picture.mxf", 1000000)}}};
  // The folder as the runner observed it, where it exists.
  std::error_code missing;
  if (std::filesystem::is_directory(path, missing)) {
    item["sourceLocation"] = {{"state", "READY"}, {"digest", V2SourceFilesystemIdentity::observe(path).selectionDigest()}};
  }
  return item;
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

inline AlphaStrings stringsIn(const std::string& language) {
  // The tables lie in <bundle>/Contents/Resources/<language>.lproj.
  static morve::testing::TemporaryFolder bundle("morve-window-bundle");
  const std::filesystem::path resources = bundle.path() / "Contents" / "Resources";
  if (!std::filesystem::exists(resources)) {
    std::filesystem::create_directories(resources.parent_path());
    std::filesystem::create_directory_symlink(MORVE_APP_RESOURCES, resources);
  }
  return AlphaStrings(language, bundle.path().string());
}

}  // namespace morve::app::window::testing
