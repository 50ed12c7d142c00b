// Tarrow's APPEND job as the application drives it through its own runner
// link: "start" for one listed stick, the read inspection, the append
// confirmation with the free space it read, its answer, Marnock's append
// run to its presented result, and the stops. Sabrette and Marnock are
// stand-ins printing their lines (both need a virtual machine), over a
// loop device described as a USB stick in a system root's device tree.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>

#include "disk-listing/backing_disks.h"
#include "app/model/canonical_workspace.h"
#include "app/model/destructive_confirmation.h"
#include "app/model/foreground_handover.h"
#include "app/model/workspace_pipe.h"
#include "app-records/presented_result.h"
#include "app/system/distribution_stop_control.h"
#include "core/protocol/append_inspection_request.h"
#include "core/protocol/operation_target_serial.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "platform/bounded_run.h"
#include "platform/clock.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "preparation-runner/append_job.h"
#include "scripts/demo-program/dcp_generator.h"
#include "app/model/testing/published_state.h"

namespace morve::runner {
namespace {

using morve::app::testing::publishedState;

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t kStickBytes = 64ull << 20;
// The stand-in inspection's free space: 4096 blocks of 4 KiB.
constexpr std::uint64_t kInspectedFree = 16ull << 20;

class AppendStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes)";
    std::string whyNot;
    loop_ = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    root_ = std::make_unique<morve::testing::TemporarySystemRoot>();
    root_->makeFolders("/proc/sys/kernel/random", 0755);
    morve::testing::describeUsbSticks(root_->path(), {loop_->path()});
    const fs::path helpers = folder_.path() / "App/Contents/Helpers";
    morve::testing::copyProgram(MORVE_TEST_MARNOCK_APPEND_STAND_IN, helpers / "Marnock");
    morve::testing::copyProgram(MORVE_TEST_SABRETTE_STAND_IN,
                                helpers / "Hathel.app/Contents/Library/Helpers/Sabrette");
  }

  void TearDown() override {
    if (pipe_) pipe_->closeAndFinish();
    pipe_.reset();
  }

  Json call(Json sent) {
    sent["requestId"] = "7C1D5F0E-2B4A-4E7B-9C1D-0000000000" + std::to_string(10 + ++sequence_);
    sent["selectionGeneration"] = generation_;
    sent["selectionIdentity"] = "selection-1";
    try {
      return pipe_->call(sent);
    } catch (const app::RunnerRejection& rejection) {
      return {{"accepted", false},
              {"diagnostic", rejection.domain()},
              {"preOperationClosed", rejection.information().value("preOperationClosed", false)}};
    }
  }

  // The link with the DCP `name` (in `base`, else the test's folder)
  // selected; the media it offers.
  Json open(const std::string& name, fs::path base = {}) {
    if (base.empty()) base = folder_.path();
    if (!fs::exists(base / name)) demo::generateSmpteDcp(base / name, "Second", 4096, 2048);
    pipe_ = std::make_unique<app::WorkspacePipe>(
        folder_.path().string(),
        [this](const std::string& session) {
          session_ = session;
          std::vector<std::string> arguments{(folder_.path() / "App").string(), session};
          if (!runnerSetting_.empty()) arguments.push_back(runnerSetting_);
          return app::RunnerCommand{MORVE_TEST_TARROW, arguments};
        },
        app::WorkspacePipeTimeouts{.startup = 60, .rpc = 120});
    EXPECT_EQ(call({{"action", "folder"}, {"path", (base / name).string()}})["accepted"], true);
    return call({{"action", "media"}})["media"];
  }

  static Json spec(const std::string& serial) {
    return {{"operation", "APPEND"},
            {"execution", "Serial"},
            {"filesystem", "EXT3"},
            {"volumeLabelHex", ""},
            {"targets", {{{"serialSHA256", serial}}}},
            {"guiCooperativeActivation", false}};
  }

  Json start(const Json& jobSpec) {
    return call({{"action", "start"}, {"spec", jobSpec}, {"startIntent", "3E4F5A6B-7C8D-4E9F-8A0B-1C2D3E4F5A6B"}});
  }

  Json statusUntil(const std::function<bool(const Json&)>& done) {
    const double giveUp = uptimeSeconds() + 120;
    for (;;) {
      const Json reply = call({{"action", "status"}});
      if (done(reply) || uptimeSeconds() > giveUp) return reply;
      ::usleep(20000);
    }
  }

  // Marnock's append began: it plans before the user is asked, but writes
  // its job folder only once told the agreed request.
  static bool appendStarted(const fs::path& operation) {
    std::error_code absent;
    return fs::is_directory(operation / "append", absent) && !fs::is_empty(operation / "append", absent);
  }

  static bool confirming(const Json& reply) { return reply["live"].contains("confirmation") || reply.contains("result"); }
  static bool ended(const Json& reply) { return reply.contains("result"); }

  // Started on the DCP `name` up to its confirmation.
  app::CanonicalDestructiveConfirmation confirmationFor(const std::string& name) {
    const Json media = open(name);
    EXPECT_EQ(media.size(), 1u) << media;
    const Json started = start(spec(media[0]["serialSHA256"]));
    EXPECT_EQ(started["accepted"], true) << started;
    operation_ = fs::path(session_) / ("operation-" + started["operationScope"].value("workspaceOperationId", ""));
    const Json waiting = statusUntil(confirming);
    return app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  }

  std::unique_ptr<morve::testing::LoopDevice> loop_;
  std::unique_ptr<morve::testing::TemporarySystemRoot> root_;
  morve::testing::TemporaryFolder folder_{"morve-runner-append-"};
  std::unique_ptr<app::WorkspacePipe> pipe_;
  std::string session_;
  fs::path operation_;
  int generation_ = 3;
  int sequence_ = 0;
  // Tarrow's test setting, when one is given.
  std::string runnerSetting_;
};

