// The folder panel's cleanup session on a clock the test moves by hand:
// which directories it probes and binds, its bounded waits, the two passes
// after the panel closed and every reason it leaves in the log; and on real
// processes holding files, where on Linux it stops at the system's gate.
#include "app/cleanup/source_cleanup_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/cleanup/tests/holder.h"
#include "app/cleanup/tests/manual_scheduling.h"
#include "platform/log.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace fs = std::filesystem;

namespace {

using testing::ManualScheduling;

const std::string kDigest(64, 'a');

SourceCleanupFD fd(std::int64_t number) { return {number, "r", "REG", 1, static_cast<std::uint64_t>(number), "/x"}; }

class SourceCleanupSessionTest : public ::testing::Test {
 protected:
  SourceCleanupSessionTest() {
    settings_.host.scheduling = time_.scheduling();
    settings_.mediaFolders = {"/media/"};
    settings_.candidateProbe = [this](const std::string& path, const SourceCleanupBudget&) {
      {
        std::lock_guard guard(probed_);
        probes_.push_back(path);
      }
      if (path.find("slow") != std::string::npos) time_.hold();
      const auto found = candidates_.find(path);
      return found == candidates_.end() ? std::nullopt : std::optional(found->second);
    };
    settings_.capture = [](auto done) { done(SourceCleanupBaseline{1.0, {}}); };
    settings_.run = [this](const SourceCleanupBindings& bindings, const SourceCleanupBaseline&,
                           std::shared_ptr<SourceCleanupBudget>, const SourceCleanupAttempts& attempted, auto done) {
      runs_.push_back({bindings, attempted});
      done(passResults_.empty() ? SourceCleanupAttempts{} : passResults_[runs_.size() - 1]);
    };
  }

  std::shared_ptr<SourceCleanupSession> shown() {
    auto session = SourceCleanupSession::create(settings_);
    bool prepared = false;
    session->prepare([&] { prepared = true; });
    time_.settle();
    EXPECT_TRUE(prepared);
    return session;
  }

  void browse(SourceCleanupSession& session, const std::string& path) {
    session.browse(QUrl::fromLocalFile(QString::fromStdString(path)));
    time_.settle();
  }

  // Closes and moves the clock until the close has ended.
  void close(SourceCleanupSession& session, std::function<bool()> canCleanup = [] { return true; }) {
    bool done = false;
    session.close(std::move(canCleanup), [&] {
      EXPECT_FALSE(done) << "answered once";
      done = true;
    });
    for (int step = 0; step < 1000 && !done; ++step) time_.advance(0.01);
    EXPECT_TRUE(done);
    EXPECT_EQ(session.phase(), SourceCleanupSession::Phase::finished);
  }

  std::vector<std::string> notes() const {
    std::vector<std::string> lines;
    for (const LogRecord& record : log_.records()) {
      if (record.category == "SourceMediaCleanup") lines.push_back(record.message);
    }
    return lines;
  }

  std::vector<std::string> probes() {
    std::lock_guard guard(probed_);
    return probes_;
  }

  struct Pass {
    SourceCleanupBindings bindings;
    SourceCleanupAttempts attempted;
  };

