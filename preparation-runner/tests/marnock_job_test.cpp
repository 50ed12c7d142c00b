// Tarrow's MORV job over the real Marnock in its machine mode: Marnock and
// Lunket in an application bundle, the runtime client reduced to its slot's
// side (the coordinator's scripted client), the broker's authorization
// service, two loop devices described as USB sticks. What Marnock plans must
// pass the model's own reading of the confirmation and the activation
// request, and the batch must reach its result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app-records/presented_result.h"
#include "app/model/destructive_confirmation.h"
#include "app/model/workspace_pipe.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "platform/authz_service.h"
#include "platform/clock.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "scripts/demo-program/dcp_generator.h"

namespace morve::runner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 3 * 2^30 is 3221225472 bytes; the ull suffix makes the shift 64 bits wide, because 3 << 30 does
// not fit in a 32-bit int.
constexpr std::uint64_t kStickBytes = 3ull << 30;

// Builds a whole installation for each test: one temporary folder holds the application bundle and
// the source folder, and the tests speak to Tarrow through pipe_ alone. Members are destroyed in
// reverse order, so the pipe goes before the authorization service, the service before the
// registry it was started with, and the loop devices last. Keep that order when adding a member.
class MarnockJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes, the authorization service)";
    std::string whyNot;
    for (auto& loop : loops_) {
      // A machine that cannot give a loop device skips the test with the reason left in whyNot,
      // rather than failing it.
      loop = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
      if (!loop) MORVE_SKIP_PRIVILEGED() << whyNot;
    }
    root_ = std::make_unique<morve::testing::TemporarySystemRoot>();
    root_->makeFolders("/proc/sys/kernel/random", 0755);
    morve::testing::describeUsbSticks(root_->path(), {loops_[0]->path(), loops_[1]->path()});
    const fs::path contents = bundle() / "Contents";
    morve::testing::copyProgram(MORVE_TEST_MARNOCK, contents / "Helpers/Marnock");
    morve::testing::copyProgram(MORVE_TEST_LUNKET, contents / "Frameworks/libLunket.so");
    morve::testing::copyProgram(MORVE_TEST_PELLORY, contents / "Helpers/Pellory");
    // The scripted client is installed under the runtime client's own name and path, the same path
    // runtimeClient() returns.
    morve::testing::copyProgram(MORVE_TEST_SCRIPTED_CLIENT, contents / "Helpers/MorveRuntime.app/Contents/MacOS/Corvath");
    const fs::path guest = contents / "Helpers/MorveRuntime.app/Contents/Resources/guest";
    fs::create_directories(guest);
    // Each guest image is just its own file name as text. The temporary stream closes at the end
    // of the statement, so the file is complete before the next one is written.
    for (const char* image : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio"}) std::ofstream(guest / image) << image;
    fs::create_directories(root_->path() / "run/morve");
    // pkcheckPath names a program that does not exist, so the test does not lean on how polkit is
    // set up on the machine running it.
    service_ = AuthorizationService::start(registry_, AuthorizationServicePolicy{.pkcheckPath = "/nonexistent/pkcheck"},
                                           authorizationServicePath());
    demo::generateSmpteDcp(folder_.path() / "Feature_FTR", "Feature", 4096, 2048);
    // The command is built when the pipe asks for it, through the captured fixture, so bundle()
    // and folder_ must still be valid then.
    pipe_ = std::make_unique<app::WorkspacePipe>(
        folder_.path().string(),
        [this](const std::string& session) {
          return app::RunnerCommand{MORVE_TEST_TARROW, {bundle().string(), session}};
        },
        app::WorkspacePipeTimeouts{.startup = 60, .rpc = 120});
  }

  void TearDown() override {
    // googletest runs TearDown even after SetUp skipped, and pipe_ is still null if the skip came
    // before it was created.
    if (pipe_) pipe_->closeAndFinish();
  }

  fs::path bundle() const { return folder_.path() / "App.app"; }

  // Takes the message by value and stamps it, so callers give just the action and its arguments.
  // The generation and identity are the same in each call, which keeps a whole test on one
  // selection.
  Json call(Json sent) {
    sent["requestId"] = "7C1D5F0E-2B4A-4E7B-9C1D-0000000000" + std::to_string(10 + ++sequence_);
    sent["selectionGeneration"] = 3;
    sent["selectionIdentity"] = "selection-1";
    return pipe_->call(sent);
  }

  // Polls about every 20 ms and returns the first reply that satisfies done, or the latest one
  // once 300 seconds have passed. The return value does not tell which, so callers must test the
  // reply again. At least one status is always asked for.
  Json statusUntil(const std::function<bool(const Json&)>& done) {
    const double giveUp = uptimeSeconds() + 300;
    for (;;) {
      const Json reply = call({{"action", "status"}});
      if (done(reply) || uptimeSeconds() > giveUp) return reply;
      ::usleep(20000);
    }
  }

  // The Parallel MORV of the folder onto both sticks, started; the reply
  // that holds its confirmation request, or the one that ended it.
  Json startParallelMorv(const Json& media) {
    // The two lists are filled in the same pass so that entry n of both describes the same stick.
    Json targets = Json::array();
    Json snapshot = Json::array();
    for (std::size_t n = 0; n < 2; ++n) {
      targets.push_back({{"serialSHA256", media[n]["serialSHA256"]}});
      // The target's index is the last digit of its operation UUID: target 0 gets one ending in
      // 4c50, target 1 one ending in 4c51. The tests look for these values in the confirmation,
      // the job folder and the presented result.
      snapshot.push_back({{"identity", {{"wholeBSD", media[n]["wholeDisk"]}, {"serialSHA256", media[n]["serialSHA256"]}}},
                          {"label", media[n]["model"]},
                          {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c5" + std::to_string(n)}});
    }
    const Json spec{{"operation", "MORV"},     {"execution", "Parallel"}, {"filesystem", "EXT3"},
                    {"volumeLabelHex", "46454154555245"}, {"targets", targets}, {"guiCooperativeActivation", true},
                    {"targetSnapshot", {{"targets", snapshot}}}};
    const Json started = call({{"action", "start"}, {"spec", spec}, {"startIntent", "3E4F5A6B-7C8D-4E9F-8A0B-1C2D3E4F5A6B"}});
    // EXPECT rather than ASSERT, since googletest's ASSERT macros need a function that returns
    // void.
    EXPECT_EQ(started["accepted"], true) << started;
    // Waiting for a result as well lets a batch that ends early return at once instead of using up
    // the 300 seconds; callers then assert that the confirmation is there.
    return statusUntil([](const Json& reply) { return reply["live"].contains("confirmation") || reply.contains("result"); });
  }

  // Must run before startParallelMorv: the start's spec names no source, so the folder is chosen
  // here, and the returned list supplies the serials and disks of the targets.
  Json listedMedia() {
    EXPECT_EQ(call({{"action", "folder"}, {"path", (folder_.path() / "Feature_FTR").string()}})["accepted"], true);
    return call({{"action", "media"}})["media"];
  }

  fs::path runtimeClient() const { return bundle() / "Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath"; }

  std::unique_ptr<morve::testing::LoopDevice> loops_[2];
  std::unique_ptr<morve::testing::TemporarySystemRoot> root_;
  morve::testing::TemporaryFolder folder_{"morve-runner-marnock-"};
  AuthorizationRegistry registry_;
  std::unique_ptr<AuthorizationService> service_;
  std::unique_ptr<app::WorkspacePipe> pipe_;
  int sequence_ = 0;
};

TEST_F(MarnockJob, MarnocksPlanPassesTheModelsChecksAndTheBatchCompletes) {
  const Json media = listedMedia();
  ASSERT_EQ(media.size(), 2u) << media;
  // What a person tells the two sticks apart by.
  for (const Json& stick : media) {
    EXPECT_EQ(stick["vendor"], "SanDisk") << stick;
    EXPECT_EQ(stick["model"], "Ultra Fit") << stick;
  }
  // Vendor and model are the same on both sticks, so the serial's tail has to differ.
  EXPECT_NE(media[0]["serialTail"], media[1]["serialTail"]) << media;
  const Json waiting = startParallelMorv(media);
  ASSERT_TRUE(waiting["live"].contains("confirmation")) << waiting;
  const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  ASSERT_EQ(confirmation.targets.size(), 2u);
  EXPECT_EQ(confirmation.targets[0].operation, "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50");
  EXPECT_EQ(confirmation.targets[1].wholeDisk, media[1]["wholeDisk"]);
  EXPECT_EQ(confirmation.sourceNames, std::vector<std::string>{"Feature_FTR"});
  ASSERT_TRUE(confirmation.activationRequester.has_value());
  // The exe link can be read just as long as the process lives, so this check comes before the
  // confirmation is answered. The link holds a resolved path, hence canonical() on the expected
  // side.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(confirmation.activationRequester->pid) + "/exe"),
            fs::canonical(bundle() / "Contents/Helpers/Marnock"))
      << "the requester is the bundle's Marnock";

  ASSERT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  ASSERT_TRUE(ended.contains("result")) << ended;
  EXPECT_EQ(ended["result"]["result"], "COMPLETE") << ended;
  const Json& request = ended["live"]["activation"];
  ASSERT_TRUE(request.is_object()) << ended;
  // An exact count, so a member added to or dropped from the activation request fails here even if
  // the ones compared below still match.
  EXPECT_EQ(request.size(), 6u);
  EXPECT_EQ(request["requestId"], confirmation.id);
  EXPECT_EQ(request["batchDigest"], confirmation.digest);
  EXPECT_EQ(app::activationRequesterOf(request["requester"]), *confirmation.activationRequester);
  for (const Json& row : ended["live"]["targets"]) {
    EXPECT_EQ(row["state"], "COMPLETE") << row;
    EXPECT_TRUE(fs::exists(row["reportPath"].get<std::string>())) << row;
  }
  const fs::path folder(ended["active"].get<std::string>());
  // Job folders are numbered by target, so job1 must hold the second target's UUID, the one ending
  // in 1.
  EXPECT_EQ(Json::parse(morve::testing::fileText(folder / "job1/S4_CONFIG.json"))["operation_uuid"],
            "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51");
  // The presented result, from the report writer's records of both
  // operations, as the application takes it.
  const Json& document = ended["result"]["morvReport"];
  ASSERT_TRUE(document.is_object()) << ended["result"];
  const auto presented = app::RoroMorvPresentedResult::fromData(document.dump());
  // The presented result has its own word for the end: SUCCESS here, where the job's result above
  // says COMPLETE.
  EXPECT_EQ(presented.result(), "SUCCESS");
  ASSERT_EQ(presented.reports().size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) {
    const auto& job = presented.reports()[n];
    EXPECT_EQ(job.operationId, "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c5" + std::to_string(n));
    EXPECT_EQ(job.dcpNames, std::vector<std::string>{"Feature_FTR"});
    EXPECT_EQ(job.filesystem, "EXT3");
    // An unset time means a stage that was not observed; a completed batch may have none.
    for (const auto& [stage, time] : job.timings) EXPECT_TRUE(time.has_value()) << stage << " of target " << n;
  }
}

// Both rows of a Parallel batch move while both copy: each client holds in
// its copy after its first progress until the test lets it go, so the rows
// can only both show bytes at once when both clients run side by side.
TEST_F(MarnockJob, BothRowsOfAParallelBatchShowTheirBytesWhileBothCopy) {
  // Written before the batch starts, so the hold is in place before either client can reach its
  // copy.
  std::ofstream(runtimeClient().string() + ".hold-at-copy") << "hold\n";
  const Json media = listedMedia();
  ASSERT_EQ(media.size(), 2u) << media;
  const Json waiting = startParallelMorv(media);
  ASSERT_TRUE(waiting["live"].contains("confirmation")) << waiting;
  const auto confirmation = app::CanonicalDestructiveConfirmation::fromJson(waiting["live"]["confirmation"]);
  ASSERT_EQ(call({{"action", "confirmation"}, {"reply", confirmation.decision(true)}})["accepted"], true);
  // value() with defaults lets early replies without targets, phase or bytes count as not yet
  // copying instead of throwing. The size check is needed as well, because all_of is true for an
  // empty list.
  const auto bothCopying = [](const Json& reply) {
    const Json rows = reply["live"].value("targets", Json::array());
    return rows.size() == 2 && std::all_of(rows.begin(), rows.end(), [](const Json& row) {
             return row.value("phase", "") == "Copying" && row.value("completedBytes", 0) == 4096;
           });
  };
  const Json copying = statusUntil([&](const Json& reply) { return bothCopying(reply) || reply.contains("result"); });
  // The wait may also have ended on a result or on the time limit, so the condition is tested
  // again on the reply it returned.
  ASSERT_TRUE(bothCopying(copying)) << copying;
  EXPECT_EQ(copying["live"]["completedBytes"], 2 * 4096) << "the panel's sum counts both rows";
  // Let both go; each ends written and verified.
  const fs::path folder(copying["active"].get<std::string>());
  // Each client has its own release file beside its job's configuration. Both must be written, or
  // the held job never finishes and the wait below runs to its limit.
  for (const char* job : {"job0", "job1"}) std::ofstream((folder / job / "S4_CONFIG.json.go").string()) << "go\n";
  const Json ended = statusUntil([](const Json& reply) { return reply.contains("result"); });
  ASSERT_TRUE(ended.contains("result")) << ended;
  EXPECT_EQ(ended["result"]["result"], "COMPLETE") << ended;
}

}  // namespace
}  // namespace morve::runner
