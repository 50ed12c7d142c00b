// A broker killed at each journal append of a live write: on restart the
// journal either proves the success that happened or is closed by the orphan
// terminal, and the disk is free again. Never a success that did not happen.
//
// The write runs in a fresh run of this test program, which kills itself
// right after the chosen row is flushed: every test of this program shares
// one fsync, which counts the flushes of journal files only while the crash
// variable is set and otherwise just flushes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/broker/terminal_replay.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/tests/broker/ledger_test_support.h"
#include "core/tests/live/live_road_replay.h"
#include "core/tests/live/live_test_support.h"
#include "platform/testing/privileged.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temporary_folder.h"

namespace {

std::atomic<long> crashAfterFlush{0};
std::atomic<long> journalFlushes{0};

bool isJournal(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(length));
  return path.size() > 6 && path.ends_with(".jsonl");
}

}  // namespace

extern "C" int fsync(int fd) {
  const int result = static_cast<int>(::syscall(SYS_fsync, fd));
  const long at = crashAfterFlush.load();
  if (at > 0 && result == 0 && isJournal(fd) && journalFlushes.fetch_add(1) + 1 == at) {
    ::kill(::getpid(), SIGKILL);
  }
  return result;
}

namespace morve {
namespace {

using namespace live_test;
namespace fs = std::filesystem;

constexpr const char* kCrashAt = "MORVE_LIVE_CRASH_AT";
constexpr const char* kCrashFolder = "MORVE_LIVE_CRASH_FOLDER";
// "rendezvous" when the write runs over the rendezvous registry.
constexpr const char* kCrashRegistry = "MORVE_LIVE_CRASH_REGISTRY";
constexpr int kCrashReportFd = 3;

// The facts a restarted broker knows of the operation, written by the run
// before its write begins: loop device, journal folder and session, one per
// line, then the operation's binding.
struct Facts {
  std::string loop;
  std::string ledgerFolder;
  std::string session;
  std::string binding;
};

Facts readFacts(const fs::path& file) {
  Facts facts;
  std::ifstream in(file);
  std::getline(in, facts.loop);
  std::getline(in, facts.ledgerFolder);
  std::getline(in, facts.session);
  for (std::string line; std::getline(in, line);) facts.binding += line + "\n";
  return facts;
}

// The fresh run: the whole successful write, killed at the chosen flush.
class CrashingWrite : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* at = std::getenv(kCrashAt);
    const char* folder = std::getenv(kCrashFolder);
    if (at == nullptr || folder == nullptr) return;
    const char* registry = std::getenv(kCrashRegistry);
    const bool rendezvous = registry != nullptr && std::string_view(registry) == "rendezvous";
    try {
      run(folder, std::atol(at), rendezvous);
    } catch (const std::exception& error) {
      testing::reportToFirstRun(kCrashReportFd, std::string("error ") + error.what(), 4);
    }
  }

  static void run(const char* folder, long at, bool rendezvous) {
    auto scene = std::make_unique<LiveScene>(rendezvous ? LiveScene::Registry::rendezvous
                                                        : LiveScene::Registry::standIn);
    if (!scene->whyNot.empty()) testing::reportToFirstRun(kCrashReportFd, "skip " + scene->whyNot, 3);
    {
      std::ofstream facts(fs::path(folder) / "facts");
      facts << scene->loop().path() << "\n"
            << scene->harness().folder().path().string() << "\n"
            << scene->harness().sessionID().lowercase() << "\n"
            << bindingLines(scene->harness().binding());
    }
    scene->installEnableRecord();
    crashAfterFlush = at;
    journalFlushes = 0;
    if (rendezvous) {
      scene->runSuccessfulWriteWithCarriers();
    } else {
      scene->runSuccessfulWrite();
    }
    crashAfterFlush = 0;
    // Ends like a crash after the last row: what is left (the journal, the
    // loop device) is the first run's to look at and clear.
    testing::reportToFirstRun(kCrashReportFd, "completed", 0);
  }
};

[[maybe_unused]] const auto* const kCrashingWrite =
    ::testing::AddGlobalTestEnvironment(new CrashingWrite);