  LogCapture log_;
  SourceCleanupSessionSettings settings_;
  std::map<std::string, SourceCleanupCandidate> candidates_;
  std::mutex probed_;
  std::vector<std::string> probes_;
  std::vector<Pass> runs_;
  std::vector<SourceCleanupAttempts> passResults_;
  // Last, so that its threads end before anything they use.
  ManualScheduling time_;
};

TEST_F(SourceCleanupSessionTest, ProbesEachDirectoryBelowTheMediaFoldersOnceAndHoldsAtMostSixtyFour) {
  const auto session = shown();
  for (const std::string path : {"/home/user/DCP", "/media", "/media/", "/media/stick/A/../B", "/media/stick/B",
                                 "/media/stick/B/", "/media/stick/\x01" "C"}) {
    browse(*session, path);
  }
  session->browse(QUrl("https://media/stick/D"));
  time_.settle();
  EXPECT_EQ(probes(), std::vector<std::string>{"/media/stick/B"})
      << "outside, the folder itself and a control character are ignored; the standardized path is probed once";

  for (int index = 0; index < 64; ++index) browse(*session, "/media/stick/" + std::to_string(index));
  EXPECT_EQ(probes().size(), 64u);
  const std::vector<std::string> lines = notes();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SKIP_PANEL_HISTORY_LIMIT count=0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PANEL_DIRECTORY_NOT_BOUND count=0"), 64);
}

TEST_F(SourceCleanupSessionTest, ThePanelObserverPassesFileURLsUntilFinishedAndOnlyToALiveSession) {
  auto session = shown();
  const auto observer = SourceCleanupPanelObserver::of(session);
  observer->observe(QUrl::fromLocalFile("/media/stick/A"));
  observer->observe(std::nullopt);
  observer->selectionChanged(QUrl("https://example.invalid/B"),
                             {QUrl::fromLocalFile("/media/stick/C"), QUrl::fromLocalFile("/media/stick/D")});
  time_.settle();
  EXPECT_EQ(probes(), (std::vector<std::string>{"/media/stick/A", "/media/stick/C", "/media/stick/D"}));
  observer->finish();
  observer->observe(QUrl::fromLocalFile("/media/stick/E"));
  const auto released = SourceCleanupPanelObserver::of(session);
  session.reset();
  released->observe(QUrl::fromLocalFile("/media/stick/F"));
  time_.settle();
  EXPECT_EQ(probes().size(), 3u);
}

TEST_F(SourceCleanupSessionTest, BindsTheSameSourceOnceAndRunsTwoPassesThatShareWhatWasAttempted) {
  candidates_["/media/stick/DCP"] = {"/media/stick/DCP", kDigest};
  candidates_["/media/stick/DCP/reels"] = {"/media/stick/DCP", kDigest};
  passResults_ = {{fd(4)}, {fd(5)}};
  const auto session = shown();
  browse(*session, "/media/stick/DCP");
  browse(*session, "/media/stick/DCP/reels");
  EXPECT_EQ(session->bindings(), (SourceCleanupBindings{{"/media/stick/DCP", kDigest}}));
  close(*session);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].bindings, (SourceCleanupBindings{{"/media/stick/DCP", kDigest}}));
  EXPECT_TRUE(runs_[0].attempted.empty());
  EXPECT_EQ(runs_[1].attempted, SourceCleanupAttempts{fd(4)});
  EXPECT_EQ(notes(), (std::vector<std::string>{"PANEL_BASELINE_BEGIN count=0", "PANEL_BASELINE_READY count=0",
                                               "PANEL_CANDIDATE_HISTORY count=1", "PANEL_CANDIDATE_HISTORY count=1",
                                               "PANEL_CLOSED count=0", "PANEL_CLEANUP_BEGIN count=0",
                                               "PANEL_DELAYED_RECHECK count=0", "PANEL_CLEANUP_END count=2"}));
  EXPECT_TRUE(session->bindings().empty());
}

TEST_F(SourceCleanupSessionTest, AnInvalidOrChangedSourceDisablesTheCleanup) {
  struct Case {
    const char* name;
    SourceCleanupCandidate second;
  };
  const Case cases[] = {
      {"another digest", {"/media/stick/DCP", std::string(64, 'b')}},
      {"upper-case digest", {"/media/stick/Other", std::string(64, 'A')}},
      {"short digest", {"/media/stick/Other", std::string(63, 'a')}},
      {"root not standard", {"/media/stick/./Other", kDigest}},
      {"root not absolute", {"media/stick/Other", kDigest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    runs_.clear();
    candidates_ = {{"/media/stick/DCP", {"/media/stick/DCP", kDigest}}, {"/media/stick/DCP/x", c.second}};
    const auto session = shown();
    browse(*session, "/media/stick/DCP");
    browse(*session, "/media/stick/DCP/x");
    EXPECT_EQ(session->disabledReason(), "SKIP_PANEL_SOURCE_IDENTITY_CHANGED");
    EXPECT_TRUE(session->bindings().empty());
    browse(*session, "/media/stick/DCP/y");
    close(*session);
    EXPECT_TRUE(runs_.empty());
    std::vector<std::string> lines = log.messages();
    lines.erase(lines.begin(), lines.end() - 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"PANEL_CLOSED count=0", "SKIP_PANEL_SOURCE_IDENTITY_CHANGED count=0"}));
  }
}

