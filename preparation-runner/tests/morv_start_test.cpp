// Tarrow's MORV job as the application drives it through its own runner
// link: "start" with the job spec and the target start snapshot,
// "status" until the destructive confirmation, its answer, the activation
// request, a target's cancel and the result; Marnock is a stand-in
// speaking the machine mode's records, over two loop devices described as
// USB sticks in a system root's device tree.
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

#include "app/model/canonical_workspace.h"
#include "app/model/destructive_confirmation.h"
#include "app/model/workspace_pipe.h"
#include "disk-listing/backing_disks.h"
#include "disk-listing/target_snapshot.h"
#include "app/model/foreground_handover.h"
#include "app/model/selection_rules.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "platform/bounded_run.h"
#include "preparation-runner/morv_report.h"
#include "preparation-runner/testing/step_gate.h"
#include "platform/clock.h"
#include "platform/uuid.h"
#include "core/native/device_roots.h"
#include "disk-listing/media_listing.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "scripts/demo-program/dcp_generator.h"
#include "app/model/testing/published_state.h"

namespace morve::runner {
namespace {

using morve::app::testing::publishedState;

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t kStickBytes = 64ull << 20;
constexpr const char* kIntent = "3E4F5A6B-7C8D-4E9F-8A0B-1C2D3E4F5A6B";

class MorvStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes, mounts)";
    std::string whyNot;
    for (auto& loop : loops_) {
      loop = morve::testing::LoopDevice::create(stickBytes_, 512, whyNot);
      if (!loop) MORVE_SKIP_PRIVILEGED() << whyNot;
    }
    root_ = std::make_unique<morve::testing::TemporarySystemRoot>();
    root_->makeFolders("/proc/sys/kernel/random", 0755);
    morve::testing::describeUsbSticks(root_->path(), {loops_[0]->path(), loops_[1]->path()});
    morve::testing::copyProgram(MORVE_TEST_MACHINE_STAND_IN, folder_.path() / "App/Contents/Helpers/Marnock");
    demo::generateSmpteDcp(folder_.path() / "Feature_FTR", "Feature", 4096, 2048);
  }

  void TearDown() override {
    if (pipe_) pipe_->closeAndFinish();
    pipe_.reset();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  // The application's model over the real Tarrow of the test's bundle, its
  // work storage in `storage` (the test's folder unless given).
  app::CanonicalWorkspace::Options modelOptions(const fs::path& storage = {}) {
    app::CanonicalWorkspace::Options options;
    options.storage = (storage.empty() ? folder_.path() : storage).string();
    options.runner = [this](const std::string& session) {
      session_ = session;
      return app::RunnerCommand{MORVE_TEST_TARROW, {(folder_.path() / "App").string(), session}};
    };
    options.pipeTimeouts = app::WorkspacePipeTimeouts{.startup = 60, .rpc = 120};
    options.physicalRegistryIDs = [](const std::string& path) { return app::physicalRegistryIDs(path); };
    return options;
  }

  // The reply, or for a refusal what the link tells of it.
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

  // The link, a selected DCP folder and the media it offers; `storage` is
  // the work storage.
  Json open(const std::string& storage) {
    connect(storage);
    EXPECT_EQ(call({{"action", "folder"}, {"path", (folder_.path() / "Feature_FTR").string()}})["accepted"], true);
    return call({{"action", "media"}})["media"];
  }

  // The link alone.
  void connect(const std::string& storage) {
    pipe_ = std::make_unique<app::WorkspacePipe>(
        storage,
        [this](const std::string& session) {
          session_ = session;
          return app::RunnerCommand{MORVE_TEST_TARROW, {(folder_.path() / "App").string(), session}};
        },
        app::WorkspacePipeTimeouts{.startup = 60, .rpc = 120});
  }

  // The job spec "start" carries, its snapshot naming each disk of
  // `names` by the listing's identity.
  static Json spec(const Json& media, const std::vector<std::string>& names, const std::string& label = "HOLD") {
    Json targets = Json::array();
    Json snapshot = Json::array();
    for (std::size_t n = 0; n < names.size(); ++n) {
      for (const Json& entry : media) {
        if (entry["wholeDisk"] != names[n]) continue;
        targets.push_back({{"serialSHA256", entry["serialSHA256"]}});
        snapshot.push_back({{"identity",
                             {{"wholeBSD", names[n]},
                              {"serialSHA256", entry["serialSHA256"]},
                              {"mediaRegistryID", entry["mediaRegistryID"]}}},
                            {"label", "USB"},
                            {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c5" + std::to_string(n)}});
      }
    }
    std::string hex;
    for (const unsigned char c : label) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return {{"operation", "MORV"},
            {"execution", names.size() > 1 ? "Parallel" : "Serial"},
            {"filesystem", "EXT3"},
            {"volumeLabelHex", hex},
            {"targets", targets},
            {"guiCooperativeActivation", true},
            {"targetSnapshot", {{"schema", "morve_target_start_snapshot_v1"}, {"targets", snapshot}}}};
  }

  Json start(const Json& jobSpec) {
    return call({{"action", "start"}, {"spec", jobSpec}, {"startIntent", kIntent}});
  }

  // "status" until `done` holds for its reply: as long as the job needs.
  Json statusUntil(const std::function<bool(const Json&)>& done) {
    const double giveUp = uptimeSeconds() + 120;
    for (;;) {
      const Json reply = call({{"action", "status"}});
      if (done(reply) || uptimeSeconds() > giveUp) return reply;
      ::usleep(20000);
    }
  }

  std::uint64_t stickBytes_ = kStickBytes;
  std::unique_ptr<morve::testing::LoopDevice> loops_[2];
  std::unique_ptr<morve::testing::TemporarySystemRoot> root_;
  morve::testing::TemporaryFolder folder_{"morve-runner-start-"};
  std::unique_ptr<app::WorkspacePipe> pipe_;
  std::string session_;
  fs::path mounted_;
  int sequence_ = 0;
  int generation_ = 3;
};

TEST_F(MorvStart, RunsTheBatchThroughTheConfirmationToOneTargetCancelledAndOneComplete) {
  const Json media = open(folder_.path().string());
  ASSERT_EQ(media.size(), 2u) << media;
  const Json started = start(spec(media, {"sdb", "sdc"}));
  ASSERT_EQ(started["accepted"], true) << started;
  const Json& scope = started["operationScope"];
  EXPECT_EQ(scope["startIntent"], kIntent);
  EXPECT_EQ(scope["selectionGeneration"], 3);
  EXPECT_EQ(scope["selectionIdentity"], "selection-1");
  EXPECT_EQ(scope["targetSerials"], Json::array({media[0]["serialSHA256"], media[1]["serialSHA256"]}));
  EXPECT_EQ(scope["execution"], "Parallel");
  EXPECT_EQ(scope["filesystem"], "EXT3");
  EXPECT_NO_THROW(app::CanonicalOperationProjection::fromJson(scope)) << scope;

  // Where the application's stop requests find the job, owner only.
  const fs::path operation = fs::path(session_) / ("operation-" + scope["workspaceOperationId"].get<std::string>());
  struct stat status {};
  ASSERT_EQ(::stat(operation.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const Json intake = Json::parse(morve::testing::fileText(operation / "INTAKE.json"));
  EXPECT_EQ(intake["targetSnapshot"]["targets"][1]["operationUUID"], "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51");

  const Json waiting = statusUntil([](const Json& reply) { return reply["live"].contains("confirmation"); });
  ASSERT_TRUE(waiting["live"].contains("confirmation")) << waiting;
  EXPECT_EQ(waiting["live"]["phase"], "WAITING_DESTRUCTIVE_CONFIRMATION");
  EXPECT_EQ(waiting["operationScope"], scope);
  const app::CanonicalDestructiveConfirmation confirmation =
      app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  ASSERT_EQ(confirmation.targets.size(), 2u);
  EXPECT_EQ(confirmation.targets[1].operation, "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51")
      << "each job runs under the operation the snapshot gave it";
  EXPECT_EQ(confirmation.targets[0].wholeDisk, "sdb");
  ASSERT_TRUE(confirmation.activationRequester.has_value());

  Json tampered = confirmation.decision(true);
  tampered["requestDigest"] = std::string(64, '0');
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", tampered}})["diagnostic"], "CONTROL_BINDING");
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);

  const Json activated = statusUntil([](const Json& reply) { return reply["live"].contains("activation"); });
  const Json& request = activated["live"]["activation"];
  EXPECT_EQ(request["requestId"], confirmation.id);
  EXPECT_EQ(request["requestDigest"], confirmation.requestDigest);
  EXPECT_EQ(request["batchDigest"], confirmation.digest);
  EXPECT_EQ(app::activationRequesterOf(request["requester"]), *confirmation.activationRequester);

  const Json copying = statusUntil([](const Json& reply) {
    const Json& rows = reply["live"]["targets"];
    return rows.size() == 2 && rows[0]["phase"] == "Copying" && rows[1]["phase"] == "Copying";
  });
  const Json& row = copying["live"]["targets"][0];
  ASSERT_EQ(row["phase"], "Copying") << copying;
  EXPECT_EQ(row["canCancel"], true);
  Json key = Json::object();
  for (const char* field : {"providerEpoch", "batchId", "batchDigest", "jobId", "attemptId", "operationId",
                            "targetStableDigest", "targetGeneration", "sourceGeneration", "filesystemIntent"}) {
    key[field] = row[field];
  }
  EXPECT_EQ(call({{"action", "cancelTarget"}, {"key", key}})["accepted"], true);

  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  ASSERT_TRUE(ended.contains("result")) << ended;
  EXPECT_EQ(ended["result"]["result"], "CANCELLED");
  EXPECT_EQ(ended["result"]["resourceRecoveryComplete"], true);
  EXPECT_EQ(ended["active"], operation.string());
  const Json& rows = ended["live"]["targets"];
  EXPECT_EQ(rows[0]["state"], "CANCELLED");
  EXPECT_FALSE(rows[0].contains("cancelledBeforeStart")) << "it was cancelled while copying";
  EXPECT_EQ(rows[1]["state"], "COMPLETE");
  EXPECT_TRUE(fs::exists(rows[1]["reportPath"].get<std::string>()));
  EXPECT_EQ(Json::parse(morve::testing::fileText(operation / "job1/S4_CONFIG.json"))["operation_uuid"],
            "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51");
}

// While a target's drive goes back to this computer, the job's live state
// says so in Marnock's words and tells the wait apart, until that target's
// next event.
TEST_F(MorvStart, TellsTheDrivesReturnWhileItIsWaitedOn) {
  namespace testing = morve::runner::testing;
  const Json media = open(folder_.path().string());
  ASSERT_EQ(start(spec(media, {"sdb"}, "STEP"))["accepted"], true);
  const Json waiting = statusUntil([](const Json& reply) { return reply["live"].contains("confirmation"); });
  const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  ASSERT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  const fs::path marnock = folder_.path() / "App/Contents/Helpers/Marnock";
  for (const char* step : {"PREPARING", "FORMATTING", "COPYING", "VERIFYING", "HOST_RETURNING"}) {
    std::ofstream(testing::stepGate(marnock, step)) << "go";
  }
  const Json returning = statusUntil([](const Json& reply) { return reply["live"].contains("wait"); });
  ASSERT_TRUE(returning["live"].contains("wait")) << returning;
  EXPECT_EQ(returning["live"]["phase"], "Host Returning");
  EXPECT_EQ(returning["live"]["waiting"],
            "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)");
  EXPECT_EQ(returning["live"]["wait"], (Json{{"kind", "HOST_RETURN"}, {"waitedSeconds", 20}, {"limitSeconds", 180}}));
  std::ofstream(testing::stepGate(marnock, "END")) << "go";
  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  ASSERT_TRUE(ended.contains("result")) << ended;
  EXPECT_FALSE(ended["live"].contains("waiting")) << ended;
  EXPECT_FALSE(ended["live"].contains("wait")) << ended;
}

TEST_F(MorvStart, ACancelBeforeTheConfirmationWritesNothing) {
  const Json media = open(folder_.path().string());
  ASSERT_EQ(start(spec(media, {"sdb", "sdc"}, "FEATURE"))["accepted"], true);
  statusUntil([](const Json& reply) { return reply["live"].contains("confirmation"); });
  EXPECT_EQ(call({{"action", "cancel"}})["accepted"], true);
  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  EXPECT_EQ(ended["result"]["result"], "CANCELLED") << ended;
  EXPECT_FALSE(ended["live"].contains("confirmation"));
  for (const Json& row : ended["live"]["targets"]) EXPECT_EQ(row["state"], "SKIPPED");
  EXPECT_EQ(call({{"action", "start"}})["diagnostic"], "RUNNER_OPERATION_ACTIVE") << "one job per session";
}

// A Marnock that ends without its batch's report may have left runtime
// clients holding targets: the failure never says the resources came back.
TEST_F(MorvStart, AMarnockThatEndsWithoutItsReportLeavesTheRecoveryOpen) {
  const Json media = open(folder_.path().string());
  ASSERT_EQ(start(spec(media, {"sdb"}, "VANISH"))["accepted"], true);
  const Json waiting = statusUntil([](const Json& reply) { return reply["live"].contains("confirmation"); });
  const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  EXPECT_EQ(ended["result"]["result"], "FAILED") << ended;
  EXPECT_EQ(ended["result"]["resourceRecoveryComplete"], false);
  EXPECT_EQ(ended["result"]["recoveryPending"], true);
  // Its end is seen, but what it may still hold keeps it.
  generation_ = 4;
  EXPECT_EQ(call({{"action", "prepare"}})["accepted"], true);
  EXPECT_EQ(start(spec(media, {"sdb"}))["diagnostic"], "RUNNER_OPERATION_ACTIVE");
  EXPECT_EQ(call({{"action", "status"}})["result"]["recoveryPending"], true);
}

// A job whose end the application has seen (it asks under a new selection
// generation) is let go once every resource is back: the next start runs
// as a new operation.
TEST_F(MorvStart, AJobWhoseEndWasSeenIsLetGoAndTheNextStartRuns) {
  const Json media = open(folder_.path().string());
  const auto runToTheEnd = [&](const Json& started) {
    EXPECT_EQ(started["accepted"], true) << started;
    const Json waiting = statusUntil([](const Json& reply) { return reply["live"].contains("confirmation"); });
    const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
    EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
    return statusUntil([](const Json& reply) { return reply.contains("result"); });
  };
  const Json first = start(spec(media, {"sdb", "sdc"}, "FEATURE"));
  EXPECT_EQ(runToTheEnd(first)["result"]["result"], "COMPLETE");
  EXPECT_EQ(start(spec(media, {"sdb", "sdc"}))["diagnostic"], "RUNNER_OPERATION_ACTIVE")
      << "under the same generation its end is not seen yet";

  generation_ = 4;
  const Json told = call({{"action", "prepare"}});
  EXPECT_EQ(told["accepted"], true) << told;
  EXPECT_EQ(told["items"].size(), 1u) << "the sources are kept";
  EXPECT_EQ(call({{"action", "status"}})["diagnostic"], "RUNNER_OPERATION_NONE");
  const Json second = start(spec(media, {"sdb", "sdc"}, "FEATURE"));
  EXPECT_EQ(runToTheEnd(second)["result"]["result"], "COMPLETE");
  EXPECT_NE(second["operationScope"]["workspaceOperationId"], first["operationScope"]["workspaceOperationId"]);
  EXPECT_EQ(second["operationScope"]["selectionGeneration"], 4);
}

TEST_F(MorvStart, AStartThatCannotRunIsRefusedBeforeAnythingIsWritten) {
  const BoundedRunResult made = runBounded({"/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext3", loops_[1]->path()},
                                            std::chrono::seconds(120)});
  ASSERT_TRUE(made.status.succeeded()) << made.errors;
  mounted_ = folder_.path() / "work";
  fs::create_directories(mounted_);
  ASSERT_EQ(::mount(loops_[1]->path().c_str(), mounted_.c_str(), "ext3", MS_NOSUID | MS_NODEV, nullptr), 0);
  // The listing leaves the work storage's stick out: the test names it
  // from what it described.
  Json media = open(mounted_.string());
  ASSERT_EQ(media.size(), 1u) << media;
  const Json offered = spec(media, {"sdb"});
  Json onWorkDisk = offered;
  onWorkDisk["targetSnapshot"]["targets"][0]["identity"]["wholeBSD"] = "sdc";
  Json unnamed = offered;
  unnamed["targets"][0]["serialSHA256"] = std::string(64, '9');
  Json label = offered;
  label["volumeLabelHex"] = "4";
  Json textSnapshot = offered;
  textSnapshot["targetSnapshot"] = "snapshot";
  Json listlessSnapshot = offered;
  listlessSnapshot["targetSnapshot"]["targets"] = Json::object();
  Json noSnapshot = offered;
  noSnapshot.erase("targetSnapshot");
  const struct {
    const char* why;
    Json spec;
    const char* code;
  } cases[] = {{"a target on the work storage's disk", onWorkDisk, "SOURCE_TARGET_SEPARATION"},
               {"a target the snapshot does not name", unnamed, "TARGET_SNAPSHOT_BINDING"},
               {"a label that is no hexadecimal text", label, "RUNNER_REQUEST_INVALID"},
               {"a snapshot that is no object", textSnapshot, "TARGET_SNAPSHOT_BINDING"},
               {"a snapshot whose targets are no list", listlessSnapshot, "TARGET_SNAPSHOT_BINDING"},
               {"a start without its snapshot", noSnapshot, "RUNNER_REQUEST_INVALID"}};
  for (const auto& c : cases) {
    const Json reply = start(c.spec);
    EXPECT_EQ(reply["accepted"], false) << c.why;
    EXPECT_EQ(reply["diagnostic"], c.code) << c.why;
    EXPECT_EQ(reply["preOperationClosed"], true) << c.why;
  }
  EXPECT_FALSE(fs::exists(session_)) << "no operation folder was written";
  // Without a selected source nothing starts either.
  EXPECT_EQ(call({{"action", "exclude"},
                  {"sourceId", call({{"action", "refreshSources"}})["items"][0]["id"]}})["accepted"], true);
  EXPECT_EQ(start(offered)["diagnostic"], "SOURCE_SELECTION_UNSUPPORTED");
}

// Beside a held source disk no batch starts: not onto that disk, and not
// from the folder either while the disk is the selection's source.
TEST_F(MorvStart, AStartBesideAHeldSourceDiskIsRefused) {
  const Json media = open(folder_.path().string());
  ASSERT_EQ(media.size(), 2u) << media;
  const Json held = call({{"action", "ext"}, {"observation", media[0]}, {"targetSerials", Json::array()}});
  ASSERT_EQ(held["sourcePhysicalSerials"], Json::array({media[0]["serialSHA256"]})) << held;
  const struct {
    const char* why;
    const char* target;
    const char* code;
  } cases[] = {{"onto the source disk", "sdb", "SOURCE_TARGET_SEPARATION"},
               {"from the folder beside the disk", "sdc", "SOURCE_SELECTION_UNSUPPORTED"}};
  for (const auto& c : cases) {
    const Json reply = start(spec(media, {c.target}));
    EXPECT_EQ(reply["accepted"], false) << c.why;
    EXPECT_EQ(reply["diagnostic"], c.code) << c.why;
  }
  EXPECT_FALSE(fs::exists(session_)) << "no operation folder was written";
}

// A held stick is a job's source only once the source reader's inspection
// has read its packages: a refused inspection keeps it held, refused with
// the reason; a passed one makes it ready with its DCP folders, and a start
// from it hands Marnock the stick in place of a folder, Serial only.
TEST_F(MorvStart, AHeldStickIsStartedFromOnlyAfterItsInspectionPassed) {
  connect(folder_.path().string());
  const Json media = call({{"action", "media"}})["media"];
  ASSERT_EQ(media.size(), 2u) << media;
  const Json ext = {{"action", "ext"}, {"observation", media[0]}, {"targetSerials", Json::array()}};
  const fs::path refusal = folder_.path() / "App/Contents/Helpers/inspection-refusal";
  std::ofstream(refusal) << "DCP_ASSETMAP_MISSING: no DCP folder on the source\n";
  const Json refused = call(ext);
  ASSERT_EQ(refused["items"].size(), 1u) << refused;
  EXPECT_EQ(refused["items"][0]["sourceClassification"]["state"], "REFUSED");
  EXPECT_EQ(refused["items"][0]["sourceClassification"]["details"],
            Json::array({{{"reason", "DCP_ASSETMAP_MISSING"}, {"path", "no DCP folder on the source"}}}));
  EXPECT_EQ(start(spec(media, {"sdc"}))["diagnostic"], "SOURCE_SELECTION_UNSUPPORTED");
  EXPECT_EQ(call({{"action", "exclude"}, {"sourceId", refused["items"][0]["id"]}})["accepted"], true);

  fs::remove(refusal);
  const Json held = call(ext);
  ASSERT_EQ(held["items"].size(), 1u) << held;
  const Json& item = held["items"][0];
  EXPECT_EQ(item["sourceClassification"]["state"], "READY") << item;
  EXPECT_EQ(item["sourceNames"], Json::array({"Feature_FTR"}));
  EXPECT_EQ(item["bytes"], 8192);
  EXPECT_EQ(held["sourcePhysicalSerials"], Json::array({media[0]["serialSHA256"]}));
  Json parallel = spec(media, {"sdc"});
  parallel["execution"] = "Parallel";
  EXPECT_EQ(start(parallel)["diagnostic"], "SOURCE_SELECTION_UNSUPPORTED") << "only Serial reads a stick";
  EXPECT_FALSE(fs::exists(session_)) << "no operation folder was written";

  const Json started = start(spec(media, {"sdc"}, "FEATURE"));
  ASSERT_EQ(started["accepted"], true) << started;
  const fs::path operation =
      fs::path(session_) / ("operation-" + started["operationScope"]["workspaceOperationId"].get<std::string>());
  const Json job = Json::parse(morve::testing::fileText(operation / "MACHINE_JOB.json"));
  EXPECT_EQ(job["sourceStick"], "sdb") << job;
  EXPECT_EQ(job["source"], "");
  EXPECT_EQ(job["targets"][0]["name"], "sdc");
  const Json waiting = statusUntil([](const Json& reply) { return reply["live"].contains("confirmation"); });
  const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  EXPECT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  EXPECT_EQ(ended["result"]["result"], "COMPLETE") << ended;
}

// A ready stick pulled out before the start is no source any more: the
// start looks for it afresh and refuses without writing anything.
TEST_F(MorvStart, AReadyStickPulledOutBeforeTheStartIsNoSource) {
  connect(folder_.path().string());
  const Json media = call({{"action", "media"}})["media"];
  ASSERT_EQ(media.size(), 2u) << media;
  const Json held = call({{"action", "ext"}, {"observation", media[0]}, {"targetSerials", Json::array()}});
  ASSERT_EQ(held["items"][0]["sourceClassification"]["state"], "READY") << held;
  morve::testing::unplugUsbStick(root_->path(), "sdb");
  const Json reply = start(spec(media, {"sdc"}));
  EXPECT_EQ(reply["diagnostic"], "SOURCE_SELECTION_UNSUPPORTED") << reply;
  EXPECT_EQ(reply["preOperationClosed"], true);
  EXPECT_FALSE(fs::exists(session_)) << "no operation folder was written";
  EXPECT_EQ(call({{"action", "refreshSources"}})["items"], Json::array());
}

// Turns the model's event loop until `done` holds: as long as it needs,
// the cap only turns a hang into a failure.
bool turnUntil(const std::function<bool()>& done) {
  static int argc = 1;
  static char name[] = "preparation_runner_tests";
  static char* argv[] = {name, nullptr};
  // The append tests may have made the one application object already.
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  const double giveUp = uptimeSeconds() + 120;
  while (!done()) {
    if (uptimeSeconds() > giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Polls the model, whenever it is idle, until `done` holds of its published
// state.
bool pollModelUntil(app::CanonicalWorkspace& workspace, const std::function<bool(const Json&)>& done) {
  return turnUntil([&] {
    if (workspace.requesting()) return false;
    if (done(publishedState(workspace))) return true;
    workspace.poll();
    return false;
  });
}

// Answers the erase confirmation yes once the model asks it and polls on to
// the job's result; the published state then.
Json confirmedResult(app::CanonicalWorkspace& workspace) {
  EXPECT_TRUE(pollModelUntil(workspace, [](const Json& state) { return !state["destructiveConfirmation"].is_null(); }))
      << publishedState(workspace);
  workspace.decideDestructiveConfirmation(true);
  EXPECT_TRUE(pollModelUntil(workspace, [](const Json& state) { return !state["lastResult"].is_null(); }))
      << publishedState(workspace);
  return publishedState(workspace);
}

// A selection change reaches Tarrow once: the model's poll sends
// "prepare", Tarrow answers with its sources under the new generation, and
// the next poll has nothing to say until the idle source refresh is due,
// which Tarrow then answers too.
TEST(MorvStartOfTheModel, ThePollTellsTarrowOfASelectionChangeOnceAndThenRefreshesTheSources) {
  morve::testing::TemporaryFolder folder("morve-runner-prepare-");
  demo::generateSmpteDcp(folder.path() / "Feature_FTR", "Feature", 4096, 2048);
  double wall = 1'000'000;
  app::CanonicalWorkspace::Options options;
  options.storage = folder.path().string();
  options.runner = [&folder](const std::string& session) {
    return app::RunnerCommand{MORVE_TEST_TARROW, {folder.path().string(), session}};
  };
  options.pipeTimeouts = app::WorkspacePipeTimeouts{.startup = 60, .rpc = 120};
  options.wallClock = [&wall] { return wall; };
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting() && !workspace.idleSourceRefreshInProgress(); };
  // The folder batch steps on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnUntil([] { return true; }));
  workspace.addFolderURLs({(folder.path() / "Feature_FTR").string()});
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; }));
  const Json items = publishedState(workspace)["items"];
  ASSERT_EQ(items.size(), 1u) << publishedState(workspace);
  ASSERT_TRUE(workspace.selectionSyncPending()) << "adding a folder changed the selection";

  workspace.poll();
  ASSERT_TRUE(workspace.requesting()) << "the poll sends the change";
  ASSERT_TRUE(turnUntil(idle));
  EXPECT_FALSE(workspace.selectionSyncPending()) << publishedState(workspace);
  EXPECT_EQ(publishedState(workspace)["diagnostic"], nullptr) << publishedState(workspace);
  EXPECT_TRUE(workspace.sourceClassificationProblems().empty());
  EXPECT_EQ(publishedState(workspace)["items"], items) << "the sources are kept";
  EXPECT_TRUE(workspace.sourceClassificationReady());

  workspace.poll();
  EXPECT_TRUE(idle()) << "nothing is sent again";

  wall += 61;
  workspace.poll();
  ASSERT_TRUE(workspace.idleSourceRefreshInProgress()) << "the idle source refresh is due";
  ASSERT_TRUE(turnUntil(idle));
  EXPECT_TRUE(workspace.sourceClassificationProblems().empty()) << publishedState(workspace);
  EXPECT_EQ(publishedState(workspace)["items"], items);
  EXPECT_TRUE(workspace.sourceClassificationReady());
}

// The application's model drives Tarrow itself: the folder, the media, the
// start with the snapshot, the confirmation and the polls to completion,
// every reply passing the model's own gates.
TEST_F(MorvStart, TheModelRunsAParallelMorvThroughTarrowToCompletion) {
  app::CanonicalWorkspace::Options options = modelOptions();
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting(); };
  // The folder batch steps on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnUntil([] { return true; }));
  workspace.addFolderURLs({(folder_.path() / "Feature_FTR").string()});
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; }));
  EXPECT_TRUE(workspace.sourceClassificationReady()) << publishedState(workspace);
  workspace.refreshMedia();
  ASSERT_TRUE(turnUntil(idle));
  const Json media = RunnerMessages::toJson(workspace.media());
  ASSERT_EQ(media.size(), 2u) << publishedState(workspace);

  const Json jobSpec = spec(media, {"sdb", "sdc"}, "FEATURE");
  workspace.setFilesystem("EXT3");
  workspace.setExecution(RunnerMessages::JobExecution::parallel);
  workspace.setVolumeLabel("FEATURE");
  workspace.setOrderedTargets({media[0]["serialSHA256"], media[1]["serialSHA256"]});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart(RunnerMessages::TargetSnapshot::readLenient(jobSpec["targetSnapshot"]));
  ASSERT_TRUE(turnUntil(idle));
  ASSERT_EQ(publishedState(workspace)["busy"], true) << publishedState(workspace);

  const Json state = confirmedResult(workspace);
  EXPECT_EQ(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(state["recoveryBlocked"], false);
  ASSERT_EQ(state["targetProgress"].size(), 2u) << state;
  for (const auto& [serial, row] : state["targetProgress"].items()) EXPECT_EQ(row["state"], "COMPLETE") << serial;
  EXPECT_EQ(state["batchSummary"]["complete"], 2) << state;
  EXPECT_EQ(workspace.successfulTargetCount(), 2);
}

