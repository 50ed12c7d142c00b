/*
 * Checks the values that open and answer a broker exchange: the first message built from a
 * binding, the ordinary and the terminal result, and the peer description with its admission rule.
 * Each test passes a few inputs to a factory, constructor or predicate and compares what comes
 * out, including fields that must stay empty or false. A session is absent from the opening
 * message and from the terminal result, while an ordinary result carries the one it was given.
 */
#include "core/model/broker_message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/model/broker_constants.h"
#include "core/model/broker_result.h"
#include "core/broker/validated_peer.h"

namespace morve {
namespace {

// Both have 64 characters but differ in content, so a digest taken from the wrong field shows up.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(BrokerMessageTest, OpeningMessageStartsTheJournalAtTheSourceAnchor) {
  V2BrokerBinding binding;
  binding.operationUUID = Uuid::random();
  // This anchor must come back as journalDigest: at sequence 1 there is no earlier message whose
  // digest could be used.
  binding.sourceJournalAnchor = kDigestB;
  const V2BrokerMessage message = V2BrokerMessage::opening(binding);
  EXPECT_EQ(message.protocolVersion, V2BrokerConstants::protocolVersion);
  EXPECT_EQ(message.binding, binding);
  EXPECT_EQ(message.sessionID, std::nullopt);
  EXPECT_EQ(message.sequence, 1u);
  EXPECT_EQ(message.phase, "BIND");
  EXPECT_EQ(message.journalState, "SOURCE_FROZEN");
  EXPECT_EQ(message.journalDigest, kDigestB);
}

TEST(BrokerResultTest, OrdinaryAnswersNeverClaimCompletionOrAuthority) {
  const Uuid session = Uuid::random();
  const V2BrokerResult result(true, "CONTROL_PLANE_ONLY", "BIND", session, 1, kDigestA,
                              V2BrokerTrustClass::developmentTest);
  EXPECT_TRUE(result.accepted());
  EXPECT_EQ(result.reason(), "CONTROL_PLANE_ONLY");
  EXPECT_EQ(result.phase(), "BIND");
  EXPECT_EQ(result.sessionID(), session);
  EXPECT_EQ(result.sequence(), 1u);
  EXPECT_EQ(result.journalDigest(), kDigestA);
  EXPECT_EQ(result.trustClass(), V2BrokerTrustClass::developmentTest);
  // No constructor argument asks for these three, so even an accepted answer must leave them
  // false.
  EXPECT_FALSE(result.physicalAuthority());
  EXPECT_FALSE(result.productionComplete());
  EXPECT_FALSE(result.ready());
}

TEST(BrokerResultTest, DurableTerminalAnswerIsCompleteWithoutSession) {
  // Only sequence and digest are passed in; the factory sets reason, phase and trust class itself.
  const V2BrokerResult result = V2BrokerResult::durableLiveTerminal(42, kDigestA);
  EXPECT_TRUE(result.accepted());
  EXPECT_EQ(result.reason(), "DURABLE_LIVE_TERMINAL_REPLAYED");
  EXPECT_EQ(result.phase(), "LIVE_SUCCESS_TERMINAL");
  EXPECT_EQ(result.sessionID(), std::nullopt);
  EXPECT_EQ(result.sequence(), 42u);
  EXPECT_EQ(result.journalDigest(), kDigestA);
  EXPECT_EQ(text(result.trustClass()), "PRODUCTION_TRUST");
  // Completion and physical authority are separate: a finished operation reports the first and
  // still not the second.
  EXPECT_FALSE(result.physicalAuthority());
  EXPECT_TRUE(result.productionComplete());
  EXPECT_TRUE(result.ready());
}

TEST(ValidatedPeerTest, SignedPeerIsProductionWithAllProcessFacts) {
  const Uuid connection = Uuid::random();
  const V2ValidatedPeer peer = V2ValidatedPeer::signedPeer(
      connection, std::string(V2BrokerConstants::appID), 501, 100004, 4242);
  EXPECT_EQ(peer.connectionID(), connection);
  EXPECT_EQ(peer.trustClass(), V2BrokerTrustClass::productionSigned);
  EXPECT_EQ(peer.signingIdentity(), "com.brindlemoss.qel-dcp-morve.roro.Runtime");
  EXPECT_EQ(peer.effectiveUID(), 501u);
  EXPECT_EQ(peer.auditSessionID(), 100004u);
  EXPECT_EQ(peer.processID(), 4242);
}

TEST(ValidatedPeerTest, DevelopmentFixtureHasNoProcessFactsAndAFreshConnection) {
  const V2ValidatedPeer first = V2ValidatedPeer::developmentFixture();
  // The second fixture is there to show that the connection ID is made per call and not shared.
  const V2ValidatedPeer second = V2ValidatedPeer::developmentFixture();
  EXPECT_EQ(first.trustClass(), V2BrokerTrustClass::developmentTest);
  EXPECT_EQ(first.signingIdentity(), "DEV_UNQUALIFIED");
  EXPECT_EQ(first.effectiveUID(), std::nullopt);
  EXPECT_EQ(first.auditSessionID(), std::nullopt);
  EXPECT_EQ(first.processID(), std::nullopt);
  EXPECT_NE(first.connectionID(), second.connectionID());
}

TEST(ValidatedPeerTest, AdmitsOnlyUnprivilegedProcessesInASession) {
  // Each refused row breaks one fact and keeps the other two valid, so it tests one rule alone.
  // Pid 2 is the lowest one admitted, since 1 and below are refused. 4294967295 is the largest
  // 32-bit value, which a plain check for nonzero would let through.
  const struct {
    const char* label;
    std::uint32_t uid;
    std::uint32_t session;
    std::int32_t pid;
    bool admitted;
  } cases[] = {
      {"ordinary user", 501, 3, 2, true},
      {"root", 0, 3, 4242, false},
      {"session 0", 501, 0, 4242, false},
      {"no session", 501, 4294967295U, 4242, false},
      {"init", 501, 3, 1, false},
      {"pid 0", 501, 3, 0, false},
      {"negative pid", 501, 3, -5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V2ValidatedPeer::isAdmissibleConnection(c.uid, c.session, c.pid), c.admitted)
        << c.label;
  }
}

}  // namespace
}  // namespace morve