TEST_F(AppendStart, InspectsTheListedStickConfirmsItsFreeSpaceAndAppendsToAPresentedResult) {
  const Json media = open("Second_FTR");
  ASSERT_EQ(media.size(), 1u) << media;
  const std::string serial = media[0]["serialSHA256"];
  const Json started = start(spec(serial));
  ASSERT_EQ(started["accepted"], true) << started;
  const Json& scope = started["operationScope"];
  EXPECT_EQ(scope["operation"], "APPEND");
  EXPECT_EQ(scope["targetSerials"], Json::array({serial}));
  EXPECT_EQ(scope["filesystem"], "EXT3");
  EXPECT_NO_THROW(app::CanonicalOperationProjection::fromJson(scope)) << scope;

  // The record the application's stop requests check, owner only.
  const fs::path operation = fs::path(session_) / ("operation-" + scope["workspaceOperationId"].get<std::string>());
  struct stat status {};
  ASSERT_EQ(::stat(operation.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const Json record = Json::parse(morve::testing::fileText(operation / "APPEND.json"));
  EXPECT_EQ(record["operation"], "APPEND");
  EXPECT_EQ(record["targetSerial"], serial);
  const AppendInspectionRequest request =
      AppendInspectionRequest::read(morve::testing::fileText(operation / "inspection/request.json"));
  EXPECT_EQ(request.wholeDisk, "sdb");
  EXPECT_EQ(request.serial, serial);
  EXPECT_EQ(request.capacity, kStickBytes);
  EXPECT_EQ(request.cancelPath, (operation / "append-cancel.req").string());
  // The inspection guest's drive carries the serial every carrier gives an
  // operation's target, which the broker's cancel request names.
  EXPECT_EQ(request.token, operationTargetSerial(record["appendOperation"].get<std::string>())) << record;
  // The inspection is given the DCP's names and sizes; its content is
  // digested once, by Marnock, for the writing.
  const Json manifest =
      Json::parse(morve::testing::fileText(operation / "inspection/control/REFERENCE_MANIFEST.json"));
  ASSERT_FALSE(manifest["included"]["entries"].empty()) << manifest;
  for (const Json& entry : manifest["included"]["entries"]) EXPECT_TRUE(entry["sha256"].is_null()) << entry;

  const Json waiting = statusUntil(confirming);
  ASSERT_TRUE(waiting["live"].contains("confirmation")) << waiting;
  EXPECT_EQ(waiting["live"]["phase"], "WAITING_DESTRUCTIVE_CONFIRMATION");
  const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  EXPECT_EQ(confirmation.operation, "APPEND");
  EXPECT_EQ(confirmation.availableBytes, kInspectedFree) << "the free space the inspection read";
  ASSERT_EQ(confirmation.targets.size(), 1u);
  EXPECT_EQ(confirmation.targets[0].identity, serial) << "the application matches the drive by its serial digest";
  EXPECT_EQ(confirmation.targets[0].bytes, kStickBytes);
  EXPECT_EQ(confirmation.targets[0].wholeDisk, "sdb");
  EXPECT_EQ(confirmation.targets[0].filesystem, "EXT3");
  EXPECT_EQ(confirmation.targets[0].label, media[0].value("volume", media[0]["model"].get<std::string>()))
      << "the drive by its volume's name where it has one";
  EXPECT_EQ(confirmation.sourceNames, std::vector<std::string>{"Second_FTR"});
  EXPECT_GT(fs::file_size(operation / "sabrette.log"), 65536u) << "Sabrette's error stream was read to its end";

  Json tampered = confirmation.decision(true);
  tampered["binding"]["availableBytes"] = kStickBytes;
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", tampered}})["diagnostic"], "CONTROL_BINDING");
  EXPECT_FALSE(appendStarted(operation)) << "nothing runs before the user agrees";
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["diagnostic"],
            "CONTROL_BINDING")
      << "one answer per confirmation";

  const Json done = statusUntil(ended);
  ASSERT_TRUE(done.contains("result")) << done;
  const Json& result = done["result"];
  EXPECT_EQ(result["result"], "COMPLETE") << result;
  EXPECT_EQ(result["resourceRecoveryComplete"], true);
  EXPECT_FALSE(done["live"].contains("confirmation"));
  EXPECT_EQ(done["live"]["phase"], "Complete") << "no phase of the run is told as still running";
  EXPECT_NO_THROW(app::RoroMorvPresentedResult::fromData(result["morvReport"].dump())) << result;
  const Json report = result["morvReport"];
  EXPECT_EQ(report["result"], "SUCCESS");
  EXPECT_EQ(report["batchId"], confirmation.batch);
  EXPECT_EQ(report["reports"][0]["operationId"], confirmation.targets[0].operation);
  EXPECT_EQ(report["reports"][0]["copiedBytes"], 8192);
  // Marnock's command line: the drive, the inspection's report and the
  // drive's own file system, in the stand-in device tree.
  const std::string log = morve::testing::fileText(operation / "marnock.log");
  EXPECT_NE(log.find("append --source " + (folder_.path() / "Second_FTR").string() + " --target sdb --inspection " +
                     (operation / "inspection/report").string() + " --filesystem ext3 --work " +
                     (operation / "append").string() + " --batch " + confirmation.batch + " --operation " +
                     confirmation.targets[0].operation + " --sysfs-root "),
            std::string::npos)
      << log;
}

// Every way the user stops an append before it writes ends it cancelled:
// the "cancel" request and the application's stop file during the
// inspection or Marnock's copy, and the CANCEL answer; Marnock is asked
// once with its interrupt and tells how far it came.
TEST_F(AppendStart, EveryStopBeforeTheCommitEndsTheAppendCancelled) {
  enum class Stop { request, stopFile, operationFile, answer };
  const struct {
    const char* why;
    const char* dcp;
    Stop stop;
    bool marnockRan;
  } cases[] = {{"cancel during the inspection", "SLOW_FTR", Stop::request, false},
               {"the stop file during the inspection", "SLOW_FTR", Stop::stopFile, false},
               {"the user's CANCEL answer", "Second_FTR", Stop::answer, false},
               {"cancel during the copy", "HOLD_FTR", Stop::request, true},
               {"the stop file during the copy", "HOLD_FTR", Stop::stopFile, true},
               {"the operation-wide stop file alone during the inspection", "SLOW_FTR", Stop::operationFile, false},
               {"the operation-wide stop file alone during the copy", "HOLD_FTR", Stop::operationFile, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (pipe_) pipe_->closeAndFinish();
    const Json media = open(c.dcp);
    const Json started = start(spec(media[0]["serialSHA256"]));
    ASSERT_EQ(started["accepted"], true) << started;
    const fs::path operation =
        fs::path(session_) / ("operation-" + started["operationScope"]["workspaceOperationId"].get<std::string>());
    if (c.marnockRan || c.stop == Stop::answer) {
      const Json waiting = statusUntil(confirming);
      const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
      const bool confirm = c.stop != Stop::answer;
      ASSERT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(confirm)}})["accepted"], true);
    }
    if (c.marnockRan) {
      // The phase shows before Marnock's first count does.
      const Json copying = statusUntil([](const Json& reply) {
        return (reply["live"]["phase"] == "Copying" && reply["live"].contains("completedBytes")) ||
               reply.contains("result");
      });
      EXPECT_EQ(copying["live"]["completedBytes"], 4096) << copying;
      EXPECT_EQ(copying["live"]["totalBytes"], 8192);
    }
    if (c.stop == Stop::request) EXPECT_EQ(call({{"action", "cancel"}})["accepted"], true);
    // The application's own stop publication, which checks the job's
    // record as it finds it.
    if (c.stop == Stop::stopFile) {
      const Json published = app::DistributionStopControl::publish(
          session_, started["operationScope"]["workspaceOperationId"].get<std::string>(), "APPEND", "Serial",
          {media[0]["serialSHA256"].get<std::string>()});
      EXPECT_EQ(published["clientsNotified"], 0) << published;
    }
    if (c.stop == Stop::operationFile) std::ofstream(operation / "cancel.req") << "CANCEL\n";
    const Json done = statusUntil(ended);
    ASSERT_TRUE(done.contains("result")) << done;
    EXPECT_EQ(done["result"]["result"], "CANCELLED") << done;
    EXPECT_EQ(done["result"]["resourceRecoveryComplete"], true);
    EXPECT_EQ(done["live"]["phase"], "PREP");
    EXPECT_FALSE(done["live"].contains("confirmation"));
    EXPECT_EQ(appendStarted(operation), c.marnockRan);
    if (c.marnockRan) {
      EXPECT_EQ(done["result"]["morvReport"]["result"], "CANCELLED");
      const std::string log = morve::testing::fileText(operation / "marnock.log");
      EXPECT_EQ(log.find("APPEND_CANCEL_REQUESTED"), log.rfind("APPEND_CANCEL_REQUESTED")) << log;
      EXPECT_NE(log.find("APPEND_CANCEL_REQUESTED"), std::string::npos) << log;
    }
    EXPECT_EQ(call({{"action", "start"}, {"spec", spec(media[0]["serialSHA256"])}})["diagnostic"],
              "RUNNER_OPERATION_ACTIVE")
        << "while its end is not seen";
    // The application moved on: the ended append with its drive back is let go.
    generation_ = 4;
    EXPECT_EQ(call({{"action", "prepare"}})["accepted"], true);
    EXPECT_EQ(call({{"action", "status"}})["diagnostic"], "RUNNER_OPERATION_NONE");
    generation_ = 3;
  }
}

