// The oven's title and progress for every phase of an APPEND and of a MORV,
// from the real Tarrow's own replies: Tarrow runs over its stand-ins for Marnock and
// Sabrette (both need a virtual machine), each holding every phase until
// the test has looked at it; the model reads Tarrow's replies and the
// window, driven as the user drives it, shows them.
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "disk-listing/backing_disks.h"
#include "platform/bounded_run.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "preparation-runner/testing/step_gate.h"
#include "scripts/demo-program/dcp_generator.h"
#include "app/model/testing/published_state.h"

namespace morve::app::window {
namespace {

using morve::app::testing::publishedState;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// The smallest drive the window lets a run start on is 2 GiB.
constexpr std::uint64_t kStickBytes = 3ull << 30;

// A title as the window words it: a key of the application's table, or of
// the table it inherits.
struct Title {
  const char* key;
  bool inherited = false;

  std::string in(const AlphaStrings& strings) const { return inherited ? strings.v1(key) : strings.t(key); }
};

// One phase of the road: the stand-in's step that lets the run go on to it
// (none where Tarrow or the user moves it on), the phase text the runner
// then tells, the oven's title for it and, in a phase that counts bytes,
// the percentage its bar shows (the stand-ins tell half of the bytes).
struct Shown {
  const char* step;
  const char* phase;
  Title title;
  // The oven's detail, where the phase has one of its own.
  const char* detail = nullptr;
  // None where the oven shows no bar.
  const char* percent = nullptr;
};

// An APPEND onto an ext3 stick: Tarrow's start, Sabrette's read of the
// drive, the question, then Marnock bringing back an earlier attempt and
// running every phase to the end.
const std::vector<Shown> kAppendRoad = {
    {nullptr, "Preparing", {"appendPreparingTitle"}},
    {nullptr, "Append READ Inspection", {"appendReadInspectionTitle"}, "appendReadDetail"},
    {"INSPECTED", "WAITING_DESTRUCTIVE_CONFIRMATION", {"tozzleWaiting"}},
    {nullptr, "Append READ Preparation", {"appendReadPreparationTitle"}, "appendReadDetail"},
    {"CLEANUP", "Finalization", {"hostReturnTitle"}},
    {"INSPECTOR", "Append Existing Metadata", {"appendExistingReadTitle"}, "appendReadDetail"},
    {"WRITER", "Copying", {"copyTitle"}, nullptr, "50%"},
    {"VERIFIER", "Verifying", {"verifyTitle"}, nullptr, "50%"},
    {"COMMIT", "Append Commit", {"appendCommitTitle"}, "appendCommitDetail"},
    {"FINAL_READ", "Append Final Verification", {"appendFinalVerifyTitle"}, "appendFinalVerifyDetail"},
    {"END", "Complete", {"appendCompleteTitle"}},
};

// A MORV of one stick: Tarrow's start, the erase question, then every
// stage the runtime client tells, to the end.
const std::vector<Shown> kMorvRoad = {
    {nullptr, "Preparing", {"preparingMorv", true}},
    {nullptr, "WAITING_DESTRUCTIVE_CONFIRMATION", {"waitingDestructiveConfirmation"}},
    {"PREPARING", "Preparing", {"preparingMorv", true}},
    {"FORMATTING", "Formatting", {"formatTitle"}},
    {"COPYING", "Copying", {"copyTitle"}, nullptr, "50%"},
    {"VERIFYING", "Verifying", {"verifyTitle"}, nullptr, "50%"},
    {"HOST_RETURNING", "Host Returning", {"hostReturnTitle"}},
    {"END", "Complete", {"morvComplete", true}},
};

bool idle(const CanonicalWorkspace& workspace) { return !workspace.requesting(); }

// The stick made ext3 by the real tool, as a drive an append may add to.
void formatExt3(const std::string& device) {
  const BoundedRunResult made = runBounded({"/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext3", device}, std::chrono::seconds(120)});
  ASSERT_TRUE(made.status.succeeded()) << made.errors;
}

// One stick, a DCP "STEP_FTR" (its name tells the stand-ins to step) and a
// bundle holding Tarrow's helpers, the window over the model over Tarrow.
class PhaseTitles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes)";
    std::string whyNot;
    loop_ = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    offscreenApplication();
  }

  void TearDown() override {
    window_.reset();
    workspace_.reset();
  }

  fs::path helpers() const { return folder_->path() / "App/Contents/Helpers"; }
  fs::path sabrette() const { return helpers() / "Hathel.app/Contents/Library/Helpers/Sabrette"; }

  // The road's fixture in `language`, Marnock played by `marnock`.
  void open(const std::string& language, const std::string& marnock) {
    window_.reset();
    workspace_.reset();
    root_.reset();
    folder_ = std::make_unique<morve::testing::TemporaryFolder>("morve-phase-titles-");
    root_ = std::make_unique<morve::testing::TemporarySystemRoot>();
    root_->makeFolders("/proc/sys/kernel/random", 0755);
    morve::testing::describeUsbSticks(root_->path(), {loop_->path()});
    morve::testing::copyProgram(marnock, helpers() / "Marnock");
    morve::testing::copyProgram(MORVE_TEST_SABRETTE_STAND_IN, sabrette());
    dcp_ = folder_->path() / "STEP_FTR";
    demo::generateSmpteDcp(dcp_, "Step", 4096, 2048);
    strings_.emplace(stringsIn(language));
    workspace_.emplace(workspaceOptions());
    window_.emplace(*workspace_, *strings_, testing::quietWindow());
    window_->show();
    window_->refreshMedia();
    ASSERT_TRUE(turnUntil([&] { return idle(*workspace_) && window_->candidates().size() == 1; }));
    serial_ = window_->candidates().front().serialSHA256;
    window_->addFolders({dcp_.string()});
    // The folder's batch holds the selection until it ends.
    ASSERT_TRUE(turnUntil([&] {
      return idle(*workspace_) && workspace_->sources().pendingFolderSelections() == 0 && window_->dcps().size() == 1;
    }));
    window_->setTargetChosen(serial_, true);
  }

  CanonicalWorkspace::Options workspaceOptions() {
    CanonicalWorkspace::Options options;
    options.storage = folder_->path().string();
    const std::string bundle = (folder_->path() / "App").string();
    options.runner = [bundle](const std::string& session) { return RunnerCommand{MORVE_TEST_TARROW, {bundle, session}}; };
    options.pipeTimeouts = WorkspacePipeTimeouts{.startup = 60, .rpc = 120};
    options.physicalRegistryIDs = [](const std::string& path) { return physicalRegistryIDs(path); };
    options.requireStartupAdmission = [] {};
    options.prepareOperationAdmission = [] {};
    // The snapshot names the chosen stick by its listed identity, under an
    // operation of its own.
    options.takeTargetSnapshot = [](const RunnerMessages::TargetSelection& selected, const std::string&) {
      return RunnerMessages::toJson(selected).dump();
    };
    options.validateTargetSnapshot = [](const std::string& document, const RunnerMessages::TargetSelection&,
                                        const std::string&, double) {
      Json targets = Json::array();
      for (const Json& identity : Json::parse(document)) {
        targets.push_back(
            {{"identity", identity}, {"label", "USB"}, {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"}});
      }
      return Json{{"schema", "morve_target_start_snapshot_v1"}, {"targets", targets}};
    };
    return options;
  }

  // Polls whenever the model is free until the runner tells `phase` (and,
  // for a phase that counts bytes, its count: the runner may tell the phase
  // a moment before its first count), or, for the end, until the model
  // holds the run's result.
  bool pollUntilPhase(const Shown& shown) {
    const std::string phase = shown.phase;
    return turnUntil([&] {
      if (!idle(*workspace_)) return false;
      const bool counted = shown.percent == nullptr || window_->ovenStatusShown().kind == OvenStatus::Kind::progress;
      if (phase == "Complete" ? !workspace_->busy() && workspace_->snapshot().lastResult
                              : workspace_->busy() && runner_phase::text(workspace_->phase()) == phase && counted) {
        return true;
      }
      workspace_->tick();
      return false;
    });
  }

  // The road, step by step: each phase held by its stand-in while the
  // window's title is read; the erase question answered yes when asked.
  void walk(const std::vector<Shown>& road) {
    for (const Shown& shown : road) {
      SCOPED_TRACE(shown.phase);
      // Every stand-in's gate of the step, so whichever holds it goes on.
      for (const fs::path& program : {helpers() / "Marnock", sabrette()}) {
        if (shown.step != nullptr) std::ofstream(morve::runner::testing::stepGate(program, shown.step)) << "go";
      }
      ASSERT_TRUE(pollUntilPhase(shown)) << publishedState(*workspace_);
      EXPECT_EQ(window_->ovenTitle()->text().toStdString(), shown.title.in(*strings_));
      const OvenStatus& status = window_->ovenStatusShown();
      if (shown.percent != nullptr) {
        EXPECT_EQ(status.kind, OvenStatus::Kind::progress);
        EXPECT_EQ(status.percent, shown.percent);
        EXPECT_TRUE(window_->ovenStatusText()->text().toStdString().starts_with(shown.percent))
            << window_->ovenStatusText()->text().toStdString();
      } else {
        EXPECT_NE(status.kind, OvenStatus::Kind::progress) << "a bar in a phase that counts nothing";
      }
      if (shown.detail != nullptr) EXPECT_EQ(window_->ovenDetail()->text().toStdString(), strings_->t(shown.detail));
      if (workspace_->destructiveConfirmation()) {
        ASSERT_TRUE(turnUntil([&] { return window_->confirmationSheet() != nullptr && window_->confirmationSheet()->isVisible(); }));
        window_->confirmationSheet()->findChild<QPushButton*>("erase")->click();
      }
    }
    EXPECT_EQ(workspace_->snapshot().resultWord(), "COMPLETE") << publishedState(*workspace_);
  }

  void start() {
    // The poll tells Tarrow of the selection before the start may go.
    ASSERT_TRUE(turnUntil([&] {
      if (window_->ready()) return true;
      if (idle(*workspace_)) workspace_->tick();
      return false;
    })) << publishedState(*workspace_);
    window_->startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(*workspace_) && workspace_->busy(); })) << publishedState(*workspace_);
  }

  std::unique_ptr<morve::testing::LoopDevice> loop_;
  std::unique_ptr<morve::testing::TemporaryFolder> folder_;
  std::unique_ptr<morve::testing::TemporarySystemRoot> root_;
  fs::path dcp_;
  std::string serial_;
  std::optional<AlphaStrings> strings_;
  std::optional<CanonicalWorkspace> workspace_;
  std::optional<PreparationWindow> window_;
};