// Over the stand-in registry, or over the rendezvous registry with carriers
// that print the guest's transcripts (their processes die with the broker).
class LiveCrashTest : public ::testing::TestWithParam<LiveScene::Registry> {
 protected:
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "needs root: attaches loop devices";
  }

  struct Outcome {
    std::vector<Json> rows;
    std::vector<std::string> phasesAfterRestart;
    bool diskFree = false;
    bool replayProves = false;
    std::string report;
  };

  // Runs the write killed after flush `at` (0: never), then does what a
  // restarted broker does with the journal it finds.
  Outcome crashAt(long at) {
    Outcome outcome;
    testing::TemporaryFolder crash("mlc");
    const fs::path tmp = crash.path() / "t";
    fs::create_directories(tmp);
    const testing::FreshRun run = testing::runTestProgramAgain(
        {std::string(kCrashAt) + "=" + std::to_string(at),
         std::string(kCrashFolder) + "=" + crash.path().string(), "TMPDIR=" + tmp.string(),
         std::string(kCrashRegistry) + "=" +
             (GetParam() == LiveScene::Registry::rendezvous ? "rendezvous" : "stand-in")},
        kCrashReportFd);
    outcome.report = run.report.empty() ? "exit " + std::to_string(run.exitStatus) : run.report;
    const Facts facts = readFacts(crash.path() / "facts");
    if (facts.loop.empty()) return outcome;

    // The dead broker's carriers see their channel close and go.
    LiveScene::waitUntil([&] {
      const UniqueFd exclusive(::open(facts.loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
      return exclusive.valid();
    });
    outcome.diskFree = true;

    const V2BrokerBinding binding = bindingOfLines(facts.binding);
    const Uuid session = *Uuid::parse(facts.session);
    auto ledger = std::make_shared<V2BrokerLedger>(facts.ledgerFolder,
                                                   static_cast<std::uint32_t>(::geteuid()));
    const auto core = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
    const auto retirement = std::make_shared<GoneCarriers>();
    core->stateQueue()->sync([&] {
      outcome.rows = ledger->rows(binding.operationUUID);
      try {
        V2LiveTerminalReplayProof::validate(
            outcome.rows, V2LiveTerminalReplayProof::Expected::fromBinding(binding, session));
        outcome.replayProves = true;
      } catch (const V2LiveTerminalReplayError&) {
      }
      if (!outcome.replayProves) {
        // No success is proven: the operation's client is gone for good.
        core->installCarrierRetirement(retirement);
        const Json& last = outcome.rows.back();
        core_test::stateOf(*core).orphaned = V2BrokerCore::Session{
            .binding = binding,
            .connectionID = Uuid::random(),
            .peerIdentity = "com.brindlemoss.qel-dcp-morve.roro.Runtime",
            .trustClass = V2BrokerTrustClass::productionSigned,
            .requestingUID = std::nullopt,
            .requestingAuditSessionID = std::nullopt,
            .requestingPID = std::nullopt,
            .sessionID = session,
            .phase = V2BrokerPhase::destructiveIntentDurable,
            .sequence = outcome.rows.size(),
            .journalDigest = last.at("digest").get<std::string>(),
            .effectAnchor = nullptr};
        core->finishOrphanedAfterCleanup();
      }
      for (const Json& row : ledger->rows(binding.operationUUID)) {
        outcome.phasesAfterRestart.push_back(row.at("phase").get<std::string>());
      }
    });
    std::system(("losetup -d '" + facts.loop + "' 2>/dev/null").c_str());
    return outcome;
  }

  struct GoneCarriers : V2BrokerCarrierRetirement {
    bool canTeardown(const Uuid&) const override { return true; }
    void teardownAfterObservedExit(const Uuid&) override {}
  };
};

TEST_P(LiveCrashTest, EveryCrashPointEndsInTheTerminalTheJournalProves) {
  const Outcome whole = crashAt(0);
  if (whole.report.starts_with("skip ")) MORVE_SKIP_PRIVILEGED() << whole.report.substr(5);
  ASSERT_EQ(whole.report, "completed");
  ASSERT_TRUE(whole.replayProves);
  const std::size_t appends = whole.rows.size();
  ASSERT_EQ(whole.rows.back().at("phase"), "LIVE_SUCCESS_TERMINAL");

  // The five rows before the lifetime belong to the request side and are
  // written before the flushes are counted; every append of the lifetime and
  // its terminal is a crash point.
  constexpr std::size_t kBeforeLifetime = 5;
  for (std::size_t at = 1; kBeforeLifetime + at <= appends; ++at) {
    SCOPED_TRACE("killed after the lifetime's append " + std::to_string(at));
    const Outcome outcome = crashAt(static_cast<long>(at));
    ASSERT_EQ(outcome.rows.size(), kBeforeLifetime + at) << outcome.report;
    EXPECT_TRUE(outcome.diskFree);
    if (kBeforeLifetime + at == appends) {
      EXPECT_TRUE(outcome.replayProves) << "the success row was durable";
      EXPECT_EQ(outcome.phasesAfterRestart.back(), "LIVE_SUCCESS_TERMINAL");
    } else {
      EXPECT_FALSE(outcome.replayProves);
      ASSERT_GE(outcome.phasesAfterRestart.size(), 2u);
      EXPECT_EQ(outcome.phasesAfterRestart.back(), "RECOVERY_REQUIRED_TERMINAL");
      EXPECT_EQ(outcome.phasesAfterRestart[outcome.phasesAfterRestart.size() - 2],
                "RECOVERY_REQUIRED_CLIENT_DISCONNECT");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Registries, LiveCrashTest,
                         ::testing::Values(LiveScene::Registry::standIn, LiveScene::Registry::rendezvous),
                         [](const ::testing::TestParamInfo<LiveScene::Registry>& info) {
                           return info.param == LiveScene::Registry::rendezvous ? "Rendezvous" : "StandIn";
                         });

}  // namespace
}  // namespace morve