// What the runner refuses before anything is written, and what ends an
// append failed: never told as success, and its resources told as they are.
TEST_F(AppendStart, RefusesAStartItCannotRunAndTellsAFailedInspectionOrRefusal) {
  const Json media = open("Second_FTR");
  const std::string serial = media[0]["serialSHA256"];
  Json two = spec(serial);
  two["targets"].push_back({{"serialSHA256", std::string(64, '9')}});
  Json ext4 = spec(serial);
  ext4["filesystem"] = "EXT4";
  const struct {
    const char* why;
    Json spec;
    const char* code;
  } refusals[] = {{"a drive the listing does not hold", spec(std::string(64, '9')), "TARGET_IDENTITY_UNVERIFIED"},
                  {"two drives", two, "RUNNER_REQUEST_INVALID"},
                  {"a file system no append keeps", ext4, "RUNNER_REQUEST_INVALID"}};
  for (const auto& c : refusals) {
    const Json reply = start(c.spec);
    EXPECT_EQ(reply["accepted"], false) << c.why;
    EXPECT_EQ(reply["diagnostic"], c.code) << c.why;
    EXPECT_EQ(reply["preOperationClosed"], true) << c.why;
  }
  EXPECT_FALSE(fs::exists(session_)) << "no operation folder was written";
  EXPECT_EQ(call({{"action", "exclude"},
                  {"sourceId", call({{"action", "refreshSources"}})["items"][0]["id"]}})["accepted"], true);
  EXPECT_EQ(start(spec(serial))["diagnostic"], "SOURCE_SELECTION_UNSUPPORTED");
  pipe_->closeAndFinish();

  const struct {
    const char* why;
    const char* dcp;
    const char* diagnostic;
    const char* phase;
    // The command line's sentence for a refusal of the inspection, and
    // whether it comes again for the same drive.
    const char* words = nullptr;
    bool recurs = false;
  } failures[] = {{"the inspection guest failed", "BROKEN_FTR",
                   "APPEND_INSPECTION_INVALID: the inspection guest failed", "APPEND_READ"},
                  {"the inspection found a DCP a cancelled copy left unfinished", "UNFINISHED_FTR",
                   "APPEND_EXISTING_DCP_UNFINISHED: FIRST_FTR/j2c_picture.mxf holds 1.0 MiB of the 3.0 MiB its "
                   "packing list gives",
                   "APPEND_READ",
                   "The drive holds a DCP that was not copied to the end (FIRST_FTR/j2c_picture.mxf holds 1.0 MiB of "
                   "the 3.0 MiB its packing list gives), as a cancelled or interrupted MORV leaves it: a cinema server "
                   "would fail to ingest the drive. Nothing was written. Write the drive again with a MORV before "
                   "appending to it.",
                   true},
                  // Marnock plans before the user is asked, so it refuses before too.
                  {"Marnock refused the DCP for the drive", "FULL_FTR", "APPEND_REFUSED APPEND_DOES_NOT_FIT",
                   "APPEND_READ"},
                  // Nothing is written before the user's agreement, whatever ends Marnock.
                  {"Marnock ended before its plan", "GONE_FTR", "MARNOCK_ENDED_BEFORE_PLAN (exit status 70)",
                   "APPEND_READ"},
                  {"Marnock told a plan out of form", "GARBLED_FTR", "MARNOCK_PLAN_UNREADABLE (exit status 1)",
                   "APPEND_READ"}};
  for (const auto& c : failures) {
    SCOPED_TRACE(c.why);
    const Json confirmation = [&] {
      const Json offered = open(c.dcp);
      EXPECT_EQ(start(spec(offered[0]["serialSHA256"]))["accepted"], true);
      return statusUntil(confirming);
    }();
    if (confirmation["live"].contains("confirmation")) {
      const auto decision = app::CanonicalDestructiveConfirmation::fromJson(confirmation["live"]["confirmation"]);
      EXPECT_EQ(call({{"action", "confirmation"}, {"reply", decision.decision(true)}})["accepted"], true);
    }
    const Json done = statusUntil(ended);
    EXPECT_EQ(done["result"]["result"], "FAILED") << done;
    EXPECT_EQ(done["result"].value("diagnostic", "").rfind(c.diagnostic, 0), 0u) << done;
    EXPECT_EQ(done["result"]["resourceRecoveryComplete"], true) << "nothing was held";
    EXPECT_EQ(done["result"]["recoveryPending"], false) << "nothing is left to recover";
    EXPECT_EQ(done["result"]["errorDiagnostics"]["phase"], c.phase) << done;
    if (c.words != nullptr) {
      EXPECT_EQ(done["result"]["errorDiagnostics"]["code"], "APPEND_EXISTING_DCP_UNFINISHED") << done;
      EXPECT_EQ(done["result"]["errorDiagnostics"]["refusalWords"], c.words) << done;
      EXPECT_EQ(done["result"]["errorDiagnostics"]["refusalRecurs"], c.recurs) << done;
    }
    EXPECT_EQ(done["live"]["phase"], "PREP") << "no phase of the run is told as still running";
    pipe_->closeAndFinish();
  }
}

