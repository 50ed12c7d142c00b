// Crash points of the ledger: a fresh process runs one operation's journal
// (its first row, an authorization form's reservation, further rows) and is
// killed with SIGKILL at each write, fsync, link, unlink and truncation it
// makes in the ledger folder, one run per point. After every kill a new
// ledger must load exactly a prefix of the run's chain holding every row the
// process confirmed (or find no journal when it confirmed none), and must be
// able to carry the operation on to the end of the chain: never a changed
// chain, never a wedged operation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/ledger.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/testing/crash_points.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using namespace ledger_test;
using Code = V2BrokerErrorCode;

constexpr const char* kCrashFolderVariable = "MORVE_LEDGER_CRASH_FOLDER";
constexpr int kConfirmedFd = testing::kCrashReportDescriptor;

const Uuid kOperation = *Uuid::parse("3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a");
const Uuid kSession = *Uuid::parse("0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d");
const std::string kFormDigest(64, 'e');

// The rows of the run after its first, in order.
struct Step {
  const char* phase;
  V2LedgerAppend optional;
};

std::vector<Step> laterRows() {
  const Session session{.id = kSession, .formDigest = kFormDigest};
  return {
      {"PREFLIGHT_ACCEPTED", {}},
      {"HUMAN_READY_PENDING", {}},
      {"DESTRUCTIVE_INTENT_DURABLE", {.authorizationFormDigest = kFormDigest}},
      {"NATIVE_EFFECT_DA_OPENED", nativeEffectRow(session, V2BrokerNativeEffect::daOpened)},
  };
}

// Carries the operation on from the rows `ledger` holds to the end of the
// run; `confirmed` hears of each step once it returned.
void runOperation(V2BrokerLedger& ledger, const std::function<void(const std::string&)>& confirmed) {
  Chain chain{.operation = kOperation};
  if (ledger.exists(kOperation)) {
    for (const Json& row : ledger.rows(kOperation)) {
      chain.digests.push_back(row.at("digest").get<std::string>());
    }
    chain.previous = chain.digests.back();
    chain.sequence = static_cast<std::int64_t>(chain.digests.size());
  } else {
    confirmed(chain.append(ledger, "OPERATION_BOUND"));
  }
  try {
    ledger.reserveAuthorizationForm(kFormDigest, kOperation, kSession);
    confirmed("reserved");
  } catch (const V2BrokerError& error) {
    // Reserved before the crash: the form stays spent.
    if (error.code() != Code::replay) throw;
  }
  const std::vector<Step> rows = laterRows();
  for (std::size_t index = static_cast<std::size_t>(chain.sequence) - 1; index < rows.size(); ++index) {
    confirmed(chain.append(ledger, rows[index].phase, rows[index].optional));
  }
}

// Started again with the variable set, this test program is the process
// that gets killed: it runs the operation in the named folder, writing each
// confirmed step on descriptor 3 as it returns.
class CrashingRun : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(kCrashFolderVariable);
    if (folder == nullptr) return;
    int status = 0;
    try {
      V2BrokerLedger ledger(folder, static_cast<std::uint32_t>(::getuid()));
      runOperation(ledger, [](const std::string& step) {
        const std::string line = step + "\n";
        if (::write(kConfirmedFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      });
    } catch (const std::exception&) {
      status = 1;
    }
    ::_exit(status);
  }
};

[[maybe_unused]] const auto* const kCrashingRun = ::testing::AddGlobalTestEnvironment(new CrashingRun);

struct KilledRun {
  std::vector<std::string> confirmed;
  std::size_t steps = 0;  // step calls seen (the last one not made when killed)
  bool killed = false;
  bool exitedCleanly = false;
  bool traced = false;  // the child stopped for its tracer at its exec
};

