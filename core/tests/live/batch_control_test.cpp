/*
 * Tests the control calls made beside a running batch: the peer check, the diagnostics, the
 * cooperative stop, stage evidence and the facts about the qualified source. Each test gets a
 * bound batch from the fixture, and the calls run through onQueue because they read or change the
 * core's state. Refusals are compared by their exact error code, since the same call can be
 * refused for different reasons depending on how far the batch has come.
 */
#include "core/live/batch_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/live/batch_evidence.h"
#include "core/live/batch_road.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

class BatchControlTest : public BatchSceneTest {
 protected:
  // Brings the batch past capture and activation to the point where the writer has let go of the
  // target. The writer has to finish before the ticks, as the stage waits for its release.
  void runToWriterReleased() {
    batch_->prepareCaptureActivate();
    live().writer().finish();
    ASSERT_TRUE(live().tickUntil(Stage::writerReleased));
  }
};

// The control peer is the session's own client for the whole session, at
// any journal position; any other fact of the peer refuses it.
TEST_F(BatchControlTest, OnlyTheSessionsOwnClientPassesTheControlPeerCheck) {
  batch_->advance();  // the journal moved on since the bind
  const Uuid operation = batch_->harness().operation();
  const Uuid session = batch_->harness().sessionID();
  const V2ValidatedPeer own = batch_->peer();
  struct Case {
    const char* name;
    V2ValidatedPeer peer;
    Uuid operation;
    Uuid session;
    bool passes;
  };
  // Keeps the connection and the trust class of the real client, so a row built with it differs
  // from that client in just the one value it changes, such as process 4243 in place of 4242.
  const auto with = [&](std::optional<std::uint32_t> uid, std::optional<std::uint32_t> audit,
                        std::optional<std::int32_t> pid, std::string identity) {
    return V2ValidatedPeer(own.connectionID(), V2BrokerTrustClass::productionSigned, std::move(identity), uid, audit,
                           pid);
  };
  const std::string id(BatchScene::kRuntimeIdentity);
  // The last two rows pass the genuine peer with a foreign operation or session: being the right
  // client is not enough without the right identifiers.
  const std::vector<Case> cases = {
      {"own client", own, operation, session, true},
      {"other process", with(501, 100007, 4243, id), operation, session, false},
      {"no process id", with(501, 100007, std::nullopt, id), operation, session, false},
      {"other audit session", with(501, 100008, 4242, id), operation, session, false},
      {"other signing identity", with(501, 100007, 4242, id + ".x"), operation, session, false},
      {"other connection",
       V2ValidatedPeer(Uuid::random(), V2BrokerTrustClass::productionSigned, id, 501, 100007, 4242), operation,
       session, false},
      {"development peer", V2ValidatedPeer::developmentFixture(own.connectionID()), operation, session, false},
      {"other operation", own, Uuid::random(), session, false},
      {"other session", own, operation, Uuid::random(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = brokerErrorOf([&] {
      // The refusal is thrown inside the queue and caught outside it, so onQueue has to hand the
      // exception on to its caller. On success the check returns the session's binding, not just a
      // yes.
      onQueue([&] {
        EXPECT_EQ(V2BatchControl::s4ValidateControlPeer(*core(), c.peer, c.operation, c.session),
                  batch_->harness().binding());
      });
    });
    if (c.passes) {
      EXPECT_FALSE(error);
    } else {
      EXPECT_EQ(error, Code::untrustedPeer);
    }
  }
}

TEST_F(BatchControlTest, TheDiagnosticsOfAnUnreadOperationHaveNoRowsAndNoVerifier) {
  const Uuid unread = Uuid::random();
  const Json document = onQueue([&] { return V2BatchControl::s4DiagnosticSnapshot(*core(), unread); });
  EXPECT_EQ(document.at("schema"), "s4_broker_diagnostics_v1");
  EXPECT_EQ(document.at("operationId"), unread.lowercase());
  EXPECT_TRUE(document.at("observedAt").is_number_float());
  EXPECT_EQ(document.at("journalRows"), Json::array());
  EXPECT_EQ(document.at("journalScope"), "last6 already-read verified rows; not full journal");
  EXPECT_EQ(document.at("verifier"), (Json{{"state", "NOT_OBSERVED"}}));
  // The six keys are the ones checked above; a further key in the document needs a change here
  // too.
  EXPECT_EQ(document.size(), 6u);

  // The bound operation's journal was read: its last rows are listed.
  batch_->harness().rows();
  // The verifier state passed in replaces the NOT_OBSERVED default unchanged.
  const Json bound = onQueue([&] {
    return V2BatchControl::s4DiagnosticSnapshot(*core(), batch_->harness().operation(), Json{{"state", "PASS"}});
  });
  EXPECT_FALSE(bound.at("journalRows").empty());
  EXPECT_LE(bound.at("journalRows").size(), 6u);
  EXPECT_EQ(bound.at("verifier"), (Json{{"state", "PASS"}}));
}

// The first cooperative stop publishes the client's cancel; the next only
// asks the running verifier again. A stop for another session does nothing.
TEST_F(BatchControlTest, ACooperativeStopCancelsOnceAndStopsTheVerifier) {
  runToWriterReleased();
  // A verifier has to be enrolled for the stop requests to have a receiver that counts them.
  live().enrolVerifier();
  const Uuid operation = batch_->harness().operation();
  onQueue([&] {
    // The random session must be tried first: once the genuine stop has set cancelRequested, the
    // flag could no longer show that the foreign stop was ignored. The foreign stop is also
    // silent, with no error raised.
    V2BatchControl::s4RequestCooperativeStop(core(), batch_->peer(), operation, Uuid::random());
    EXPECT_FALSE(core_test::stateOf(*core()).cancelRequested) << "another session";
    V2BatchControl::s4RequestCooperativeStop(core(), batch_->peer(), operation, batch_->harness().sessionID());
    EXPECT_TRUE(core_test::stateOf(*core()).cancelRequested);
  });
  // The cancel is visible on disk as a CANCEL entry in the control directory, besides the flag in
  // the core.
  EXPECT_TRUE(std::filesystem::exists(batch_->tree().control() + "/CANCEL"));
  EXPECT_EQ(live().registry().verifierStopRequests, 1);
  onQueue([&] {
    V2BatchControl::s4RequestCooperativeStop(core(), batch_->peer(), operation, batch_->harness().sessionID());
  });
  EXPECT_EQ(live().registry().verifierStopRequests, 2);
}

TEST_F(BatchControlTest, WriterEvidenceIsGoneOnceAnotherRowFollowsTheWritersRelease) {
  runToWriterReleased();
  // The writer's release is still the newest row here, so the evidence can be given.
  onQueue([&] { EXPECT_NO_THROW(V2BatchStageEvidence::s4NativeStageEvidence(*core(), "writer")); });
  // A later native effect row, journaled under the anchor.
  onQueue([&] { live().lifetime()->record(V2BrokerNativeEffect::freshTargetObserved, "later-row"); });
  // The refusal is journalMismatch because the journal moved on. Once a verifier is enrolled, the
  // same question is answered with outOfOrder instead, as the road test shows.
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { V2BatchStageEvidence::s4NativeStageEvidence(*core(), "writer"); }); }),
            Code::journalMismatch);
}