// The model's source medium road over Tarrow: a stick of the runner's own
// list goes out as the job's source ("ext") with the ordered targets, comes
// back as the one source disk, which can then be no target, and is let go
// again; while a target snapshot is taken the selection holds and nothing
// is sent.
TEST_F(MorvStart, TheModelLoadsAListedStickAsItsSourceDiskAndLetsItGo) {
  app::CanonicalWorkspace::Options options = modelOptions();
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting(); };
  workspace.refreshMedia();
  ASSERT_TRUE(turnUntil(idle));
  const Json media = RunnerMessages::toJson(workspace.media());
  ASSERT_EQ(media.size(), 2u) << publishedState(workspace);
  const std::string source = media[0]["identity"]["serialSHA256"];
  const std::string target = media[1]["identity"]["serialSHA256"];
  workspace.setOrderedTargets({target});

  workspace.setTargetSnapshotInProgress(true);
  workspace.loadSource(workspace.media()[0]);
  EXPECT_FALSE(workspace.requesting()) << "nothing is sent while the snapshot is taken";
  workspace.setTargetSnapshotInProgress(false);

  workspace.loadSource(workspace.media()[0]);
  ASSERT_TRUE(turnUntil(idle));
  EXPECT_EQ(workspace.sourceSerials(), std::set<std::string>{source}) << publishedState(workspace);
  const Json items = publishedState(workspace)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["provider"], "ExtMediaSource");
  EXPECT_EQ(publishedState(workspace)["diagnostic"], nullptr) << "the reply passed the model's gates";
  EXPECT_FALSE(app::CanonicalSelectionRules::canAdd({target}, source, workspace.sourceSerials(), false))
      << "the source disk is no target";
  EXPECT_EQ(items[0]["sourceNames"], Json::array({"Feature_FTR"})) << "the inspection read its packages";
  EXPECT_TRUE(workspace.sourceClassificationReady()) << publishedState(workspace);

  workspace.exclude(items[0]["id"]);
  ASSERT_TRUE(turnUntil(idle));
  EXPECT_TRUE(workspace.sourceSerials().empty()) << publishedState(workspace);
  EXPECT_EQ(publishedState(workspace)["items"], Json::array());
}

