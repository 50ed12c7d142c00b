#include "core/live/append_handover.h"

#include <gtest/gtest.h>

#include <string>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/live/batch_road.h"
#include "core/model/broker_constants.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

class AppendHandOverTest : public BatchSceneTest {
 protected:
  void SetUp() override {
    BatchSceneTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    batch_->advance();
    batch_->submit();
    onQueue([&] { core_test::stateOf(*core()).appendSourceObservationOperation = batch_->harness().operation(); });
  }

  AppendDispatchBinding binding() {
    const V2BrokerBinding& bound = batch_->harness().binding();
    return {.operationId = bound.operationUUID.lowercase(),
            .attemptId = Uuid::random().lowercase(),
            .targetIdentity = bound.targetTokenDigest,
            .generation = bound.targetGeneration,
            .sourceDigest = bound.manifestDigest,
            .profileDigest = bound.profileDigest,
            .capacity = kStickBytes,
            .logicalSector = 512,
            .filesystem = "EXT3"};
  }

  // Closes what the dispatcher owns and ends the operation's append
  // context, as the capture provider's close and receipt actions do.
  void finishAppend(const std::shared_ptr<AppendDispatcher>& dispatcher) {
    if (dispatcher->ownsTarget()) dispatcher->closeMaster();
    onQueue([&] {
      core_test::stateOf(*core()).appendSourceObservationOperation = batch_->harness().operation();
      V2AppendHandOver::appendReleaseContext(core(), dispatcher);
    });
    seal(dispatcher);
    onQueue([&] { V2AppendHandOver::appendFinishSourceContext(core()); });
    batch_->live().lifetime().reset();
  }

  // Seals the (unfinished, so failed) append's receipt and report, as the
  // capture provider's receipt action does once the return was decided.
  void seal(const std::shared_ptr<AppendDispatcher>& dispatcher) {
    dispatcher->returnFailure("TEST_ENDS_WITHOUT_RETURN");
    dispatcher->persistReceipt(dispatcher->binding(), Uuid::random().lowercase(),
                               receipts_.path() / (dispatcher->binding().operationId + "-receipt.json"),
                               receipts_.path() / (dispatcher->binding().operationId + "-report.json"));
  }

  testing::TemporaryFolder receipts_;
};

TEST_F(AppendHandOverTest, ABindingOfAnotherOperationOrSizeMovesNothing) {
  AppendDispatchBinding upper = binding();
  for (char& c : upper.operationId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  AppendDispatchBinding larger = binding();
  larger.capacity += 1;
  AppendDispatchBinding otherSource = binding();
  otherSource.sourceDigest = core_test::digestOf('9');
  for (const AppendDispatchBinding& refused : {upper, larger, otherSource}) {
    EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { V2AppendHandOver::appendTakeCaptured(core(), refused); }); }),
              Code::bindingDrift);
  }
  onQueue([&] {
    EXPECT_FALSE(V2AppendHandOver::dispatcherOf(*batch_->live().lifetime()));
    EXPECT_TRUE(V2BatchRoad::s4CapturedStage(*core()));
  });
  EXPECT_FALSE(batch_->live().diskFree());
}

// The captured target goes to the dispatcher, which closes it; the release
// journals the append terminal row before the operation counts as
// terminalized, and the finish clears the slot once the receipt exists.
TEST_F(AppendHandOverTest, TheDispatcherOwnsAndClosesTheTargetAndTheReleaseIsJournaled) {
  const auto [bytes, rdev] = onQueue([&] { return V2AppendHandOver::appendFrozenSource(*core()); });
  EXPECT_FALSE(bytes.empty());
  EXPECT_NE(rdev, 0u);

  const AppendDispatchBinding bound = binding();
  const auto dispatcher = onQueue([&] { return V2AppendHandOver::appendTakeCaptured(core(), bound); });
  ASSERT_TRUE(dispatcher);
  const auto witness = onQueue([&] { return V2AppendHandOver::appendReturnWitness(core(), bound); });
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { V2AppendHandOver::appendTakeCaptured(core(), bound); }); }),
            Code::outOfOrder)
      << "the dispatcher owns the descriptor and the claim now";
  onQueue([&] {
    EXPECT_TRUE(V2AppendHandOver::appendNativeOwnersTransferredAndClosed(*batch_->live().lifetime()));
    EXPECT_FALSE(batch_->live().lifetime()->nativeResourcesReleased()) << "the dispatcher is still held";
    EXPECT_FALSE(witness->serviceClosed());
    EXPECT_EQ(brokerErrorOf([&] { V2AppendHandOver::appendReleaseContext(core(), dispatcher); }), Code::outOfOrder)
        << "before the dispatcher closed its owners";
    EXPECT_FALSE(core_test::stateOf(*core()).appendOwnersClosed);
  });
  EXPECT_FALSE(batch_->live().diskFree());

  dispatcher->closeMaster();
  EXPECT_TRUE(batch_->live().diskFree());
  const Uuid operation = batch_->harness().operation();
  onQueue([&] {
    V2AppendHandOver::appendReleaseContext(core(), dispatcher);
    EXPECT_TRUE(core()->terminalizedOperations().contains(operation));
    EXPECT_TRUE(witness->serviceClosed());
    // Not yet: no receipt.
    V2AppendHandOver::appendFinishSourceContext(core());
    EXPECT_TRUE(core_test::stateOf(*core()).active);
  });
  EXPECT_EQ(batch_->live().phases().back(), V2AppendHandOver::terminalPhase);

  seal(dispatcher);
  onQueue([&] {
    V2AppendHandOver::appendFinishSourceContext(core());
    EXPECT_FALSE(core_test::stateOf(*core()).active);
    EXPECT_FALSE(core_test::stateOf(*core()).appendSourceObservationOperation);
    EXPECT_FALSE(core()->liveLifetime());
    EXPECT_FALSE(witness->serviceClosed()) << "no longer under observation";
  });
  batch_->live().lifetime().reset();
}