// A helper Sabrette left behind may hold its error stream open: the
// inspection ends with Sabrette, not with the helper.
TEST_F(AppendStart, TheInspectionEndsWithSabretteEvenWhenAHelperHoldsItsErrorStream) {
  const auto confirmation = confirmationFor("LINGER_FTR");
  EXPECT_FALSE(fs::exists(operation_ / "helper-gone")) << "the confirmation came while the helper still ran";
  EXPECT_EQ(confirmation.availableBytes, kInspectedFree);
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  EXPECT_EQ(statusUntil(ended)["result"]["result"], "COMPLETE");
  const double giveUp = uptimeSeconds() + 120;
  while (!fs::exists(operation_ / "helper-gone") && uptimeSeconds() < giveUp) ::usleep(20000);
  EXPECT_TRUE(fs::exists(operation_ / "helper-gone"));
}

// Sabrette's run is bounded: one that overruns the time Tarrow gives it (a
// test's setting of none at all here) is sent SIGTERM and waited for, and
// the append ends failed with the timeout, before any confirmation. The
// stand-in never ends on its own, so only the bound can end it.
TEST_F(AppendStart, AnInspectionThatOverrunsItsDeadlineIsEndedAndToldAsATimeout) {
  runnerSetting_ = "--inspection-deadline-seconds=0";
  const Json media = open("HANG_FTR");
  ASSERT_EQ(media.size(), 1u) << media;
  const Json started = start(spec(media[0]["serialSHA256"]));
  ASSERT_EQ(started["accepted"], true) << started;
  operation_ = fs::path(session_) / ("operation-" + started["operationScope"].value("workspaceOperationId", ""));
  const Json done = statusUntil(confirming);
  ASSERT_TRUE(ended(done)) << "no confirmation for an inspection that never ended: " << done;
  EXPECT_EQ(done["result"]["result"], "FAILED") << done;
  EXPECT_EQ(done["result"]["diagnostic"], "APPEND_READ_FAILED timeout") << done;
  EXPECT_EQ(done["result"]["errorDiagnostics"]["phase"], "APPEND_READ") << done;
  EXPECT_EQ(done["result"]["resourceRecoveryComplete"], true) << done;
  EXPECT_EQ(done["live"]["phase"], "PREP") << done;
}

