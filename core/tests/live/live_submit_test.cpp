// The core's one-step submission of the client's read-write descriptor: the
// bound-session check in front of it, the claim and the writer's hand-off in
// one request, and what a failed hand-off leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/live/live_driver.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/tests/live/live_test_support.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using core_test::logged;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// The peer built in expected() carries this identity, and so do the mismatch cases except the one
// that changes it. It has to match the identity of the bound session, or even the unchanged
// submission would be refused.
constexpr const char* kClientIdentity = "com.brindlemoss.qel-dcp-morve.roro.Runtime";

// One submission as the client sends it, at the session's journal position.
struct Submission {
  V2ValidatedPeer peer;
  V2BrokerBinding binding;
  Uuid sessionID;
  std::string journalDigest;
  // The position the next row takes, not that of the last row written: with the session at
  // sequence 11 the client sends 12.
  std::uint64_t sequence = 0;
};

// Fixture around one scene, whose lifetime starts at targetRevalidated. A test calls unmount() to
// reach daUnmounted, takes expected() and then passes it to submit(). Core and lifetime are
// reached through onQueue, because the broker's state belongs to its queue.
class LiveSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<LiveScene>();
    if (!scene_->whyNot.empty()) MORVE_SKIP_PRIVILEGED() << scene_->whyNot;
    scene_->createLifetime();
  }
  void TearDown() override { scene_.reset(); }

  // Moves the lifetime from targetRevalidated to daUnmounted, the stage a submission needs. Call
  // it before expected(), since rows journaled on the way would leave an earlier digest and
  // sequence stale.
  void unmount() {
    scene_->onQueue([&] { scene_->lifetime()->prepareSessionWritableAcquisition(); });
  }

  // What the bound client sends next.
  Submission expected() {
    // Reads the whole session in one queue task, so that digest and sequence describe the same
    // journal position. The active session is dereferenced unchecked, so one must be bound.
    CoreHarness& harness = scene_->harness();
    return scene_->onQueue([&] {
      const V2BrokerCore::Session& session = *core_test::stateOf(*harness.core()).active;
      return Submission{V2ValidatedPeer(harness.connectionID(), V2BrokerTrustClass::productionSigned,
                                        kClientIdentity, 501, 100007, 4242),
                        session.binding, session.sessionID, session.journalDigest,
                        session.sequence + 1};
    });
  }

  // The descriptor is only lent: the caller's UniqueFd still owns it and has to stay open during
  // the call. A refusal leaves here as an exception, which brokerErrorOf turns into its code.
  V2BrokerResult submit(const Submission& submission, int descriptor) {
    return scene_->onQueue([&] {
      return V2LiveDriver::submitSessionWritableFD(scene_->harness().core(), submission.peer,
                                                   submission.binding, submission.sessionID,
                                                   submission.journalDigest, submission.sequence,
                                                   descriptor);
    });
  }

  Stage stage() { return scene_->stage(); }

  std::unique_ptr<LiveScene> scene_;
};