TEST_F(SourceCleanupSessionTest, ASlowProbeIsGivenUpAndTheCloseGoesOnWithTheBindingsItHas) {
  candidates_["/media/stick/DCP"] = {"/media/stick/DCP", kDigest};
  candidates_["/media/stick/slow1"] = {"/media/stick/slow1", kDigest};
  const auto session = shown();
  browse(*session, "/media/stick/DCP");
  browse(*session, "/media/stick/slow1");
  browse(*session, "/media/stick/slow2");
  close(*session);
  time_.release();
  time_.advance(2);
  EXPECT_EQ(probes(), (std::vector<std::string>{"/media/stick/DCP", "/media/stick/slow1", "/media/stick/slow2"}));
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].bindings, (SourceCleanupBindings{{"/media/stick/DCP", kDigest}}))
      << "the late answer of the held probe was dropped";
  const std::vector<std::string> lines = notes();
  const std::vector<std::string> expected = {"PANEL_CANDIDATE_HISTORY count=1", "PANEL_CLOSED count=0",
                                             "PANEL_DIRECTORY_NOT_BOUND count=0", "SKIP_PENDING_PANEL_CANDIDATES count=0",
                                             "PANEL_CLEANUP_BEGIN count=0"};
  EXPECT_TRUE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end());
  EXPECT_EQ(lines.back(), "PANEL_CLEANUP_END count=0");
}

TEST_F(SourceCleanupSessionTest, EndsEarlyWhenTheWorkspaceTurnsBusyOrAPassRunsOutOfTime) {
  candidates_["/media/stick/DCP"] = {"/media/stick/DCP", kDigest};
  {
    const auto session = shown();
    browse(*session, "/media/stick/DCP");
    close(*session, [this] { return runs_.empty(); });
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_EQ(notes().back(), "SKIP_PANEL_NOT_IDLE count=0") << "busy during the pause: no second pass, no end";
  }
  {
    LogCapture log;
    settings_.run = [this](const SourceCleanupBindings&, const SourceCleanupBaseline&,
                           std::shared_ptr<SourceCleanupBudget> budget, const SourceCleanupAttempts&, auto done) {
      SourceMediaCleanup::boundedValue<SourceCleanupAttempts>(
          time_.scheduling(), SourceMediaCleanup::kTimeout, std::move(budget),
          [this](const SourceCleanupBudget&) {
            time_.hold();
            return std::optional(SourceCleanupAttempts{fd(9)});
          },
          std::move(done));
    };
    const auto session = shown();
    browse(*session, "/media/stick/DCP");
    close(*session);
    EXPECT_EQ(log.messages().back(), "PANEL_CLEANUP_DEADLINE count=0");
  }
  {
    // A pass that fails is told as a failure, with the error's step and
    // errno, never as a pass that came too late.
    LogCapture log;
    settings_.run = [this](const SourceCleanupBindings&, const SourceCleanupBaseline&,
                           std::shared_ptr<SourceCleanupBudget> budget, const SourceCleanupAttempts&, auto done) {
      SourceMediaCleanup::boundedValue<SourceCleanupAttempts>(
          time_.scheduling(), SourceMediaCleanup::kTimeout, std::move(budget),
          [](const SourceCleanupBudget&) -> std::optional<SourceCleanupAttempts> {
            throw std::runtime_error("open /proc/77/fd: EACCES (Permission denied)");
          },
          std::move(done));
    };
    const auto session = shown();
    browse(*session, "/media/stick/DCP");
    close(*session);
    const std::vector<std::string> messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "PANEL_WORK_FAILED open /proc/77/fd: EACCES (Permission denied)");
    EXPECT_EQ(messages.back(), "PANEL_CLEANUP_FAILED count=0");
  }
}