// A client lost after the hand-over leaves the target with the dispatcher:
// the lifetime neither changes its stage nor starts a cleanup that could
// only wait on the dispatcher, and the dispatcher's own close frees the disk.
TEST_F(AppendHandOverTest, ALostClientLeavesTheHandedOverTargetToTheDispatcher) {
  const auto dispatcher = onQueue([&] { return V2AppendHandOver::appendTakeCaptured(core(), binding()); });
  ASSERT_TRUE(dispatcher);
  onQueue([&] {
    core()->invalidate(batch_->harness().connectionID());
    EXPECT_FALSE(core_test::stateOf(*core()).active);
    EXPECT_TRUE(core_test::stateOf(*core()).orphaned);
    EXPECT_FALSE(batch_->live().lifetime()->cleanupRunning());
    EXPECT_EQ(batch_->live().lifetime()->stage(), Stage::daClaimed);
    EXPECT_EQ(V2AppendHandOver::dispatcherOf(*batch_->live().lifetime()), dispatcher);
  });
  EXPECT_TRUE(dispatcher->ownsTarget());
  EXPECT_FALSE(batch_->live().diskFree());
  dispatcher->closeMaster();
  EXPECT_TRUE(batch_->live().diskFree());
  onQueue([&] {
    EXPECT_FALSE(batch_->live().lifetime()->cleanupRunning());
    // No append provider finishes the orphaned session here: the test lets
    // the core go of the lifetime itself.
    core()->detachLiveLifetime();
  });
  batch_->live().lifetime().reset();
}

// The session a lost client left moved aside is still the append's: the
// release after the dispatcher's close journals the terminal row right after
// that session's last row and moves the session there, so that its journal
// is closed; a release tried again keeps that row instead of writing another.
TEST_F(AppendHandOverTest, ALostClientsReleaseJournalsTheTerminalOfTheSessionMovedAside) {
  const auto dispatcher = onQueue([&] { return V2AppendHandOver::appendTakeCaptured(core(), binding()); });
  ASSERT_TRUE(dispatcher);
  const std::size_t rowsBefore = batch_->harness().rows().size();
  onQueue([&] { core()->invalidate(batch_->harness().connectionID()); });
  dispatcher->closeMaster();
  const Uuid operation = batch_->harness().operation();
  for (int attempt = 0; attempt < 2; ++attempt) {
    onQueue([&] {
      EXPECT_NO_THROW(V2AppendHandOver::appendReleaseContext(core(), dispatcher)) << attempt;
      EXPECT_TRUE(core()->terminalizedOperations().contains(operation));
    });
    const std::vector<Json> rows = batch_->harness().rows();
    ASSERT_EQ(rows.size(), rowsBefore + 1) << attempt;
    EXPECT_EQ(rows.back().at("phase"), V2AppendHandOver::terminalPhase);
    onQueue([&] {
      const std::optional<V2BrokerCore::Session>& orphan = core_test::stateOf(*core()).orphaned;
      ASSERT_TRUE(orphan);
      EXPECT_EQ(orphan->sequence, rows.size());
      EXPECT_EQ(orphan->journalDigest, rows.back().at("digest"));
    });
  }
  seal(dispatcher);
  onQueue([&] {
    V2AppendHandOver::appendFinishSourceContext(core());
    EXPECT_FALSE(core_test::stateOf(*core()).orphaned);
    EXPECT_FALSE(core()->liveLifetime());
  });
  batch_->live().lifetime().reset();
}

