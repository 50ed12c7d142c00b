// The runner's records the window's tests hand it (a drive of the drive
// list, a chosen DCP whose capacity entries the shared capacity model
// reads) and the application's shipped texts.
#pragma once

#include <QApplication>
#include <QStyleFactory>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "disk-listing/backing_disks.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "strings/localization.h"
#include "app/window/preparation_window.h"
#include "core/source/filesystem_identity.h"
#include "platform/clock.h"
#include "platform/testing/test_fonts.h"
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

// The drives of a listing as the workspace holds them.
inline std::vector<RunnerMessages::MediaEntry> listing(const Json& drives) {
  return RunnerMessages::readMediaList(Json{{"media", drives}}).value_or(std::vector<RunnerMessages::MediaEntry>{});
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
    morve::testing::useTheBuildsFonts();
    ::setenv("QT_FONT_DPI", "96", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    // A child run of the test program (a restart) is handed its parent's
    // configuration folder.
    const char* handed = std::getenv("MORVE_WINDOW_TEST_CONFIGURATION");
    ::setenv("XDG_CONFIG_HOME", handed != nullptr ? handed : configuration.path().c_str(), 1);
    ::setenv("PULSE_SERVER", (configuration.path() / "no-sound-server").c_str(), 1);
    auto* made = new QApplication(argc, argv);
    QCoreApplication::setOrganizationName("QEL");
    QCoreApplication::setApplicationName("QEL DCP Morve v2 tests");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    return made;
  }();
  return *application;
}

// A mount table and a block device tree of the kernel's form: stick "sdb"
// with its partition mounted at stick(), its partition bound again below
// a folder at bound(), drive "sdc" mounted whole at whole(), and a file
// system in memory at memory().
class KernelFixture {
 public:
  KernelFixture() : folder_("morve-window-kernel") {
    namespace fs = std::filesystem;
    root_ = fs::weakly_canonical(folder_.path());
    const fs::path devices = root_ / "sys/devices/usb/block";
    fs::create_directories(devices / "sdb/sdb1");
    fs::create_directories(devices / "sdc");
    fs::create_directories(root_ / "sys/dev/block");
    write(devices / "sdb/dev", "8:16\n");
    write(devices / "sdb/sdb1/dev", "8:17\n");
    write(devices / "sdb/sdb1/partition", "1\n");
    write(devices / "sdc/dev", "8:32\n");
    fs::create_directory_symlink(devices / "sdb", root_ / "sys/dev/block/8:16");
    fs::create_directory_symlink(devices / "sdb/sdb1", root_ / "sys/dev/block/8:17");
    fs::create_directory_symlink(devices / "sdc", root_ / "sys/dev/block/8:32");
    for (const fs::path& folder : {stick(), bound(), whole(), memory(), stick() / "FEATURE_FTR"}) fs::create_directories(folder);
    write(root_ / "mountinfo",
          "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "40 21 8:17 / " + escaped(stick()) + " rw,nosuid - ext3 /dev/sdb1 rw\n"
          "41 21 8:17 /DCPs " + escaped(bound()) + " rw - ext3 /dev/sdb1 rw\n"
          "42 21 8:32 / " + escaped(whole()) + " rw - ext2 /dev/sdc rw\n"
          "43 21 0:45 / " + escaped(memory()) + " rw - tmpfs tmpfs rw\n");
  }

  KernelFacts facts() const {
    return {.mountTablePath = (root_ / "mountinfo").string(), .sysDevBlock = (root_ / "sys/dev/block").string()};
  }
  std::filesystem::path stick() const { return root_ / "media/STICK A"; }
  std::filesystem::path bound() const { return root_ / "media/bound"; }
  std::filesystem::path whole() const { return root_ / "media/WHOLE"; }
  std::filesystem::path memory() const { return root_ / "media/memory"; }

 private:
  static void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
  // The kernel writes a blank in a mount point as "\\040".
  static std::string escaped(const std::filesystem::path& path) {
    std::string text;
    for (const char c : path.string()) text += c == ' ' ? std::string("\\040") : std::string(1, c);
    return text;
  }

  morve::testing::TemporaryFolder folder_;
  std::filesystem::path root_;
};

// The texts as the application reads them: from the running program's
// bundle, which the build makes for the test program as for Ambrel.
inline AlphaStrings stringsIn(const std::string& language) { return AlphaStrings(language, resourceBundle()); }

// The workspace over the scripted runner alone; the system, the work
// storage and the DCP lie on disk 1, the drives elsewhere.
inline CanonicalWorkspace::Options runnerWorkspace(const app::testing::ScriptedRunner& runner) {
  CanonicalWorkspace::Options options;
  options.storage = runner.storage();
  options.runner = runner.command();
  options.pipeTimeouts = app::testing::quickTimeouts();
  options.physicalRegistryIDs = [](const std::string&) { return std::optional<std::set<std::uint64_t>>({1}); };
  return options;
}

// runnerWorkspace with the service's admission admitting.
inline CanonicalWorkspace::Options scriptedWorkspace(const app::testing::ScriptedRunner& runner) {
  CanonicalWorkspace::Options options = runnerWorkspace(runner);
  options.requireStartupAdmission = [] {};
  options.prepareOperationAdmission = [] {};
  return options;
}

// The target snapshot the stand-in services take: each selected disk's
// identity as the start handed it over.
inline Json snapshotOf(const Json& selected) {
  Json targets = Json::array();
  for (const Json& identity : selected) targets.push_back({{"identity", identity}});
  return {{"schema", "morve_target_start_snapshot_v1"}, {"targets", targets}};
}

// scriptedWorkspace, and a start that goes through: the target snapshot is
// the selection itself, and a reply is rechecked within a minute.
inline CanonicalWorkspace::Options startingWorkspace(const app::testing::ScriptedRunner& runner) {
  CanonicalWorkspace::Options options = scriptedWorkspace(runner);
  options.recheckReplySeconds = 60;
  options.takeTargetSnapshot = [](const RunnerMessages::TargetSelection& selected, const std::string&) {
    return RunnerMessages::toJson(selected).dump();
  };
  options.validateTargetSnapshot = [](const std::string& document, const RunnerMessages::TargetSelection& selected,
                                      const std::string&, double) {
    if (Json::parse(document) != RunnerMessages::toJson(selected)) throw std::runtime_error("TARGET_SNAPSHOT_BINDING");
    return snapshotOf(RunnerMessages::toJson(selected));
  };
  return options;
}

// A window the test drives by hand: no poll timer, the default preferences.
inline PreparationWindow::Options quietWindow() {
  PreparationWindow::Options options;
  options.searchTimer = false;
  options.preferences = PreparationPreferences{};
  return options;
}

// Turns the event loop until `done` holds; the cap only turns a hang into a
// failure.
inline bool turnUntil(const std::function<bool()>& done) {
  const double giveUp = uptimeSeconds() + 120;
  while (!done()) {
    if (uptimeSeconds() > giveUp) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  QApplication::processEvents();
  return true;
}

}  // namespace morve::app::window::testing
