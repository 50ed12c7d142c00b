// The phase messages of the runtime client on their own: what a bind
// records, the labelled reply, the retiring provider, and what a core of the
// development trust class skips and still refuses.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/broker/broker_core.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using core_test::brokerErrorOf;
using ledger_test::digestOf;

V2BrokerBinding labelledBinding() {
  V2BrokerBinding binding = ledger_test::sampleBinding();
  // A new UUID on each call makes each binding a separate operation with its own journal, so a
  // test can bind two of them side by side.
  binding.operationUUID = Uuid::random();
  binding.profileID = std::string(kProfile7FeatureID);
  binding.profileDigest = std::string(kProfile7FeatureDigest);
  binding.sourceIdentityDigest = digestOf('1');
  binding.payloadPolicyDigest = digestOf('2');
  binding.sourceShareDigest = digestOf('3');
  // The label and the evidence digest below come back in the reason of the bind reply, joined by a
  // colon.
  binding.volumeLabelHex = "4d4f525645";
  binding.volumeLabelCapacityEvidenceSHA256 = std::string(kVolumeLabelCapacityEvidenceDigest);
  return binding;
}

class PhaseGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<V2BrokerCore> core(V2BrokerTrustClass trust) {
    // The retiring callback captures the fixture and reads `retiring_` whenever it is asked, so a
    // test can flip the flag on a core that already exists. The broker's user is given as 0, which
    // is what makes a peer with user 0 the broker itself.
    return V2BrokerCore::create(ledger_, trust, {.brokerUID = 0, .targetRoots = {nullptr, nullptr, nullptr},
                                                 .providerRetiring = [this] { return retiring_; }, .ownerInvalidated = {}, .nativeFailure = {}});
  }

  V2ValidatedPeer client() const {
    // Repeated calls describe the same caller: connection, user and audit session do not change,
    // so a later message still belongs to the session that was bound.
    return V2ValidatedPeer::signedPeer(connection_, std::string(V2BrokerConstants::appID), 501, 100007, 4242);
  }

  static V2BrokerMessage next(const V2BrokerResult& last, const V2BrokerBinding& binding, std::string phase,
                              std::string journalState) {
    // Continues from the last reply: same session, sequence one higher, and the journal digest
    // that reply reported. `phase` is the step being asked for, `journalState` the one already
    // recorded, so PREFLIGHT_ACCEPTED is sent along with OPERATION_BOUND.
    return V2BrokerMessage{.protocolVersion = 1,
                           .binding = binding,
                           .sessionID = last.sessionID(),
                           .sequence = last.sequence() + 1,
                           .phase = std::move(phase),
                           .journalState = std::move(journalState),
                           .journalDigest = last.journalDigest()};
  }

  // Must stay above `ledger_`, whose initializer uses this path; members are initialized in
  // declaration order.
  testing::TemporaryFolder folder_{"morve-phase-gate"};
  std::shared_ptr<V2BrokerLedger> ledger_ =
      std::make_shared<V2BrokerLedger>(folder_.path(), static_cast<std::uint32_t>(::geteuid()));
  const Uuid connection_ = Uuid::random();
  bool retiring_ = false;
};

TEST_F(PhaseGateTest, BindRecordsTheOwnerAndAnswersTheLabelOnce) {
  const auto slot = core(V2BrokerTrustClass::productionSigned);
  const V2BrokerBinding binding = labelledBinding();
  // As in the other tests here, `handle` runs on the core's state queue. `sync` waits for it to
  // finish, so the reply can be read straight away.
  const V2BrokerResult bound =
      slot->stateQueue()->sync([&] { return slot->handle(V2BrokerMessage::opening(binding), client()); });
  EXPECT_EQ(bound.reason(), "CONTROL_PLANE_ONLY_LABEL_BOUND=4d4f525645:" + binding.volumeLabelCapacityEvidenceSHA256);
  // The reply names the phase BIND, while the journal row written for it says OPERATION_BOUND.
  EXPECT_EQ(bound.phase(), "BIND");
  const Json first = ledger_->rows(binding.operationUUID).front();
  EXPECT_EQ(first["phase"], "OPERATION_BOUND");
  // The first row has no predecessor to point to and carries 64 zeros instead.
  EXPECT_EQ(first["previous"], std::string(64, '0'));
  EXPECT_EQ(first["requesting_uid"], 501);
  // The reply carries the digest of the row just written. `next` sends it back, which ties the
  // following message to this journal state.
  EXPECT_EQ(first["digest"], bound.journalDigest());
  const V2BrokerResult preflight = slot->stateQueue()->sync(
      [&] { return slot->handle(next(bound, binding, "PREFLIGHT_ACCEPTED", "OPERATION_BOUND"), client()); });
  // The label is answered on the bind only; this later reply has the plain reason.
  EXPECT_EQ(preflight.reason(), "CONTROL_PLANE_ONLY");
  EXPECT_EQ(preflight.sequence(), 2u);
}

TEST_F(PhaseGateTest, NoBindWhileTheProviderRetiresButABoundSessionGoesOn) {
  const auto slot = core(V2BrokerTrustClass::productionSigned);
  const V2BrokerBinding binding = labelledBinding();
  const V2BrokerResult bound =
      slot->stateQueue()->sync([&] { return slot->handle(V2BrokerMessage::opening(binding), client()); });
  // Set only after the first bind succeeded, so one operation is already bound when retiring
  // begins.
  retiring_ = true;
  V2BrokerBinding other = labelledBinding();
  EXPECT_EQ(slot->stateQueue()->sync([&] {
              return brokerErrorOf([&] { slot->handle(V2BrokerMessage::opening(other), client()); });
            }),
            V2BrokerErrorCode::outOfOrder);
  // The refusal comes before anything is written: the second operation has no journal.
  EXPECT_FALSE(ledger_->exists(other.operationUUID));
  // The bound session moves on to its next phase although the flag is still set.
  EXPECT_NO_THROW(slot->stateQueue()->sync(
      [&] { return slot->handle(next(bound, binding, "PREFLIGHT_ACCEPTED", "OPERATION_BOUND"), client()); }));
}