// With a delegated source producer the hand-over re-observes nothing; the
// witness waits for the producer's two reports.
TEST_F(AppendHandOverTest, WithADelegatedProducerTheWitnessWaitsForItsReports) {
  const AppendDispatchBinding bound = binding();
  const auto dispatcher = onQueue([&] { return V2AppendHandOver::appendTakeCaptured(core(), bound); });
  const auto witness = onQueue([&] { return V2AppendHandOver::appendReturnWitness(core(), bound); });
  onQueue([&] {
    V2BrokerCore::State& state = core_test::stateOf(*core());
    EXPECT_EQ(brokerErrorOf([&] { witness->verifySourceAfter(); }), Code::sourceShareMismatch);
    EXPECT_FALSE(witness->sourceStable());
    state.appendSourceAfterComplete = true;
    EXPECT_TRUE(witness->sourceStable());
    EXPECT_EQ(brokerErrorOf([&] { witness->verifySourceAfter(); }), Code::sourceShareMismatch);
    state.appendHostSourceComplete = true;
    EXPECT_NO_THROW(witness->verifySourceAfter());
    state.appendSourceObservationOperation.reset();
    EXPECT_EQ(brokerErrorOf([&] { witness->sourceStable(); }), Code::bindingDrift);
    EXPECT_EQ(brokerErrorOf([&] { witness->verifySourceAfter(); }), Code::bindingDrift);
    EXPECT_FALSE(V2AppendHandOver::appendSourceAfterEligible(*core()));
  });
  dispatcher->closeMaster();
  EXPECT_TRUE(batch_->live().diskFree());
  finishAppend(dispatcher);
}

TEST_F(AppendHandOverTest, ARevokedManifestHasNoFrozenSource) {
  onQueue([&] {
    core_test::stateOf(*core()).qualifiedManifest->revoke();
    const auto [bytes, rdev] = V2AppendHandOver::appendFrozenSource(*core());
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(rdev, 0u);
    EXPECT_EQ(brokerErrorOf([&] { V2AppendHandOver::appendTakeCaptured(core(), binding()); }), Code::bindingDrift);
  });
}

// Once the target is the dispatcher's, the core's source producer requests
// read the dispatcher's report through the lifetime, no longer its stage.
TEST_F(AppendHandOverTest, TheCoreSeesTheDispatchersReportThroughTheLifetime) {
  EXPECT_EQ(onQueue([&] { return batch_->live().lifetime()->appendSourceReport(); }), std::nullopt);
  const AppendDispatchBinding bound = binding();
  const auto dispatcher = onQueue([&] { return V2AppendHandOver::appendTakeCaptured(core(), bound); });
  ASSERT_TRUE(dispatcher);
  const std::optional<V2AppendSourceReport> report =
      onQueue([&] { return batch_->live().lifetime()->appendSourceReport(); });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->operationId, bound.operationId);
  EXPECT_TRUE(report->consumersClosed) << "no consumer ran";
  EXPECT_FALSE(report->finalReadAccepted);
  EXPECT_EQ(report->finalResult, "RUNNING");
  EXPECT_FALSE(report->hostReturnAccepted);

  const Uuid operation = batch_->harness().operation();
  const V2ValidatedPeer client = V2ValidatedPeer::signedPeer(
      batch_->harness().connectionID(), std::string(V2BrokerConstants::appID), 501, 100007, 4242);
  const auto openAfterRun = [&] {
    return onQueue([&] {
      return brokerErrorOf([&] { core()->prepareSourceAfterProducer(client, operation, batch_->harness().sessionID()); });
    });
  };
  // The run has not ended: the append opening waits.
  EXPECT_FALSE(onQueue([&] { return V2AppendHandOver::appendSourceAfterEligible(*core()); }));
  EXPECT_EQ(openAfterRun(), Code::outOfOrder);
  // Another operation under observation: the append opening's own refusal.
  onQueue([&] { core_test::stateOf(*core()).appendSourceObservationOperation = Uuid::random(); });
  EXPECT_EQ(openAfterRun(), Code::untrustedPeer);
  onQueue([&] { core_test::stateOf(*core()).appendSourceObservationOperation = operation; });

  dispatcher->closeMaster();
  onQueue([&] {
    V2AppendHandOver::appendReleaseContext(core(), dispatcher);
    V2AppendHandOver::appendFinishSourceContext(core());
  });
  seal(dispatcher);
  onQueue([&] { V2AppendHandOver::appendFinishSourceContext(core()); });
  batch_->live().lifetime().reset();
}

}  // namespace
}  // namespace morve
