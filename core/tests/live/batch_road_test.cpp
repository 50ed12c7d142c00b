/*
 * Drives a batch target along its whole road and checks stage, journal, provider and disk at each
 * step. The order is advance to prepare, submit to capture, advance again to activate, then
 * writer, verifier and terminal. The journal's last digest ties each result to the row just
 * written, and a witness made at the capture later tells whether the target was given back. The
 * other tests leave this road early, by a cancel, a refusal, a call out of order or a source that
 * changed.
 */
#include "core/live/batch_road.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/live/batch_control.h"
#include "core/live/batch_evidence.h"
#include "core/live/batch_release_witness.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

class BatchRoadTest : public BatchSceneTest {
 protected:
  Stage stage() { return live().stage(); }
  // Reads the journal anew at each call, so it has to be compared right after the step it belongs
  // to, before another row is added.
  std::string lastDigest() { return batch_->harness().rows().back().at("digest").get<std::string>(); }
};

TEST_F(BatchRoadTest, ATargetIsPreparedCapturedActivatedEvidencedAndItsReleaseWitnessed) {
  const Uuid operation = batch_->harness().operation();

  // The same advance call serves two steps: before the submission it prepares the target, after it
  // it activates the capture.
  const V2BrokerResult prepared = batch_->advance();
  EXPECT_EQ(prepared.reason(), "DA_UNMOUNTED_AWAITING_SIGNED_USER_AUTHOPEN");
  EXPECT_EQ(prepared.phase(), "DA_UNMOUNTED_AWAITING_USER_AUTHOPEN");
  EXPECT_EQ(prepared.journalDigest(), lastDigest());
  EXPECT_EQ(stage(), Stage::daUnmounted);

  const V2BrokerResult captured = batch_->submit();
  EXPECT_EQ(captured.reason(), "BROKER_VALIDATED_USER_SESSION_CAPTURE_ONLY");
  EXPECT_EQ(captured.phase(), "BATCH_MASTER_CAPTURED");
  EXPECT_EQ(captured.journalDigest(), lastDigest());
  // The sequence of a result equals the number of journal rows, so it points at the row the
  // capture has just added.
  EXPECT_EQ(captured.sequence(), batch_->harness().rows().size());
  // Stops the test if the provider was told nothing, since the next line dereferences the
  // optional.
  ASSERT_TRUE(batch_->provider().captured);
  const S4CapturedAdmission& admission = *batch_->provider().captured;
  EXPECT_EQ(admission.operation, operation.lowercase());
  EXPECT_EQ(admission.bytes, kStickBytes);
  EXPECT_EQ(admission.sector, 512u);
  EXPECT_EQ(admission.uid, 501u);
  EXPECT_EQ(admission.auditSession, 100007u);
  EXPECT_EQ(admission.targetIdentity, batch_->harness().binding().targetTokenDigest);
  EXPECT_EQ(admission.authorizationDigest, core_test::kFormDigest);
  // The admission holds the digest of the serial, and it must match the identity of the lifetime
  // that owns the target.
  EXPECT_EQ(admission.readerSerial, onQueue([&] { return live().lifetime()->identity().serialSHA256(); }));
  onQueue([&] {
    EXPECT_TRUE(V2BatchRoad::s4CapturedStage(*core()));
    // The core hands out the very admission the provider received. The activation below must pass
    // on the same one, so the provider can tell that the activated target is the captured one.
    EXPECT_EQ(V2BatchRoad::s4WaitingAdmission(core(), batch_->provider()), admission);
    EXPECT_EQ(V2BatchControl::s4NativePhase(*core()), "daClaimed");
  });
  // The provider builds the slot's witness at the capture.
  const std::shared_ptr<S4NativeOwnershipWitness> witness = onQueue([&] {
    return V2BatchReleaseWitness::s4MakeReleaseWitness(core(), batch_->sharedProvider(), operation, false);
  });

  const V2BrokerResult activated = batch_->advance();
  EXPECT_EQ(activated.reason(), "CAPTURED_MASTER_NO_NEW_RAW_OPEN");
  EXPECT_EQ(activated.phase(), "CARRIER_HANDOFF_RECORDED");
  EXPECT_EQ(stage(), Stage::carrierActive);
  EXPECT_EQ(batch_->provider().activated, admission);
  EXPECT_EQ(batch_->harness().rows().back().at("phase"), "NATIVE_EFFECT_CARRIER_STARTED");
  onQueue([&] {
    EXPECT_TRUE(core_test::stateOf(*core()).phaseTimer) << "the activation starts the phase observer";
    // Ends the observer the activation has just started. From here on the test moves the stages
    // itself with its ticks.
    V2LiveDriver::stopPhaseObserver(*core());
  });

  // Writer evidence: only between the writer's release row and the next.
  live().writer().finish();
  ASSERT_TRUE(live().tickUntil(Stage::writerReleased));
  // Evidence comes in two forms: the writer's release gives a barrier, the verifier's gives a
  // proof, and the other field stays empty. Asking for the verifier's evidence at this stage is
  // out of order.
  const V2BatchStageEvidence::Evidence writer =
      onQueue([&] { return V2BatchStageEvidence::s4NativeStageEvidence(*core(), "writer"); });
  ASSERT_TRUE(writer.barrier);
  EXPECT_TRUE(writer.barrier->valid());
  EXPECT_FALSE(writer.proof);
  EXPECT_EQ(writer.digest, lastDigest());
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { V2BatchStageEvidence::s4NativeStageEvidence(*core(), "verify"); }); }),
            Code::outOfOrder);

  live().enrolVerifier();
  // The writer's evidence was available a moment ago; enrolling the verifier alone ends that.
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { V2BatchStageEvidence::s4NativeStageEvidence(*core(), "writer"); }); }),
            Code::outOfOrder)
      << "the verifier holds the target now";
  live().verifier().finish();
  ASSERT_TRUE(live().tickUntil(Stage::verifierReleased));
  const V2BatchStageEvidence::Evidence verify =
      onQueue([&] { return V2BatchStageEvidence::s4NativeStageEvidence(*core(), "verify"); });
  ASSERT_TRUE(verify.proof);
  EXPECT_TRUE(verify.proof->valid());
  EXPECT_FALSE(verify.barrier);
  EXPECT_EQ(verify.digest, lastDigest());

  // Nothing is released yet: the witness says so without asking the source.
  const S4OwnershipObservation held = onQueue([&] { return witness->closedOwnership(); });
  EXPECT_FALSE(held.masterClosed);
  EXPECT_FALSE(held.serviceOwnershipReleased);
  EXPECT_FALSE(held.sourceUnchanged);

  // Both source observations are put in place before the ticks, since the run to the terminal
  // takes place inside the next call.
  live().evidence().sourceAfter = live().evidence().observation('a');
  live().evidence().hostReturnSource = live().evidence().observation('b');
  live().tickToTerminal();
  EXPECT_EQ(live().phases().back(), "LIVE_SUCCESS_TERMINAL");
  EXPECT_TRUE(live().diskFree());

  // The same witness object gave an incomplete answer before the release, so it looks again at
  // each call and does not keep its first result.
  const S4OwnershipObservation released = onQueue([&] { return witness->closedOwnership(); });
  EXPECT_TRUE(released.complete());
  const std::string digest = onQueue([&] { return witness->nativeTopologyDigest(); });
  EXPECT_TRUE(isLowerHexDigest(digest));
  // A second call has to return the same digest: asking for it must not change what it describes.
  EXPECT_EQ(onQueue([&] { return witness->nativeTopologyDigest(); }), digest);
  EXPECT_TRUE(batch_->provider().failures.empty());
  const std::string terminal = lastDigest();
  onQueue([&] {
    EXPECT_EQ(V2BatchControl::s4NativePhase(*core()), "NO_LIVE_OWNER");
    // The terminal digest is that of the journal's last row. Before the operation is terminalized
    // this call is refused, as the control tests show.
    EXPECT_EQ(V2BatchControl::s4TerminalDigest(core(), batch_->harness().binding()), terminal);
  });
}

