// Volumes that come and go, heard through the kernel's mount table: the
// window drops what it observed for a preparation, tells the workspace of
// the place that went and reads the drives again.
#include <QApplication>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"
#include "platform/mount_table.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_mount.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using app::testing::kTargetA;
using app::testing::ScriptedRunner;
using testing::dcpItem;
using testing::drive;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// Shared by both tests, so that they run on the same scripted settings.
CanonicalWorkspace::Options workspaceOptions(const ScriptedRunner& runner) { return testing::scriptedWorkspace(runner); }

// Only the mount table's path differs from the quiet window, so a test decides by this one string
// whether the window watches and what.
PreparationWindow::Options windowOptions(const std::string& mountTable) {
  PreparationWindow::Options options = testing::quietWindow();
  options.mountTablePath = mountTable;
  return options;
}

// Three windows on one workspace differ only in their path: empty, missing and the kernel's own.
// None is shown and no event is turned, so whether a window watches is settled once it is built.
TEST(VolumeWatch, AWindowWithoutAReadableMountTableWatchesNothing) {
  offscreenApplication();
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const PreparationWindow unwatched(workspace, stringsIn("en"), windowOptions(""));
  EXPECT_FALSE(unwatched.watchingVolumes());
  const PreparationWindow missing(workspace, stringsIn("en"), windowOptions("/proc/self/no-such-mount-table"));
  EXPECT_FALSE(missing.watchingVolumes());
  const PreparationWindow kernel(workspace, stringsIn("en"), windowOptions(std::string(kMountTablePath)));
  EXPECT_TRUE(kernel.watchingVolumes());
}

// A real file system in memory is mounted where the chosen folder's volume
// lies, then unmounted. Other mounts of the machine may come and go
// meanwhile: every scripted answer lists the same drive and folder, and the
// test waits for its own reactions only.
TEST(VolumeWatch, AMountAndAnUnmountReadTheDrivesAgainAndTheUnmountReachesTheSource) {
  // Checked before anything is created, so a run without root leaves no folder behind.
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to mount a file system in memory";
  offscreenApplication();
  const ScriptedRunner runner;
  const morve::testing::TemporaryFolder volume("morve-window-volume");
  // The mount table lists resolved paths, so the place must be in that form to be recognised when
  // it goes.
  const std::string place = fs::canonical(volume.path()).string();
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  Json item = dcpItem(dcp.string());
  // The folder itself lies in the runner's storage; only its recorded location names the mount
  // point. Mounting there neither covers nor removes the folder's files.
  item["sourceLocation"]["selection"] = {{"mount_point", place}};
  const Json answer = {{"reply",
                        {{"accepted", true},
                         {"media", {drive("sdb", "Stick A", kTargetA)}},
                         {"items", {item}},
                         {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}};
  // The parentheses matter: they make an array of 200 copies of the answer, while braces would
  // make a list of the number and one answer. One answer serves for the drives and the folder
  // alike, however many requests other mounts cause.
  runner.write(Json(200, answer));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  PreparationWindow window(workspace, stringsIn("en"), windowOptions(std::string(kMountTablePath)));
  // The window must be watching before the mount is made, or the waits below would have nothing to
  // react to.
  ASSERT_TRUE(window.watchingVolumes());
  window.show();
  window.refreshMedia();
  const auto idle = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };
  ASSERT_TRUE(turnUntil([&] { return idle() && window.dcps().size() == 1 && window.candidates().size() == 1; }));

  // Starting values are taken while idle. Later checks ask for more than these and not for an
  // exact number, because other mounts of the machine may raise them too.
  std::uint64_t epoch = workspace.mediaObservationEpoch();
  std::size_t requests = runner.requests().size();
  const int failures = workspace.sources().idleRefreshFailures();
  // Declared after the temporary folder, the mount object is destroyed before the folder it lies
  // on.
  morve::testing::ScopedTmpfsMount mount(place);
  ASSERT_TRUE(mount.mounted()) << mount.error();
  ASSERT_TRUE(turnUntil([&] {
    return idle() && workspace.mediaObservationEpoch() > epoch && runner.requests().size() > requests;
  })) << "a mount reads the drives again";
  EXPECT_EQ(runner.requests().back()["action"], "media");
  EXPECT_EQ(workspace.sources().idleRefreshFailures(), failures) << "a mount takes nothing from the source";

  // The mount has raised both counts, so they are read again. The failure count must not have
  // moved and keeps its first value.
  epoch = workspace.mediaObservationEpoch();
  requests = runner.requests().size();
  ASSERT_TRUE(mount.unmount());
  ASSERT_TRUE(turnUntil([&] {
    return idle() && workspace.sources().idleRefreshFailures() > failures &&
           workspace.mediaObservationEpoch() > epoch && runner.requests().size() > requests;
  })) << "the unmount of the source's volume reaches the workspace and the drives are read again";
  EXPECT_EQ(runner.requests().back()["action"], "media");
  // The wait ends on any rise; this asks for exactly one, so an unmount counted twice would show
  // here.
  EXPECT_EQ(workspace.sources().idleRefreshFailures(), failures + 1) << "the source's volume went once";
}

}  // namespace
}  // namespace morve::app::window