// The model starts a Serial MORV from the stick Tarrow holds once its
// inspection passed: the same start road as from a folder, every reply
// through the model's gates, to completion.
TEST_F(MorvStart, TheModelStartsASerialMorvFromTheHeldStick) {
  app::CanonicalWorkspace::Options options = modelOptions();
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting(); };
  workspace.refreshMedia();
  ASSERT_TRUE(turnUntil(idle));
  const Json media = RunnerMessages::toJson(workspace.media());
  ASSERT_EQ(media.size(), 2u) << publishedState(workspace);
  workspace.loadSource(workspace.media()[0]);
  ASSERT_TRUE(turnUntil(idle));
  ASSERT_TRUE(workspace.sourceClassificationReady()) << publishedState(workspace);

  const Json jobSpec = spec(media, {"sdc"}, "FEATURE");
  workspace.setFilesystem("EXT3");
  workspace.setVolumeLabel("FEATURE");
  workspace.setOrderedTargets({media[1]["serialSHA256"]});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart(RunnerMessages::TargetSnapshot::readLenient(jobSpec["targetSnapshot"]));
  ASSERT_TRUE(turnUntil(idle));
  ASSERT_EQ(publishedState(workspace)["busy"], true) << publishedState(workspace);
  const Json state = confirmedResult(workspace);
  EXPECT_EQ(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["recoveryBlocked"], false);
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
}