// The same batch stopped at each stage of its road: every hold is given
// back, the disk can be opened exclusively again, the journal is closed
// and the operation terminalized.
TEST_F(BatchRoadTest, ABatchCancelledAtEachStageReleasesEveryHold) {
  struct Case {
    const char* name;
    Stage stopAt;
  };
  // The stage selects how the batch is stopped: daUnmounted uses the capture failure cleanup,
  // daClaimed the capture-only release, and the three later stages the client's cooperative stop.
  const std::vector<Case> cases = {
      {"prepared", Stage::daUnmounted},  {"captured", Stage::daClaimed},
      {"writing", Stage::carrierActive}, {"writer released", Stage::writerReleased},
      {"verifying", Stage::verifierActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already set up one scene before the test body. Each row drops the current
    // scene and builds its own, so no hold or journal row passes from one row to the next.
    TearDown();
    SetUp();
    // A skip raised inside this manual SetUp does not leave the test body by itself, so it has to
    // be asked for before the scene is used.
    if (IsSkipped()) return;
    const Uuid operation = batch_->harness().operation();
    const Uuid session = batch_->harness().sessionID();
    std::shared_ptr<S4NativeOwnershipWitness> witness;

    batch_->advance();
    // Without a capture there is nothing to witness, so the witness stays null in the prepared row
    // and is checked for that at the end.
    if (c.stopAt != Stage::daUnmounted) {
      batch_->submit();
      witness = onQueue(
          [&] { return V2BatchReleaseWitness::s4MakeReleaseWitness(core(), batch_->sharedProvider(), operation); });
    }
    if (c.stopAt == Stage::daUnmounted) {
      onQueue([&] { V2BatchControl::s4CaptureFailureCleanup(core()); });
    } else if (c.stopAt == Stage::daClaimed) {
      onQueue([&] { V2BatchControl::s4ReleaseCaptureOnly(core()); });
    } else {
      batch_->advance();
      onQueue([&] { V2LiveDriver::stopPhaseObserver(*core()); });
      // The writer is finished only for the two later stages. In the carrierActive row it must
      // still be running when the stop arrives.
      if (c.stopAt != Stage::carrierActive) {
        live().writer().finish();
        ASSERT_TRUE(live().tickUntil(Stage::writerReleased));
      }
      if (c.stopAt == Stage::verifierActive) live().enrolVerifier();
      // Guards the row itself: a cancel at a different stage than the one named would prove
      // nothing about it.
      ASSERT_EQ(stage(), c.stopAt);
      // The client's cancel token is published by its own request; the
      // cooperative stop finds it recorded and stops the carriers.
      onQueue([&] {
        core_test::stateOf(*core()).cancelRequested = true;
        core_test::stateOf(*core()).cancelRequestedAtStage = std::string(text(c.stopAt));
        V2BatchControl::s4RequestCooperativeStop(core(), batch_->peer(), operation, session);
      });
      if (c.stopAt == Stage::verifierActive) EXPECT_EQ(live().registry().verifierStopRequests, 1);
      live().registry().writerAcknowledgesCancel = true;
      // In the carrierActive row the writer is still running and has to end now. In the other two
      // it has finished already and must not be finished twice.
      if (!live().writer().exited()) live().writer().finish();
      if (c.stopAt == Stage::verifierActive) live().verifier().finish();
      live().evidence().sourceAfter = live().evidence().observation('a');
      live().evidence().hostReturnSource = live().evidence().observation('b');
      // While the operation watches the drive's return, the drive is let go
      // but the broker still serves the operation: the batch's own watch of
      // the return counts no sample before the cancel terminal.
      ASSERT_TRUE(live().tickUntil(Stage::daReleased));
      // Closing the master and ending the service's ownership are separate facts, and a release is
      // complete only with both. At daReleased the first holds and the second does not.
      const S4OwnershipObservation returning = onQueue([&] { return witness->closedOwnership(); });
      EXPECT_TRUE(returning.masterClosed);
      EXPECT_FALSE(returning.serviceOwnershipReleased);
      EXPECT_FALSE(returning.complete());
      live().tickToTerminal();
      EXPECT_EQ(live().phases().back(), "LIVE_CANCELLED_TERMINAL");
    }
    // Terminalization and cleanup may end after the stopping call has returned, so both are
    // awaited before the state is checked. Each look takes its own turn on the queue and leaves it
    // free in between.
    LiveScene::waitUntil([&] { return onQueue([&] { return core()->terminalizedOperations().contains(operation); }); });
    LiveScene::waitUntil(
        [&] { return !onQueue([&] { return live().lifetime()->cleanupRunning(); }); });
    onQueue([&] {
      EXPECT_TRUE(live().lifetime()->nativeResourcesReleased());
      EXPECT_FALSE(core_test::stateOf(*core()).active);
    });
    EXPECT_TRUE(live().diskFree());
    // Only the closed master is required here, in contrast to the successful road, where the whole
    // observation must be complete.
    if (witness) {
      const S4OwnershipObservation observed = onQueue([&] { return witness->closedOwnership(); });
      EXPECT_TRUE(observed.masterClosed);
    }
  }
}

}  // namespace
}  // namespace morve

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// Refusals of the first bound advance: each leaves the target mounted,
// the journal as it was and the provider untold.
TEST_F(BatchRoadTest, APreparationThatIsRefusedTouchesNothing) {
  // A row spoils either the request or the scene around it, and leaves the other as it is.
  struct Case {
    const char* name;
    std::function<void(V2BatchRoad::Request&)> request;
    std::function<void()> scene;
    Code expected;
  };
  const std::vector<Case> cases = {
      {"repeated sequence", [](V2BatchRoad::Request& r) { r.requestedSequence -= 1; }, [] {}, Code::untrustedPeer},
      {"stale digest", [](V2BatchRoad::Request& r) { r.expectedJournalDigest = core_test::digestOf('9'); }, [] {},
       Code::untrustedPeer},
      {"another user",
       [](V2BatchRoad::Request& r) {
         // Rebuilds the peer with user 502 and copies everything else, so the user alone causes
         // the refusal.
         r.peer = V2ValidatedPeer(r.peer.connectionID(), r.peer.trustClass(), r.peer.signingIdentity(), 502,
                                  r.peer.auditSessionID(), r.peer.processID());
       },
       [] {}, Code::untrustedPeer},
      {"capacity blocks", [](V2BatchRoad::Request&) {},
       [this] { onQueue([&] { core_test::stateOf(*core()).capacityEvidence = batch_->capacity("BLOCK_INSUFFICIENT"); }); },
       Code::untrustedPeer},
      {"no slot of the batch", [](V2BatchRoad::Request&) {}, [this] { batch_->provider().slotNumber = 4; },
       Code::bindingDrift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    // The scene is changed before the rows are counted and the request is built. Whatever it does
    // is part of the starting point, and a difference in the count can come only from the advance.
    c.scene();
    const std::size_t rows = batch_->harness().rows().size();
    V2BatchRoad::Request request = batch_->request();
    c.request(request);
    EXPECT_EQ(brokerErrorOf([&] {
                onQueue([&] { V2BatchRoad::s4Advance(core(), batch_->provider(), request); });
              }),
              c.expected);
    // The error code alone would not show a step that was done and then failed. Stage, row count
    // and the provider's empty call list together show that the refusal came before any effect.
    EXPECT_EQ(stage(), Stage::targetRevalidated);
    EXPECT_EQ(batch_->harness().rows().size(), rows);
    EXPECT_TRUE(batch_->provider().calls.empty());
  }
}

TEST_F(BatchRoadTest, RequestsOutOfTheirOrderAreRefused) {
  // A submission before the preparation, and a kind of evidence that is
  // not exactly one of the two.
  EXPECT_EQ(brokerErrorOf([&] { batch_->submit(); }), Code::untrustedPeer);
  // The kind is matched exactly: "Writer" with a capital letter is an invalid request, whereas a
  // correct kind at the wrong stage is out of order.
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { V2BatchStageEvidence::s4NativeStageEvidence(*core(), "Writer"); }); }),
            Code::invalidRequest);
  batch_->advance();
  // A second advance before the submission is a preparation again.
  EXPECT_EQ(brokerErrorOf([&] { batch_->advance(); }), Code::outOfOrder);
  // The first submission uses up the prepared state, so repeating it is refused with the same code
  // as submitting before the preparation.
  batch_->submit();
  EXPECT_EQ(brokerErrorOf([&] { batch_->submit(); }), Code::untrustedPeer);
  // The capture exists by now, so it is the unknown operation that makes the witness refuse.
  EXPECT_EQ(brokerErrorOf([&] {
              onQueue([&] {
                V2BatchReleaseWitness::s4MakeReleaseWitness(core(), batch_->sharedProvider(), Uuid::random());
              });
            }),
            Code::outOfOrder);
  // The writer that registered has exited before the activation.
  live().writer().crash();
  // The refused activation leaves the capture in place: the stage is still daClaimed and the
  // provider has heard of no activation.
  EXPECT_EQ(brokerErrorOf([&] { batch_->advance(); }), Code::outOfOrder);
  EXPECT_EQ(stage(), Stage::daClaimed);
  EXPECT_FALSE(batch_->provider().activated);
}