TEST_F(LiveSubmitTest, ClaimsTheDiskAndLendsItToTheWriterInOneRequest) {
  unmount();
  const UniqueFd client = scene_->clientDescriptor();
  ASSERT_TRUE(client.valid());
  // Capturing starts before the submission, as both H7 lines are expected from within that single
  // request.
  const LogCapture capture;
  const V2BrokerResult result = submit(expected(), client.get());

  EXPECT_EQ(stage(), Stage::carrierActive);
  const std::vector<Json> rows = scene_->harness().rows();
  // The iterator arithmetic below needs four entries. Stopping here avoids stepping before the
  // beginning of the list.
  ASSERT_GE(rows.size(), 4u);
  const std::vector<std::string> phases = scene_->phases();
  EXPECT_EQ(std::vector<std::string>(phases.end() - 4, phases.end()),
            (std::vector<std::string>{"NATIVE_EFFECT_FD_ACQUIRED", "NATIVE_EFFECT_FD_EXLOCK_QUALIFIED",
                                      "NATIVE_EFFECT_DA_CLAIMED", "NATIVE_EFFECT_CARRIER_STARTED"}));
  EXPECT_TRUE(result.accepted());
  EXPECT_EQ(result.reason(), "BROKER_VALIDATED_USER_SESSION_FD_AND_HANDOFF");
  EXPECT_EQ(result.phase(), "CARRIER_HANDOFF_RECORDED");
  EXPECT_EQ(result.sessionID(), scene_->harness().sessionID());
  // The result names the last journaled row, so the position the client is told is the one the
  // journal really ends at.
  EXPECT_EQ(result.sequence(), rows.back().at("sequence").get<std::uint64_t>());
  EXPECT_EQ(result.journalDigest(), rows.back().at("digest").get<std::string>());
  EXPECT_EQ(scene_->registry().handoffs, 1);
  EXPECT_TRUE(logged(capture, "phase=H7_AUTHORIZED"));
  EXPECT_TRUE(logged(capture, " op=" + scene_->harness().operation().lowercase() +
                                  " target=" + scene_->harness().binding().targetTokenDigest +
                                  " generation=" + scene_->harness().binding().targetGeneration +
                                  " role=MASTER_RDWR"));
  EXPECT_TRUE(logged(capture, "phase=H7_HANDOFF_RECORDED"));

  // The phase observer runs and carries the writer's exit on its own.
  EXPECT_TRUE(scene_->onQueue([&] { return core_test::stateOf(*scene_->harness().core()).phaseTimer != nullptr; }));
  scene_->writer().finish();
  LiveScene::waitUntil([&] { return stage() == Stage::writerReleased; });
}

TEST_F(LiveSubmitTest, EveryMismatchOfTheBoundSessionIsRefusedAndChangesNothing) {
  unmount();
  // Taken once and copied for each case. It stays valid through the whole loop only because a
  // refusal adds no row and so leaves digest and sequence current.
  const Submission good = expected();
  // Keeps the bound connection ID, so a case differs from the good peer in the one attribute it
  // names and its refusal cannot come from the connection.
  const auto otherPeer = [&](std::optional<std::uint32_t> uid, std::optional<std::uint32_t> audit,
                             std::optional<std::int32_t> pid, const char* identity,
                             V2BrokerTrustClass trust) {
    return V2ValidatedPeer(good.peer.connectionID(), trust, identity, uid, audit, pid);
  };
  struct Case {
    const char* name;
    std::function<void(Submission&)> change;
  };
  // Each case spoils one part of a good submission. The sequence must match exactly, not just be
  // new: if the good one is 21, both 20 and 22 are refused.
  const std::vector<Case> cases = {
      {"another connection",
       [&](Submission& s) {
         s.peer = V2ValidatedPeer(Uuid::random(), V2BrokerTrustClass::productionSigned, kClientIdentity,
                                  501, 100007, 4242);
       }},
      {"a development peer",
       [&](Submission& s) {
         s.peer = otherPeer(501, 100007, 4242, kClientIdentity, V2BrokerTrustClass::developmentTest);
       }},
      {"another signing identity",
       [&](Submission& s) {
         s.peer = otherPeer(501, 100007, 4242, "com.example.Other", V2BrokerTrustClass::productionSigned);
       }},
      {"another user",
       [&](Submission& s) {
         s.peer = otherPeer(502, 100007, 4242, kClientIdentity, V2BrokerTrustClass::productionSigned);
       }},
      {"no audit session",
       [&](Submission& s) {
         s.peer = otherPeer(501, std::nullopt, 4242, kClientIdentity, V2BrokerTrustClass::productionSigned);
       }},
      {"another process",
       [&](Submission& s) {
         s.peer = otherPeer(501, 100007, 4243, kClientIdentity, V2BrokerTrustClass::productionSigned);
       }},
      {"another target", [](Submission& s) { s.binding.targetTokenDigest = core_test::digestOf('9'); }},
      {"another session", [](Submission& s) { s.sessionID = Uuid::random(); }},
      {"a stale journal digest", [](Submission& s) { s.journalDigest = core_test::digestOf('0'); }},
      {"the same sequence again", [](Submission& s) { --s.sequence; }},
      {"a sequence skipped", [](Submission& s) { ++s.sequence; }},
  };
  const UniqueFd client = scene_->clientDescriptor();
  ASSERT_TRUE(client.valid());
  const std::vector<Json> before = scene_->harness().rows();
  for (const Case& c : cases) {
    Submission submission = good;
    c.change(submission);
    // A new capture for each case, so that a line logged by an earlier refusal cannot satisfy this
    // one's check.
    const LogCapture capture;
    EXPECT_EQ(brokerErrorOf([&] { submit(submission, client.get()); }), Code::untrustedPeer) << c.name;
    // Other refusals may share the untrustedPeer code; the site shows that this check made the
    // decision.
    EXPECT_TRUE(logged(capture, "site=V2BrokerCore_submitSessionWritableFD_3")) << c.name;
    EXPECT_EQ(stage(), Stage::daUnmounted) << c.name;
    // Comparing whole rows, not just their number, also catches a row rewritten in place.
    EXPECT_EQ(scene_->harness().rows(), before) << c.name;
  }
  EXPECT_EQ(scene_->registry().handoffs, 0);

  // The unchanged submission still goes through afterwards.
  submit(good, client.get());
  EXPECT_EQ(stage(), Stage::carrierActive);
  // The accepted submission started the phase observer, and this writer is never finished.
  // Stopping it on the queue keeps it from ticking while the scene is torn down.
  scene_->onQueue([&] { V2LiveDriver::stopPhaseObserver(*scene_->harness().core()); });
}