// Chosen folders reach Tarrow one after another, each after the answer to
// the one before, so none is dropped as a second request in flight; a
// folder already selected sends nothing; a choice the folder access cannot
// open says so and sends nothing.
TEST_F(MorvStart, TheModelSendsChosenFoldersOneAfterAnother) {
  const fs::path trailer = folder_.path() / "Trailer_TLR";
  demo::generateSmpteDcp(trailer, "Trailer", 4096, 2048);
  app::CanonicalWorkspace::Options options = modelOptions();
  app::CanonicalWorkspace workspace(options);
  const auto settled = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };
  const fs::path feature = folder_.path() / "Feature_FTR";
  // The batch waits on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnUntil([] { return true; }));
  workspace.addFolderURLs({feature.string(), trailer.string(), (feature / ".").string()});
  EXPECT_EQ(workspace.sources().pendingFolderSelections(), 1);
  EXPECT_TRUE(workspace.sourceSelectionLocked()) << "no second batch while one is sent";
  ASSERT_TRUE(turnUntil(settled)) << publishedState(workspace);
  const Json items = publishedState(workspace)["items"];
  ASSERT_EQ(items.size(), 2u) << items;
  EXPECT_EQ(items[0]["sourcePath"], feature.string());
  EXPECT_EQ(items[1]["sourcePath"], trailer.string());
  EXPECT_EQ(workspace.pendingInspections(), 0);

  workspace.addFolderURLs({trailer.string()});
  EXPECT_FALSE(workspace.requesting()) << "a folder already selected sends nothing";
  EXPECT_EQ(workspace.sources().pendingFolderSelections(), 0);

  workspace.addFolderURLs({"Feature_FTR"});
  EXPECT_FALSE(workspace.requesting());
  EXPECT_FALSE(publishedState(workspace)["diagnostic"].is_null()) << publishedState(workspace);
}