// Runs the operation in a fresh, traced copy of this program and kills it
// with SIGKILL as it enters its `killAt`-th step call (0: never).
KilledRun runKilledAt(const std::filesystem::path& folder, std::size_t killAt) {
  const testing::KilledRun run =
      testing::runKilledAt(folder, std::string(kCrashFolderVariable) + "=" + folder.string(), killAt);
  return {.confirmed = linesOf(run.reported),
          .steps = run.steps,
          .killed = run.killed,
          .exitedCleanly = run.exitedCleanly,
          .traced = run.traced};
}

// The whole run's chain, as an uninterrupted run writes it.
std::vector<std::string> fullChain() {
  const TemporaryFolder folder;
  V2BrokerLedger ledger(folder.path(), static_cast<std::uint32_t>(::getuid()));
  std::vector<std::string> steps;
  runOperation(ledger, [&](const std::string& step) { steps.push_back(step); });
  return steps;
}

std::vector<std::string> digestsOnly(const std::vector<std::string>& steps) {
  std::vector<std::string> digests;
  for (const std::string& step : steps) {
    if (step != "reserved") digests.push_back(step);
  }
  return digests;
}

TEST(LedgerCrashPoints, EveryKillLeavesAPrefixOfTheChainThatCarriesOn) {
  const std::vector<std::string> chain = digestsOnly(fullChain());
  ASSERT_EQ(chain.size(), laterRows().size() + 1);

  // An uninterrupted run counts the steps, and is the last crash point's
  // limit: every point from the first step call to the last gets its run.
  const TemporaryFolder probe;
  const KilledRun whole = runKilledAt(probe.path(), 0);
  if (!whole.traced) MORVE_SKIP_PRIVILEGED() << "this machine does not let a process trace its child (ptrace)";
  ASSERT_TRUE(whole.exitedCleanly) << "the traced run did not finish";
  ASSERT_EQ(digestsOnly(whole.confirmed), chain);
  ASSERT_GT(whole.steps, 2 * chain.size());

  const LogCapture quiet;
  for (std::size_t killAt = 1; killAt <= whole.steps; ++killAt) {
    const TemporaryFolder folder;
    const KilledRun run = runKilledAt(folder.path(), killAt);
    ASSERT_TRUE(run.killed) << "step " << killAt;
    const std::vector<std::string> confirmed = digestsOnly(run.confirmed);
    ASSERT_LE(confirmed.size(), chain.size());

    V2BrokerLedger ledger(folder.path(), static_cast<std::uint32_t>(::getuid()));
    std::vector<std::string> loaded;
    if (ledger.exists(kOperation)) {
      std::optional<Code> refused;
      try {
        loaded = digestsOf(ledger.rows(kOperation));
      } catch (const V2BrokerError& error) {
        refused = error.code();
      }
      ASSERT_EQ(refused, std::nullopt) << "killed at step " << killAt << ": the reload was refused";
    }
    // A prefix of the chain, holding every confirmed row.
    ASSERT_LE(loaded.size(), chain.size()) << "killed at step " << killAt;
    EXPECT_EQ(loaded, std::vector<std::string>(chain.begin(), chain.begin() + loaded.size()))
        << "killed at step " << killAt << ": a changed chain";
    EXPECT_GE(loaded.size(), confirmed.size()) << "killed at step " << killAt << ": a confirmed row was lost";

    // Nothing half-made is left, and the operation carries on to the end.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".morve-"))
          << "killed at step " << killAt << ": " << entry.path().filename();
    }
    std::vector<std::string> carriedOn;
    EXPECT_NO_THROW(runOperation(ledger, [&](const std::string& step) { carriedOn.push_back(step); }))
        << "killed at step " << killAt << ": the operation is wedged";
    EXPECT_EQ(digestsOf(ledger.rows(kOperation)), chain) << "killed at step " << killAt;
    const Bytes reservation =
        readSmallFileAt(openDirectory(folder.path()).get(), "auth-form-" + kFormDigest + ".json", 4096);
    EXPECT_NE(toText(reservation).find(kOperation.lowercase()), std::string::npos) << "killed at step " << killAt;
  }
}

}  // namespace
}  // namespace morve