// A capture the provider refuses gives the target back at once: the
// lifetime goes to recoveryRequired and its cleanup closes every hold.
TEST_F(BatchRoadTest, ACaptureTheProviderRefusesIsReleased) {
  batch_->advance();
  // Set after the preparation, so the submission is the step that meets the refusal.
  batch_->provider().refuseCapture = true;
  // The provider's refusal reaches the submitter as an error. The test makes no release call of
  // its own; what is given back below follows from the failed submission.
  EXPECT_EQ(brokerErrorOf([&] { batch_->submit(); }), Code::invalidRequest);
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  // The stage changes before the cleanup has ended, so the holds are checked only once it has
  // stopped running.
  LiveScene::waitUntil([&] { return !onQueue([&] { return live().lifetime()->cleanupRunning(); }); });
  onQueue([&] { EXPECT_TRUE(live().lifetime()->nativeResourcesReleased()); });
  EXPECT_TRUE(live().diskFree());
}

// A source that drifted under a released target fails the whole batch.
TEST_F(BatchRoadTest, ASourceThatDriftedFailsTheBatchWhenTheReleaseIsWitnessed) {
  batch_->advance();
  batch_->submit();
  const Uuid operation = batch_->harness().operation();
  const auto witness = onQueue(
      [&] { return V2BatchReleaseWitness::s4MakeReleaseWitness(core(), batch_->sharedProvider(), operation); });
  // Gives the target back without any writing, which is enough for the witness to have a release
  // to look at.
  onQueue([&] { V2BatchControl::s4ReleaseCaptureOnly(core()); });
  // The source may be moved only after the operation is terminalized. Moved earlier, it could
  // disturb the release itself and not just the look at the source that follows.
  LiveScene::waitUntil([&] { return onQueue([&] { return core()->terminalizedOperations().contains(operation); }); });
  // Renaming the folder makes the source differ from what was qualified, while the target has been
  // released in good order.
  fs::rename(batch_->tree().at("source/DCP1"), batch_->tree().at("source/DCP1-moved"));
  EXPECT_ANY_THROW(onQueue([&] { return witness->closedOwnership(); }));
  // The comparison covers the whole list, so the provider must be told of the failure exactly once
  // and of no other.
  EXPECT_EQ(batch_->provider().failures, std::vector<std::string>{"SHARED_SOURCE_RETURN_OBSERVATION_FAILED"});
}

}  // namespace
}  // namespace morve