TEST_F(PhaseTitles, EveryAppendPhaseTarrowTellsIsTheWindowsTitle) {
  ASSERT_NO_FATAL_FAILURE(formatExt3(loop_->path()));
  for (const char* language : {"en", "ja"}) {
    SCOPED_TRACE(language);
    open(language, MORVE_TEST_MARNOCK_APPEND_STAND_IN);
    ASSERT_TRUE(turnUntil([&] { return window_->appendButton()->isEnabled(); })) << "an ext3 stick";
    window_->appendButton()->click();
    ASSERT_TRUE(turnUntil([&] { return window_->appendAlert() != nullptr && window_->appendAlert()->isVisible(); }));
    window_->appendAlert()->findChild<QPushButton*>("appendAgree")->click();
    ASSERT_TRUE(turnUntil([&] { return publishedState(*workspace_)["operation"] == "APPEND"; }));
    start();
    walk(kAppendRoad);
  }
}

TEST_F(PhaseTitles, EveryMorvPhaseTarrowTellsIsTheWindowsTitle) {
  for (const char* language : {"en", "ja"}) {
    SCOPED_TRACE(language);
    open(language, MORVE_TEST_MACHINE_STAND_IN);
    // Its volume label tells the Marnock stand-in to step.
    window_->findChild<QLineEdit*>("volumeLabel")->setText("STEP");
    start();
    walk(kMorvRoad);
  }
}

}  // namespace
}  // namespace morve::app::window