// A volume that goes away takes the source identity with it only when a
// selected folder lay on it; while the selection is locked the revision
// stays.
TEST_F(MorvStart, TheModelLosesItsSourceIdentityOnlyWithTheSourcesVolume) {
  app::CanonicalWorkspace::Options options = modelOptions();
  app::CanonicalWorkspace workspace(options);
  // The folder batch steps on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnUntil([] { return true; }));
  workspace.addFolderURLs({(folder_.path() / "Feature_FTR").string()});
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; }));
  const Json items = publishedState(workspace)["items"];
  ASSERT_EQ(items.size(), 1u) << items;
  const std::string mountPoint = items[0]["sourceLocation"]["selection"]["mount_point"];
  const std::int64_t revision = workspace.preparationRevision();

  for (const std::optional<std::string>& other :
       {std::optional<std::string>(), std::optional<std::string>("relative"),
        std::optional<std::string>((folder_.path() / "elsewhere").string())}) {
    workspace.sourceVolumeDidUnmount(other);
  }
  EXPECT_EQ(workspace.preparationRevision(), revision);
  EXPECT_TRUE(publishedState(workspace)["diagnostic"].is_null()) << publishedState(workspace);

  workspace.setPendingFolderSelections(1);
  workspace.sourceVolumeDidUnmount(mountPoint + "/.");
  EXPECT_EQ(workspace.preparationRevision(), revision) << "locked: the selection is not changed";
  EXPECT_FALSE(publishedState(workspace)["diagnostic"].is_null());
  workspace.setPendingFolderSelections(0);
  workspace.sourceVolumeDidUnmount(mountPoint);
  EXPECT_GT(workspace.preparationRevision(), revision);
  EXPECT_FALSE(workspace.sourceClassificationReady());
}