// The confirmation repeats Marnock's plan only when that plan is of the
// drive Tarrow inspected: a plan of another generation of it ends the
// append before the user is asked, and Marnock starts nothing.
TEST_F(AppendStart, AppendsOnlyWhenMarnocksPlanIsOfTheInspectedDrive) {
  const Json media = open("STALE_FTR");
  ASSERT_EQ(media.size(), 1u) << media;
  const Json started = start(spec(media[0]["serialSHA256"]));
  ASSERT_EQ(started["accepted"], true) << started;
  operation_ = fs::path(session_) / ("operation-" + started["operationScope"].value("workspaceOperationId", ""));
  const Json done = statusUntil(confirming);
  ASSERT_TRUE(ended(done)) << "no confirmation of a plan for another drive: " << done;
  EXPECT_EQ(done["result"]["result"], "FAILED") << done;
  EXPECT_EQ(done["result"]["diagnostic"], "TARGET_IDENTITY_UNVERIFIED") << done;
  EXPECT_EQ(done["result"]["resourceRecoveryComplete"], true) << done;
  EXPECT_FALSE(appendStarted(operation_)) << "Marnock never ran the append";
  const std::string log = morve::testing::fileText(operation_ / "marnock.log");
  EXPECT_NE(log.find("APPEND_NOT_STARTED operation="), std::string::npos) << log;
}