TEST_F(SourceCleanupSessionTest, ACancelledOrUnshownSessionNeverCleansUp) {
  std::function<void(std::optional<SourceCleanupBaseline>)> captured;
  settings_.capture = [&](auto done) { captured = std::move(done); };
  const auto session = SourceCleanupSession::create(settings_);
  bool closedUnshown = false;
  session->close([] { return true; }, [&] { closedUnshown = true; });
  EXPECT_TRUE(closedUnshown);
  EXPECT_TRUE(notes().empty()) << "a session never shown notes nothing at close";

  bool prepared = false;
  session->prepare([&] { prepared = true; });
  session->cancel();
  captured(SourceCleanupBaseline{});
  EXPECT_TRUE(prepared);
  EXPECT_EQ(session->phase(), SourceCleanupSession::Phase::finished);
  bool closed = false;
  session->close([] { return true; }, [&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(notes(), (std::vector<std::string>{"PANEL_BASELINE_BEGIN count=0", "PANEL_CLEANUP_CANCELLED count=0"}));
}

TEST(SourceMediaCleanupBoundedValue, TheFirstOfWorkAndTimerResumesTheCallerOnce) {
  for (const bool workFirst : {true, false}) {
    SCOPED_TRACE(workFirst ? "work first" : "timer first");
    ManualScheduling time;
    std::vector<std::optional<int>> answers;
    SourceMediaCleanup::boundedValue<int>(
        time.scheduling(), 0.4, nullptr,
        [&, workFirst](const SourceCleanupBudget&) {
          if (!workFirst) time.hold();
          return std::optional(7);
        },
        [&](std::optional<int> answer) { answers.push_back(answer); });
    time.advance(0.4);
    time.release();
    time.advance(1);
    EXPECT_EQ(answers, (std::vector<std::optional<int>>{workFirst ? std::optional(7) : std::nullopt}));
  }
}

TEST(SourceCleanupSessionPhase, NamesEachPhaseAndNoOther) {
  for (const char* text : {"idle", "capturing", "displayed", "closing", "finished"}) {
    const auto phase = sourceCleanupPhaseNamed(text);
    ASSERT_TRUE(phase) << text;
    EXPECT_STREQ(name(*phase), text);
  }
  EXPECT_FALSE(sourceCleanupPhaseNamed("Idle"));
}

// Real helpers holding source files, and the system backend.
class SourceCleanupSessionSystemTest : public SourceCleanupSessionTest {
 protected:
  void SetUp() override {
    ::chmod(folder_.path().c_str(), 0755);
    std::ofstream(folder_.path() / "reel.mxf") << std::string(8192, 'x');
    ::chmod((folder_.path() / "reel.mxf").c_str(), 0644);
    // This test's own copy of the holder program: holders of other tests
    // running beside it are no allowed program here.
    fs::copy_file(MORVE_TEST_CLEANUP_HOLDER, program_);
    ::chmod(program_.c_str(), 0755);
    SourceCleanupSystemSettings& system = settings_.host.system;
    system.allowed = {{program_.string(), "test.holder"}};
    system.user = holderUser();
    struct stat status {};
    ::stat(program_.c_str(), &status);
    system.systemOwner = status.st_uid;
    settings_.host.self = {::getpid(), holderUser(), holderUser()};
    settings_.mediaFolders = {folder_.path().string() + "/"};
    candidates_[source()] = {source(), kDigest};
    settings_.capture = {};
    settings_.run = {};
  }

  std::string source() const { return (folder_.path() / "DCP").string(); }

  morve::testing::TemporaryFolder folder_{"morve-cleanup-session"};
  const fs::path program_ = folder_.path() / "holder";
};

TEST_F(SourceCleanupSessionSystemTest, OnLinuxTheBaselineStopsAtTheSystemCheckAndNothingIsCleaned) {
  Holder holder(program_.string(), {"read", (folder_.path() / "reel.mxf").string()});
  ASSERT_TRUE(holder.ready());
  const auto session = shown();
  browse(*session, source());
  close(*session);
  EXPECT_TRUE(probes().empty()) << "a session without a baseline binds nothing";
  EXPECT_EQ(notes(), (std::vector<std::string>{"PANEL_BASELINE_BEGIN count=0", "SKIP_OS count=0",
                                               "SKIP_PANEL_BASELINE_FAILED count=0", "PANEL_CLOSED count=0",
                                               "SKIP_PANEL_BASELINE_FAILED count=0"}));
}

TEST_F(SourceCleanupSessionSystemTest, ABaselineOfRealHoldersReachesTheEngineWhichStopsAtTheLinuxGate) {
  Holder holder(program_.string(), {"read", (folder_.path() / "reel.mxf").string()});
  ASSERT_TRUE(holder.ready());
  SourceMediaCleanup::Host acting = settings_.host;
  acting.osMajor = kSourceCleanupOsMajor;
  settings_.capture = [acting](auto done) { SourceMediaCleanup::capture(acting, std::move(done)); };
  const auto session = shown();
  browse(*session, source());
  close(*session);
  EXPECT_EQ(notes(), (std::vector<std::string>{"PANEL_BASELINE_BEGIN count=0", "PANEL_BASELINE_READY count=1",
                                               "PANEL_CANDIDATE_HISTORY count=1", "PANEL_CLOSED count=0",
                                               "PANEL_CLEANUP_BEGIN count=0", "SKIP_GATE pid=0",
                                               "PANEL_DELAYED_RECHECK count=0", "SKIP_GATE pid=0",
                                               "PANEL_CLEANUP_END count=0"}));
  EXPECT_TRUE(SourceCleanupSystem(settings_.host.system).observeProcess(holder.pid())) << "the holder was left alone";
}

}  // namespace
}  // namespace morve::app