// The runner's media list names each disk's identity where the model reads
// it, so a report folder that lies on a chosen target is refused: the
// result's report is never written onto a disk about to be erased.
TEST_F(MorvStart, TheModelWritesNoReportOntoAChosenTargetOfTheRunnersList) {
  const BoundedRunResult made = runBounded({"/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext3", loops_[1]->path()},
                                            std::chrono::seconds(120)});
  ASSERT_TRUE(made.status.succeeded()) << made.errors;
  mounted_ = folder_.path() / "stick";
  fs::create_directories(mounted_);
  ASSERT_EQ(::mount(loops_[1]->path().c_str(), mounted_.c_str(), "ext3", MS_NOSUID | MS_NODEV, nullptr), 0);
  app::CanonicalWorkspace::Options options = modelOptions();
  const fs::path reports = mounted_ / "Reports";
  options.savedReportDirectory = [reports] { return reports.string(); };
  app::CanonicalWorkspace workspace(options);
  workspace.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting(); }));
  const Json media = RunnerMessages::toJson(workspace.media());
  std::string stick;
  for (const Json& medium : media) {
    if (medium["wholeDisk"] == "sdc") stick = medium["identity"]["serialSHA256"];
  }
  ASSERT_FALSE(stick.empty()) << media;
  const std::string document =
      presentedMorvResult({.batchId = "1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9",
                           .dcpNames = {"Feature_FTR"},
                           .filesystem = "EXT3",
                           .startedAt = "2026-12-19T12:00:00Z",
                           .completedAt = "2026-12-19T12:01:00Z",
                           .targets = {{.operationId = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50",
                                        .model = "Stick",
                                        .capacity = 64ull << 20,
                                        .result = "cancelled",
                                        .copiedBytes = 0,
                                        .verifiedBytes = 0,
                                        .diagnostic = std::nullopt}}})
          ->dump();

  workspace.setOrderedTargets({stick});
  workspace.presentReport(document, false);
  EXPECT_TRUE(workspace.reports().error().has_value()) << "the report folder lies on a chosen target";
  EXPECT_FALSE(fs::exists(reports));

  workspace.setOrderedTargets({});
  workspace.presentReport(document, false);
  EXPECT_FALSE(workspace.reports().error().has_value()) << "a disk that is no target may hold the reports";
  EXPECT_TRUE(fs::exists(reports));
}

