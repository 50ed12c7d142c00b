// The wait for the broker's source challenge: asked again while the broker
// says "not yet", and ended at once when the broker has ended the operation.
#include "runtime-client/source_reobservation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/model/broker_error.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using testing::expectBrokerError;
namespace orchestrator = V2SignedSourceAfterOrchestrator;

V2AlphaSourceChallengeReply notYet() { return {.accepted = false, .reason = "outOfOrder"}; }

V2AlphaSourceChallengeReply opened() {
  return {.accepted = true,
          .nonce = "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
          .reason = "BROKER_SOURCE_AFTER_SLOT_CREATED",
          .journalSequence = 7,
          .journalDigest = std::string(64, 'e')};
}

// An hour: only a safety net; every case ends long before it.
std::chrono::steady_clock::time_point farDeadline() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

TEST(SourceChallengeWait, EndsAtOnceWhenTheBrokerHasEndedTheOperation) {
  struct Case {
    const char* name;
    // What the broker's state says after each "not yet".
    std::vector<std::optional<std::string>> states;
    bool opens;
    int asked;
  };
  for (const Case& c : std::vector<Case>{
           {"opens after two refusals, the operation going on", {std::nullopt, std::nullopt}, true, 3},
           {"host return failed after the first refusal", {std::nullopt, "NATIVE_STAGE_RECOVERY_REQUIRED"}, false, 2},
           {"session already gone", {"untrustedPeer"}, false, 1},
       }) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    std::size_t looked = 0;
    const auto prepare = [&]() -> std::optional<V2AlphaSourceChallengeReply> {
      ++asked;
      return asked > static_cast<int>(c.states.size()) ? opened() : notYet();
    };
    const auto ended = [&]() -> std::optional<std::string> { return c.states.at(looked++); };
    if (c.opens) {
      const V2SignedSourceAfterChallenge challenge =
          orchestrator::waitForChallenge(prepare, farDeadline(), 0.01, "BROKER_SOURCE_AFTER_SLOT_CREATED", ended);
      EXPECT_EQ(challenge.sequence(), 7);
    } else {
      ::testing::internal::CaptureStderr();
      expectBrokerError(
          [&] { orchestrator::waitForChallenge(prepare, farDeadline(), 0.01, "BROKER_SOURCE_AFTER_SLOT_CREATED", ended); },
          V2BrokerErrorCode::productionUnavailable);
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("V2_SIGNED_SOURCE_CHALLENGE_REJECT operationEnded reason=" + *c.states.back() + "\n"),
                std::string::npos)
          << said;
    }
    EXPECT_EQ(asked, c.asked);
  }
}

// Once the broker's operation stands where the wait is counted from, the
// asks keep their rhythm from that moment: ask k after it starts no sooner
// than k intervals on, however long the asks before it took, and the wait
// still ends on the broker's opening.
TEST(SourceChallengeWait, KeepsItsRhythmFromWhereTheWaitStarted) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::milliseconds(20);
  std::vector<Clock::time_point> asks;
  std::optional<Clock::time_point> startedAt;
  const auto prepare = [&]() -> std::optional<V2AlphaSourceChallengeReply> {
    asks.push_back(Clock::now());
    // Each ask takes a while, as a busy broker's answers do.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return asks.size() > 6 ? opened() : notYet();
  };
  const auto ended = [] { return std::optional<std::string>(); };
  // The release shows from the second look on.
  int looks = 0;
  const auto started = [&] {
    if (++looks < 2) return false;
    if (!startedAt) startedAt = Clock::now();
    return true;
  };
  const V2SignedSourceAfterChallenge challenge =
      orchestrator::waitForChallenge(prepare, farDeadline(), 0.02, "BROKER_SOURCE_AFTER_SLOT_CREATED", ended, started);
  EXPECT_EQ(challenge.sequence(), 7);
  ASSERT_EQ(asks.size(), 7u);
  ASSERT_TRUE(startedAt);
  for (std::size_t k = 2; k < asks.size(); ++k) {
    EXPECT_GE(asks[k], *startedAt + kInterval * static_cast<int>(k - 1) - std::chrono::milliseconds(1)) << k;
  }
}

}  // namespace
}  // namespace morve