TEST_F(PhaseGateTest, ProductionBindNeedsTheSourceDigestsAndARealUser) {
  const auto slot = core(V2BrokerTrustClass::productionSigned);
  V2BrokerBinding unsourced = labelledBinding();
  unsourced.volumeLabelHex.clear();
  unsourced.volumeLabelCapacityEvidenceSHA256.clear();
  unsourced.sourceShareDigest.clear();
  // The error is caught inside the queued block and handed back as a code, so no exception has to
  // leave the queue.
  const auto bindError = [&](const V2BrokerBinding& binding, const V2ValidatedPeer& peer) {
    return slot->stateQueue()->sync(
        [&] { return brokerErrorOf([&] { slot->handle(V2BrokerMessage::opening(binding), peer); }); });
  };
  EXPECT_EQ(bindError(unsourced, client()), V2BrokerErrorCode::bindingDrift);
  // User 0 equals the `brokerUID` the core was created with. The binding used with this peer is a
  // good one, so the refusal is down to the user.
  const V2ValidatedPeer root =
      V2ValidatedPeer::signedPeer(connection_, std::string(V2BrokerConstants::appID), 0, 100007, 4242);
  EXPECT_EQ(bindError(labelledBinding(), root), V2BrokerErrorCode::bindingDrift) << "the broker's own user";
  // 4294967295 is the largest 32-bit value and is treated as having no audit session; the user
  // here is the ordinary 501.
  const V2ValidatedPeer sessionless =
      V2ValidatedPeer::signedPeer(connection_, std::string(V2BrokerConstants::appID), 501, 4294967295u, 4242);
  EXPECT_EQ(bindError(labelledBinding(), sessionless), V2BrokerErrorCode::bindingDrift) << "no audit session";
  // A development peer fails on trust, with `untrustedPeer`, even though its binding would be
  // accepted from a signed client.
  EXPECT_EQ(bindError(labelledBinding(), V2ValidatedPeer::developmentFixture()), V2BrokerErrorCode::untrustedPeer);
}

TEST_F(PhaseGateTest, DevelopmentCoreRecordsNoOwnerAndNeverConfirms) {
  const auto slot = core(V2BrokerTrustClass::developmentTest);
  // Built on the fixture's connection and reused for each message, so all of them come from one
  // caller.
  const V2ValidatedPeer peer = V2ValidatedPeer::developmentFixture(connection_);
  // Only the UUID is replaced, and none of the fields that `labelledBinding` fills in are set
  // here. The development core binds it all the same.
  V2BrokerBinding binding = ledger_test::sampleBinding();
  binding.operationUUID = Uuid::random();
  V2BrokerResult last =
      slot->stateQueue()->sync([&] { return slot->handle(V2BrokerMessage::opening(binding), peer); });
  EXPECT_FALSE(ledger_->rows(binding.operationUUID).front().contains("requesting_uid"));
  // `last` is replaced after each reply because `next` needs the newest sequence and digest.
  last = slot->stateQueue()->sync(
      [&] { return slot->handle(next(last, binding, "PREFLIGHT_ACCEPTED", "OPERATION_BOUND"), peer); });
  // A development caller needs no coordinator for the pending step...
  last = slot->stateQueue()->sync(
      [&] { return slot->handle(next(last, binding, "HUMAN_READY_PENDING", "PREFLIGHT_ACCEPTED"), peer); });
  // ...but can never confirm.
  EXPECT_EQ(slot->stateQueue()->sync([&] {
              return brokerErrorOf(
                  [&] { slot->handle(next(last, binding, "HUMAN_READY_CONFIRMED", "HUMAN_READY_PENDING"), peer); });
            }),
            V2BrokerErrorCode::outOfOrder);
  // One row each for the bind, the preflight and the pending step. The refused confirmation added
  // none.
  EXPECT_EQ(ledger_->rows(binding.operationUUID).size(), 3u);
}

TEST_F(PhaseGateTest, AnEditedJournalStopsTheNextPhaseWithTheLedgersError) {
  const auto slot = core(V2BrokerTrustClass::productionSigned);
  const V2BrokerBinding binding = labelledBinding();
  const V2BrokerResult bound =
      slot->stateQueue()->sync([&] { return slot->handle(V2BrokerMessage::opening(binding), client()); });
  const std::filesystem::path journal = folder_.path() / V2BrokerLedger::name(binding.operationUUID);
  std::string text = ledger_test::readText(journal);
  // Changes one letter of the recorded phase and keeps the length, so the file differs in content
  // only.
  text[text.find("OPERATION_BOUND")] = 'o';
  ledger_test::writeText(journal, text);
  // The message is one that succeeds on an untouched journal, as the first test shows, so
  // `journalIO` comes from the edited file and not from the request.
  EXPECT_EQ(slot->stateQueue()->sync([&] {
              return brokerErrorOf(
                  [&] { slot->handle(next(bound, binding, "PREFLIGHT_ACCEPTED", "OPERATION_BOUND"), client()); });
            }),
            V2BrokerErrorCode::journalIO);
  EXPECT_EQ(ledger_test::readText(journal), text) << "nothing appended";
}

}  // namespace
}  // namespace morve