// A line of Marnock's past any record's length, even one that begins like
// its plan, is cut and passed over: the job reads on to the real plan and
// the append runs to its end.
TEST_F(AppendStart, PassesOverAnOverLongMarnockLineAndReadsOn) {
  const auto confirmation = confirmationFor("LONG_FTR");
  EXPECT_EQ(confirmation.operation, "APPEND");
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  const Json done = statusUntil(ended);
  EXPECT_EQ(done["result"]["result"], "COMPLETE") << done;
  EXPECT_GT(fs::file_size(operation_ / "marnock.log"), 3u << 20) << "Marnock's log keeps what it printed";
}

// A stick pulled after its inspection, and another put in under its name,
// is not the drive the user agreed to: Marnock never runs on it.
TEST_F(AppendStart, AppendsOnlyOntoTheDriveThatWasInspectedAndAgreedTo) {
  std::string whyNot;
  const auto other = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
  ASSERT_TRUE(other) << whyNot;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another stick under its name" : "the stick pulled");
    if (pipe_) pipe_->closeAndFinish();
    morve::testing::unplugUsbStick(root_->path(), "sdb");
    morve::testing::plugUsbStick(root_->path(), loop_->path(), 0);
    const auto confirmation = confirmationFor("Second_FTR");
    morve::testing::unplugUsbStick(root_->path(), "sdb");
    if (replaced) morve::testing::plugUsbStick(root_->path(), other->path(), 0);
    EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
    const Json done = statusUntil(ended);
    EXPECT_EQ(done["result"]["result"], "FAILED") << done;
    EXPECT_EQ(done["result"]["diagnostic"], "TARGET_IDENTITY_UNVERIFIED") << done;
    EXPECT_FALSE(appendStarted(operation_)) << "Marnock never ran the append";
  }
}

