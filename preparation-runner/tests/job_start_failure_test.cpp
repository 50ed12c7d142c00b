// A MORV or APPEND start that cannot start its job, forced for real in the
// running Tarrow: a session or operation folder its user may not make, one
// others may write, a work storage with no room for the job's files or
// Marnock's log, no descriptors left for Marnock's pipes, no Marnock in the
// bundle. Each is refused as "RUNNER_JOB_UNAVAILABLE" with the failing step
// and its errno in the runner's log, and the runner answers on.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/scoped_mount.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/write_all.h"
#include "scripts/demo-program/dcp_generator.h"

namespace morve::runner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr uid_t kUser = morve::testing::kOtherUser;

// Tarrow run as the application runs it, over pipes, its log kept.
class RunningTarrow {
 public:
  RunningTarrow(const fs::path& bundle, const fs::path& session, std::optional<ChildUser> user) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 for Tarrow");
    }
    const UniqueFd childIn(in[0]), childOut(out[1]), childErr(err[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    errors_.reset(err[0]);
    SpawnRequest request{.arguments = {MORVE_TEST_TARROW, bundle.string(), session.string()},
                         .environment = {},
                         .descriptors = {{0, childIn.get()}, {1, childOut.get()}, {2, childErr.get()}}};
    // The test's system root and sanitizer settings with it.
    for (char** entry = environ; *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
    request.runAs = user;
    process_.emplace(ChildProcess::spawn(MORVE_TEST_TARROW, request));
    startup_ = nextLine();
  }

  ~RunningTarrow() {
    if (process_ && !process_->status()) process_->stop(std::chrono::seconds(5), std::chrono::seconds(5));
  }

  const std::optional<Json>& startup() const { return startup_; }
  pid_t pid() const { return process_->pid(); }

  // Its reply to `request`; nothing once it stopped answering.
  std::optional<Json> call(Json request) {
    request["requestId"] = "7C1D5F0E-2B4A-4E7B-9C1D-0000000000" + std::to_string(10 + ++sequence_);
    request["selectionGeneration"] = 1;
    request["selectionIdentity"] = "selection-1";
    if (!writeAll(input_.get(), request.dump() + "\n")) return std::nullopt;
    return nextLine();
  }

  // "close", then its exit status and everything it logged.
  std::pair<std::string, std::string> close() {
    (void)call({{"action", "close"}});
    input_.reset();
    while (output_ || errors_) drain(-1);
    return {describe(process_->wait()), log_};
  }

 private:
  // Reads the log while it waits, so that a long log never blocks Tarrow.
  std::optional<Json> nextLine() {
    // A safety limit only: every answer here comes at once.
    const std::uint64_t giveUp = uptimeMilliseconds() + 120'000;
    for (;;) {
      if (const std::size_t end = replies_.find('\n'); end != std::string::npos) {
        const std::string line = replies_.substr(0, end);
        replies_.erase(0, end + 1);
        return Json::parse(line, nullptr, false);
      }
      if (!output_ || uptimeMilliseconds() > giveUp) return std::nullopt;
      drain(1000);
    }
  }

  void drain(int timeout) {
    pollfd watched[2] = {{output_ ? output_.get() : -1, POLLIN, 0}, {errors_ ? errors_.get() : -1, POLLIN, 0}};
    if (::poll(watched, 2, timeout) <= 0) return;
    char buffer[4096];
    for (int index = 0; index < 2; ++index) {
      if (watched[index].revents == 0) continue;
      UniqueFd& fd = index == 0 ? output_ : errors_;
      const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count <= 0) {
        if (count == 0 || errno != EINTR) fd.reset();
        continue;
      }
      (index == 0 ? replies_ : log_).append(buffer, static_cast<std::size_t>(count));
    }
  }

  std::optional<ChildProcess> process_;
  UniqueFd input_, output_, errors_;
  std::string replies_, log_;
  std::optional<Json> startup_;
  int sequence_ = 0;
};

class JobStartFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (a loop device, device nodes, mounts, another user)";
    std::string whyNot;
    loop_ = morve::testing::LoopDevice::create(64ull << 20, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    root_ = std::make_unique<morve::testing::TemporarySystemRoot>();
    root_->makeFolders("/proc/sys/kernel/random", 0755);
    morve::testing::describeUsbSticks(root_->path(), {loop_->path()});
    demo::generateSmpteDcp(folder_.path() / "Feature_FTR", "Feature", 4096, 2048);
    // The runner as another user reads the source, the listing and the
    // bundle; it writes only where a case lets it.
    for (const fs::path& open : {root_->path(), folder_.path()}) {
      morve::testing::TemporarySystemRoot::setMode(open, 0755);
    }
  }

  fs::path bundle() const { return folder_.path() / "App"; }
  void installMarnock() const {
    morve::testing::copyProgram(MORVE_TEST_MACHINE_STAND_IN, bundle() / "Contents/Helpers/Marnock");
  }

  // The job spec of `operation` onto the one listed stick.
  static Json spec(const Json& medium, const std::string& operation) {
    if (operation == "APPEND") {
      return {{"operation", "APPEND"},
              {"execution", "Serial"},
              {"filesystem", "EXT3"},
              {"volumeLabelHex", ""},
              {"targets", Json::array({{{"serialSHA256", medium["serialSHA256"]}}})},
              {"guiCooperativeActivation", false}};
    }
    const Json identity = {{"wholeBSD", medium["wholeDisk"]},
                           {"serialSHA256", medium["serialSHA256"]},
                           {"mediaRegistryID", medium["mediaRegistryID"]}};
    return {{"operation", "MORV"},
            {"execution", "Serial"},
            {"filesystem", "EXT3"},
            {"volumeLabelHex", "484f4c44"},
            {"targets", Json::array({{{"serialSHA256", medium["serialSHA256"]}}})},
            {"guiCooperativeActivation", true},
            {"targetSnapshot",
             {{"schema", "morve_target_start_snapshot_v1"},
              {"targets", Json::array({{{"identity", identity},
                                        {"label", "USB"},
                                        {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"}}})}}}};
  }

  std::unique_ptr<morve::testing::LoopDevice> loop_;
  std::unique_ptr<morve::testing::TemporarySystemRoot> root_;
  morve::testing::TemporaryFolder folder_{"morve-runner-start-failure-"};
  // A case's work storage, unmounted before its folder goes.
  std::vector<std::unique_ptr<morve::testing::ScopedTmpfsMount>> mounts_;
};

TEST_F(JobStartFailure, AStartThatCannotStartItsJobIsRefusedWithTheFailingStepAndErrnoLogged) {
  const fs::path place = folder_.path() / "work";
  constexpr const char* kFull = ": ENOSPC (No space left on device)";
  struct Case {
    const char* why;
    // Makes the session folder's surroundings; gives the session folder.
    std::function<fs::path()> prepare;
    std::optional<ChildUser> user;
    // The descriptors left to the runner when its "start" comes.
    std::optional<int> freeDescriptors;
    bool marnock;
    std::string step;
    // How the log line ends: the errno (or why) after the step's subject.
    std::string cause;
    const char* operation = "MORV";
  };
  // The application's user, in the group that may read disks.
  const group* disks = ::getgrnam("disk");
  ASSERT_NE(disks, nullptr);
  const ChildUser user{kUser, disks->gr_gid};
  const auto sessionIn = [&](const std::string& options) {
    return [&, options] {
      fs::create_directory(place);
      mounts_.push_back(std::make_unique<morve::testing::ScopedTmpfsMount>(place.string(), options));
      if (!mounts_.back()->mounted()) throw std::runtime_error("tmpfs: " + mounts_.back()->error());
      return place / "session";
    };
  };
  const auto plainSession = [&] {
    fs::create_directory(place);
    return place / "session";
  };
  const std::vector<Case> cases = {
      {"a session folder its user may not make",
       [&] {
         fs::create_directory(place);
         morve::testing::TemporarySystemRoot::setMode(place, 0755);
         return place / "session";
       },
       user, std::nullopt, true, "mkdir " + (place / "session").string(), ": EACCES (Permission denied)"},
      {"an operation folder its user may not make",
       [&] {
         fs::create_directories(place / "session");
         morve::testing::TemporarySystemRoot::setOwner(place / "session", kUser);
         morve::testing::TemporarySystemRoot::setMode(place / "session", 0500);
         return place / "session";
       },
       user, std::nullopt, true, "mkdir " + (place / "session/operation-").string(), ": EACCES (Permission denied)"},
      {"a session folder others may write",
       [&] {
         fs::create_directories(place / "session");
         morve::testing::TemporarySystemRoot::setMode(place / "session", 0770);
         return place / "session";
       },
       std::nullopt, std::nullopt, true, "check " + (place / "session").string(), ": no folder of this user's alone"},
      // The work storage's root, the session and the operation folder fill it.
      {"a work storage without room for the job's files", sessionIn("nr_inodes=3,mode=0700"), std::nullopt,
       std::nullopt, true, "publish: create temporary for INTAKE.json", kFull},
      // ... and with the job's two files.
      {"a work storage without room for Marnock's log", sessionIn("nr_inodes=5,mode=0700"), std::nullopt,
       std::nullopt, true, "open marnock.log", kFull},
      // The separation check and the job's files need three descriptors at
      // most and give them back; Marnock's commands pipe then takes two.
      {"no descriptors left for Marnock's events", plainSession, std::nullopt, 3, true,
       "pipe2 Marnock events", ": EMFILE (Too many open files)"},
      {"no Marnock in the bundle", plainSession, std::nullopt, std::nullopt, false,
       "spawn " + (bundle() / "Contents/Helpers/Marnock").string(), ": ENOENT (No such file or directory)"},
      // An append's files, one after another: its record, the inspection's
      // folder, the DCP's manifest for it (never told as a fault of the
      // source) and its request.
      {"a work storage without room for the append's record", sessionIn("nr_inodes=3,mode=0700"), std::nullopt,
       std::nullopt, true, "publish: create temporary for APPEND.json", kFull, "APPEND"},
      {"a work storage without room for the inspection", sessionIn("nr_inodes=4,mode=0700"), std::nullopt,
       std::nullopt, true, "mkdir " + (place / "session/operation-").string(), "/inspection" + std::string(kFull),
       "APPEND"},
      {"a work storage without room for the inspection's manifest", sessionIn("nr_inodes=6,mode=0700"),
       std::nullopt, std::nullopt, true, "publish: create temporary for REFERENCE_MANIFEST.json", kFull, "APPEND"},
      {"a work storage without room for the inspection's request", sessionIn("nr_inodes=7,mode=0700"), std::nullopt,
       std::nullopt, true, "publish: create temporary for request.json", kFull, "APPEND"},
  };
  // One case; a failed assertion ends the case, never the ones after it.
  const auto run = [&](const Case& c) {
    fs::remove_all(bundle());
    if (c.marnock) installMarnock();
    const fs::path session = c.prepare();
    RunningTarrow tarrow(bundle(), session, c.user);
    ASSERT_TRUE(tarrow.startup().has_value());
    const std::optional<Json> folder =
        tarrow.call({{"action", "folder"}, {"path", (folder_.path() / "Feature_FTR").string()}});
    ASSERT_TRUE(folder && (*folder)["accepted"] == true) << folder.value_or(Json());
    const std::optional<Json> media = tarrow.call({{"action", "media"}});
    ASSERT_TRUE(media && (*media)["media"].size() == 1) << media.value_or(Json());
    if (c.freeDescriptors) ASSERT_TRUE(morve::testing::leaveFreeDescriptors(tarrow.pid(), *c.freeDescriptors));

    const std::optional<Json> started =
        tarrow.call({{"action", "start"},
                     {"spec", spec((*media)["media"][0], c.operation)},
                     {"startIntent", Uuid::random().uppercase()}});
    ASSERT_TRUE(started.has_value()) << "the runner answers the start";
    EXPECT_EQ((*started)["accepted"], false) << *started;
    EXPECT_EQ((*started)["diagnostic"], "RUNNER_JOB_UNAVAILABLE") << *started;
    EXPECT_EQ((*started)["preOperationClosed"], true) << *started;
    const std::optional<Json> status = tarrow.call({{"action", "status"}});
    ASSERT_TRUE(status.has_value()) << "and answers on";
    EXPECT_EQ((*status)["diagnostic"], "RUNNER_OPERATION_NONE") << *status;

    const auto [end, log] = tarrow.close();
    EXPECT_EQ(end, describe(ExitStatus::exited(0))) << log;
    const std::size_t line = log.find("RUNNER_JOB_UNAVAILABLE " + c.step);
    ASSERT_NE(line, std::string::npos) << log;
    const std::string said = log.substr(line, log.find('\n', line) - line);
    EXPECT_TRUE(said.ends_with(c.cause)) << said;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    run(c);
    mounts_.clear();
    fs::remove_all(place);
  }
}

}  // namespace
}  // namespace morve::runner