TEST_F(BatchControlTest, QualifiedSourceFactsRequireTheUnrevokedManifest) {
  onQueue([&] {
    EXPECT_EQ(V2BatchControl::s4QualifiedSourceSnapshotDigest(*core(), batch_->provider()), std::string(64, 'a'));
    EXPECT_NO_THROW(V2BatchControl::s4RequireParallelFolderSource(*core(), batch_->provider()));
    // Terminal digest and capture release both depend on progress this batch has not made: it is
    // neither terminalized nor captured, so both answer outOfOrder.
    EXPECT_EQ(brokerErrorOf([&] { V2BatchControl::s4TerminalDigest(core(), batch_->harness().binding()); }),
              Code::outOfOrder)
        << "not terminalized";
    EXPECT_EQ(brokerErrorOf([&] { V2BatchControl::s4ReleaseCaptureOnly(core()); }), Code::outOfOrder)
        << "nothing captured";
    // Revoking comes last because the successful reads above need the manifest intact. Afterwards
    // the same two source calls are refused, each with its own code: bindingDrift for the digest,
    // productionUnavailable for the parallel folder source.
    core_test::stateOf(*core()).qualifiedManifest->revoke();
    EXPECT_EQ(brokerErrorOf([&] { V2BatchControl::s4QualifiedSourceSnapshotDigest(*core(), batch_->provider()); }),
              Code::bindingDrift);
    EXPECT_EQ(brokerErrorOf([&] { V2BatchControl::s4RequireParallelFolderSource(*core(), batch_->provider()); }),
              Code::productionUnavailable);
  });
}

}  // namespace
}  // namespace morve