// A DCP read from the very stick it would be appended onto is refused
// before anything is written.
TEST_F(AppendStart, RefusesToAppendOntoTheStickTheDcpIsReadFrom) {
  const BoundedRunResult made =
      runBounded({"/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext3", loop_->path()}, std::chrono::seconds(120)});
  ASSERT_TRUE(made.status.succeeded()) << made.errors;
  const fs::path stick = folder_.path() / "stick";
  fs::create_directories(stick);
  ASSERT_EQ(::mount(loop_->path().c_str(), stick.c_str(), "ext3", MS_NOSUID | MS_NODEV, nullptr), 0);
  const struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{stick};
  const Json media = open("Second_FTR", stick);
  ASSERT_EQ(media.size(), 1u) << "the stick is offered: only the work storage's disk is left out";
  const Json reply = start(spec(media[0]["serialSHA256"]));
  EXPECT_EQ(reply["diagnostic"], "SOURCE_TARGET_SEPARATION") << reply;
  EXPECT_EQ(reply["preOperationClosed"], true);
  EXPECT_FALSE(fs::exists(session_)) << "no operation folder was written";
  pipe_->closeAndFinish();
  pipe_.reset();
}

// The runtime client's request for the foreground, as Marnock passes it
// on, reaches the application while the client waits for it; a cancelled
// append asks for nothing more.
TEST_F(AppendStart, PassesTheRuntimeClientsActivationRequestOnWhileTheClientWaitsForIt) {
  const auto confirmation = confirmationFor("ASKS_FTR");
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  const Json asked = statusUntil([](const Json& reply) { return reply["live"].contains("activation") || ended(reply); });
  ASSERT_TRUE(asked["live"].contains("activation")) << asked;
  const Json& request = asked["live"]["activation"];
  EXPECT_EQ(request["requester"]["schema"], "morve_cooperative_activation_v1");
  // The request repeats the confirmation the user agreed to, as the
  // application's own binding check requires, and names the live client.
  app::CanonicalActivationRequester requester;
  EXPECT_NO_THROW(requester = confirmation.appendActivationRequester(request)) << request;
  EXPECT_TRUE(app::matchesLiveProcess(requester)) << request;
  EXPECT_EQ(call({{"action", "cancel"}})["live"].contains("activation"), false);
  const Json done = statusUntil(ended);
  EXPECT_EQ(done["result"]["result"], "CANCELLED") << done;
  EXPECT_FALSE(done["live"].contains("activation"));
}