TEST_F(LiveSubmitTest, ALifetimeNotYetUnmountedIsRefused) {
  const UniqueFd client = scene_->clientDescriptor();
  ASSERT_TRUE(client.valid());
  // Before the unmount the lifetime is at targetRevalidated.
  EXPECT_EQ(brokerErrorOf([&] { submit(expected(), client.get()); }), Code::untrustedPeer);
  // The submission was current in every other respect, so the stage alone caused the refusal, and
  // it did not move the lifetime.
  EXPECT_EQ(stage(), Stage::targetRevalidated);

  // The refused attempt does not use up the lifetime: the unmount still succeeds afterwards.
  unmount();
  EXPECT_EQ(stage(), Stage::daUnmounted);
}

TEST_F(LiveSubmitTest, AHandOffWithoutARegisteredWriterEndsTheWriteAndReleasesTheClaim) {
  unmount();
  scene_->registry().writerRegistered = false;
  {
    const UniqueFd client = scene_->clientDescriptor();
    ASSERT_TRUE(client.valid());
    // The replay code, unlike untrustedPeer, shows that the submission passed the session check
    // and failed later, at the hand-off.
    EXPECT_EQ(brokerErrorOf([&] { submit(expected(), client.get()); }), Code::replay);
  }
  // A refusal by the session check leaves the stage at daUnmounted; a failure this late ends the
  // write, so the same submission cannot simply be repeated.
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  EXPECT_EQ(scene_->registry().handoffs, 0);

  // With the client's own descriptor closed, the lost-connection cleanup
  // gives the broker's descriptor and the claim back: no carrier ever held
  // the target.
  LiveScene::waitUntil([&] {
    return scene_->onQueue([&] { return scene_->lifetime()->nativeResourcesReleased(); });
  });
  // Checked only after the wait, because the cleanup finishes some time after submit() has thrown.
  EXPECT_TRUE(scene_->diskFree());
}

}  // namespace
}  // namespace morve