// The model refuses, before anything reaches the runner, a target that is
// the very stick its work storage lies on, found by the kernel's disks.
TEST_F(MorvStart, TheModelRefusesATargetOnTheWorkStoragesStick) {
  const BoundedRunResult made = runBounded({"/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext3", loops_[1]->path()},
                                            std::chrono::seconds(120)});
  ASSERT_TRUE(made.status.succeeded()) << made.errors;
  mounted_ = folder_.path() / "work";
  fs::create_directories(mounted_);
  ASSERT_EQ(::mount(loops_[1]->path().c_str(), mounted_.c_str(), "ext3", MS_NOSUID | MS_NODEV, nullptr), 0);
  app::CanonicalWorkspace::Options options = modelOptions(mounted_);
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting(); };
  // The folder batch steps on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnUntil([] { return true; }));
  workspace.addFolderURLs({(folder_.path() / "Feature_FTR").string()});
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; }));
  Json snapshot = Json::array();
  std::vector<std::string> serials;
  for (const char* name : {"sdb", "sdc"}) {
    const auto identity = app::targetIdentity(native::systemDeviceRoots(), name);
    ASSERT_TRUE(identity.has_value()) << name;
    serials.push_back(identity->serialSHA256);
    snapshot.push_back({{"identity", {{"wholeBSD", name}, {"serialSHA256", identity->serialSHA256},
                                      {"mediaRegistryID", identity->mediaRegistryID}}},
                        {"operationUUID", Uuid::random().lowercase()}});
  }
  workspace.setFilesystem("EXT3");
  workspace.setExecution(RunnerMessages::JobExecution::parallel);
  workspace.setOrderedTargets(serials);
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart(RunnerMessages::TargetSnapshot::readLenient(Json{{"targets", snapshot}}));
  ASSERT_TRUE(turnUntil(idle));
  const Json state = publishedState(workspace);
  EXPECT_EQ(state["errorDiagnostics"]["technicalDetail"], "role=TARGET reason=SOURCE_TARGET_SEPARATION filesystem=UNKNOWN")
      << state;
  EXPECT_EQ(state["busy"], false);
  for (const auto& entry : fs::recursive_directory_iterator(mounted_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("operation-")) << entry.path();
  }
}