bool turnModelUntil(const std::function<bool()>& done) {
  static int argc = 1;
  static char name[] = "preparation_runner_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  const double giveUp = uptimeSeconds() + 120;
  while (!done()) {
    if (uptimeSeconds() > giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The application's model drives Tarrow's append itself, every reply
// passing its own gates: the confirmation's free space shown for the very
// drive it chose, and the presented APPEND result.
TEST_F(AppendStart, TheModelRunsAnAppendThroughTarrowToItsPresentedResult) {
  demo::generateSmpteDcp(folder_.path() / "Second_FTR", "Second", 4096, 2048);
  app::CanonicalWorkspace::Options options;
  options.storage = folder_.path().string();
  options.runner = [this](const std::string& session) {
    session_ = session;
    return app::RunnerCommand{MORVE_TEST_TARROW, {(folder_.path() / "App").string(), session}};
  };
  options.pipeTimeouts = app::WorkspacePipeTimeouts{.startup = 60, .rpc = 120};
  options.physicalRegistryIDs = [](const std::string& path) { return app::physicalRegistryIDs(path); };
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting(); };
  // The folder batch steps on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnModelUntil([] { return true; }));
  workspace.addFolderURLs({(folder_.path() / "Second_FTR").string()});
  ASSERT_TRUE(
      turnModelUntil([&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; }));
  workspace.refreshMedia();
  ASSERT_TRUE(turnModelUntil(idle));
  const Json media = RunnerMessages::toJson(workspace.media());
  ASSERT_EQ(media.size(), 1u) << publishedState(workspace);
  const std::string serial = media[0]["serialSHA256"];
  workspace.setOrderedTargets({serial});
  workspace.setExistingFilesystem("EXT3");
  workspace.setOperation(RunnerMessages::JobOperation::append);
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(turnModelUntil(idle));
  ASSERT_EQ(publishedState(workspace)["busy"], true) << publishedState(workspace);

  const auto pollUntil = [&](const std::function<bool(const Json&)>& done) {
    return turnModelUntil([&] {
      if (!idle()) return false;
      if (done(publishedState(workspace))) return true;
      workspace.poll();
      return false;
    });
  };
  ASSERT_TRUE(pollUntil([](const Json& state) {
    return !state["destructiveConfirmation"].is_null() || !state["lastResult"].is_null();
  })) << publishedState(workspace);
  ASSERT_TRUE(workspace.destructiveConfirmation()) << publishedState(workspace);
  ASSERT_TRUE(workspace.appendCapacityObservation()) << "the model takes the free space the runner read";
  EXPECT_EQ(workspace.appendCapacityObservation()->available, kInspectedFree);
  const app::AppendCapacityTarget stick{serial, kStickBytes, media[0]["mediaRegistryID"]};
  EXPECT_EQ(workspace.appendCapacityPresentation(stick, std::nullopt, false, 0).kind,
            app::CanonicalAppendCapacityPresentation::Kind::beforeStart);
  workspace.decideDestructiveConfirmation(true);
  ASSERT_TRUE(pollUntil([](const Json& state) { return !state["lastResult"].is_null(); }))
      << publishedState(workspace);
  const Json state = publishedState(workspace);
  EXPECT_EQ(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(state["busy"], false);
  ASSERT_TRUE(workspace.presentedReport()) << state;
  EXPECT_EQ(workspace.presentedReport()->operation(), "APPEND");
}

TEST(AppendInspection, ReadsTheFreeSpaceOnlyOfAPassedInspection) {
  const std::string listing = "TU9SVkVfRVhJU1RJTkdfTUVUQURBVEFfVjEK";  // "MORVE_EXISTING_METADATA_V1\n"
  const std::string head =
      "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n"
      "NATIVE_APPEND_EVENT OLD_MANIFEST_BEGIN\n" + listing + "\nNATIVE_APPEND_EVENT OLD_MANIFEST_END\n";
  const std::string capacity = "NATIVE_APPEND_EVENT CAPACITY FREE_BLOCKS=10 BLOCK_SIZE=4096 FREE_INODES=50\n";
  const std::string passed = "NATIVE_APPEND_EVENT INSPECTION_PASS\nNATIVE_APPEND_EVENT RESULT=PASS\n";
  const struct {
    const char* why;
    std::string transcript;
    std::optional<std::uint64_t> free;
  } cases[] = {{"a passed inspection", head + capacity + passed, 40960},
               {"no pass lines", head + capacity, std::nullopt},
               {"a failed guest", head + capacity + passed + "NATIVE_APPEND_EVENT RESULT=FAIL\n", std::nullopt},
               {"no read authorization", head.substr(head.find("NATIVE")) + capacity + passed, std::nullopt},
               {"no free-space line", head + passed, std::nullopt},
               {"an unknown block size",
                head + "NATIVE_APPEND_EVENT CAPACITY FREE_BLOCKS=10 BLOCK_SIZE=8192 FREE_INODES=50\n" + passed,
                std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(inspectedFreeBytes(c.transcript), c.free) << c.why;
}

}  // namespace
}  // namespace morve::runner
