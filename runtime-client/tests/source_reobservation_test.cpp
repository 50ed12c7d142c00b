// The wait for the broker's source challenge: asked again while the broker
// says "not yet", and ended at once when the broker has ended the operation.
#include "runtime-client/source_reobservation.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace morve