// Sticks the target start snapshot takes (it refuses disks below 2 GiB);
// sparse, so they cost nothing until written.
class MorvStartOfFullSizeSticks : public MorvStart {
 protected:
  MorvStartOfFullSizeSticks() { stickBytes_ = 3ull << 30; }
};

// The model's own start button road over Tarrow: the service's admission,
// the target start snapshot of the two sticks by the real disk services,
// the separation checks, the confirmation, and Marnock's activation request
// served by handing the foreground to the very process the confirmation
// named, then one target cancelled while the other completes.
TEST_F(MorvStartOfFullSizeSticks, TheModelsStartHandsTheForegroundToTheAgreedMarnockAndCancelsOneTarget) {
  app::CanonicalWorkspace::Options options = modelOptions();
  options.takeTargetSnapshot = [](const RunnerMessages::TargetSelection& selection, const std::string& id) {
    return app::selectedTargetSnapshot(native::systemDeviceRoots(), selection, *Uuid::parse(id));
  };
  options.validateTargetSnapshot = [](const std::string& document, const RunnerMessages::TargetSelection& selection,
                                      const std::string& id,
                                      double now) {
    return app::validatedTargetSnapshot(document, selection, *Uuid::parse(id), now);
  };
  int admissions = 0;
  options.requireStartupAdmission = [&admissions] { ++admissions; };
  options.prepareOperationAdmission = [] {};
  std::vector<app::CanonicalActivationRequester> handedTo;
  fs::path handedProgram;
  options.applicationActive = [] { return true; };
  options.yieldForeground = [&](const app::CanonicalActivationRequester& requester, app::ActivationRole role,
                                const std::string&) {
    EXPECT_EQ(role, app::ActivationRole::morv);
    EXPECT_TRUE(app::matchesLiveProcess(requester));
    handedProgram = fs::read_symlink("/proc/" + std::to_string(requester.pid) + "/exe");
    handedTo.push_back(requester);
  };
  app::CanonicalWorkspace workspace(options);
  const auto idle = [&] { return !workspace.requesting(); };
  // The folder batch steps on the event loop's timers, which must exist first.
  ASSERT_TRUE(turnUntil([] { return true; }));
  workspace.addFolderURLs({(folder_.path() / "Feature_FTR").string()});
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; }));
  workspace.refreshMedia();
  ASSERT_TRUE(turnUntil(idle));
  const Json media = RunnerMessages::toJson(workspace.media());
  ASSERT_EQ(media.size(), 2u) << publishedState(workspace);
  workspace.setFilesystem("EXT3");
  workspace.setExecution(RunnerMessages::JobExecution::parallel);
  workspace.setVolumeLabel("HOLD");
  workspace.setOrderedTargets({media[0]["serialSHA256"], media[1]["serialSHA256"]});
  workspace.observeSelectionIdentity("selection-1");
  workspace.start();
  ASSERT_TRUE(turnUntil(
      [&] { return !workspace.service().admissionInProgress() && !workspace.targetSnapshotInProgress() && idle(); }));
  ASSERT_EQ(publishedState(workspace)["busy"], true) << publishedState(workspace);
  EXPECT_EQ(admissions, 1);
  // The snapshot's targets are the job's, each with its operation.
  ASSERT_TRUE(workspace.startedTargets());
  ASSERT_EQ(workspace.startedTargets()->targets.size(), 2u);
  const std::string firstOperation = workspace.startedTargets()->targets[0].operationUUID;

  const auto pollUntil = [&](const std::function<bool(const Json&)>& done) { return pollModelUntil(workspace, done); };
  ASSERT_TRUE(pollUntil([](const Json& state) { return !state["destructiveConfirmation"].is_null(); }))
      << publishedState(workspace);
  const app::CanonicalDestructiveConfirmation confirmation = *workspace.destructiveConfirmation();
  ASSERT_TRUE(confirmation.activationRequester.has_value());
  EXPECT_EQ(confirmation.targets[0].operation, firstOperation) << "the job runs under the snapshot's operation";
  workspace.decideDestructiveConfirmation(true);
  ASSERT_TRUE(pollUntil([&](const Json&) {
    if (handedTo.empty()) return false;
    const auto& rows = workspace.targetProgress();
    return rows.size() == 2 && std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.second.canCancel; });
  })) << publishedState(workspace);
  ASSERT_EQ(handedTo, std::vector<app::CanonicalActivationRequester>{*confirmation.activationRequester});
  EXPECT_EQ(handedProgram, fs::canonical(folder_.path() / "App/Contents/Helpers/Marnock"));
  EXPECT_EQ(workspace.yieldedMorvRequest(), std::optional<std::string>(confirmation.id));

  std::string cancelled;
  for (const auto& [key, row] : workspace.targetProgress()) {
    if (row.serialSHA256 == media[0]["serialSHA256"]) cancelled = key;
  }
  workspace.cancelTarget(cancelled);
  ASSERT_TRUE(pollUntil([](const Json& state) { return !state["lastResult"].is_null(); })) << publishedState(workspace);
  const Json state = publishedState(workspace);
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(handedTo.size(), 1u) << "the consent is served once";
  ASSERT_EQ(state["targetProgress"].size(), 2u) << state;
  EXPECT_EQ(state["targetProgress"][cancelled]["state"], "CANCELLED") << state;
  EXPECT_EQ(state["batchSummary"]["complete"], 1) << state;
  EXPECT_EQ(workspace.successfulTargetCount(), 1);
}

}  // namespace
}  // namespace morve::runner
