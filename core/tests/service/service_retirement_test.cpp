// Service retirement and recovery, and the execution cycle's bookkeeping, on
// the provider's real tables with four slot cores.
#include <gtest/gtest.h>

#include <string>

#include "core/model/broker_error.h"
#include "core/service/s4b_provider.h"
#include "core/tests/service/provider_slots.h"
#include "platform/daemon_service.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using provider_test::clientPeer;
using provider_test::endedPid;
using provider_test::liveAuditSession;
using provider_test::ProviderSlots;
using Code = V2BrokerErrorCode;

template <typename Work>
void expectRefused(Code code, Work&& work) {
  try {
    work();
    ADD_FAILURE() << "expected " << name(code);
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), code) << error.text();
  }
}

// A registration of `slot` whose owner is `owner`.
void registerOwner(int slot, const V2ValidatedPeer& owner) {
  S4JobContext context;
  context.slot = slot;
  context.key.operationId = Uuid::random().lowercase();
  ProviderSlots::state().registrations.insert_or_assign(
      slot, S4Registration{.context = context, .peer = owner, .session = Uuid::random()});
}

S4CleanupReceipt closedReceipt(bool hostReturnComplete = true, bool durable = true) {
  S4CleanupReceipt receipt;
  receipt.masterClosed = receipt.writerBorrowerClosed = receipt.verifierBorrowerClosed = true;
  receipt.vmStopped = receipt.exlockReleased = receipt.daClaimReleased = true;
  receipt.serviceJobOwnershipReleased = true;
  receipt.hostReturnComplete = hostReturnComplete;
  receipt.durable = durable;
  receipt.result = "success";
  return receipt;
}

// The owners' session is a real one that lasts while the test runs: an
// owner of a session that has ended lets go for any later session.
class ServiceRetirementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liveAuditSession()) MORVE_SKIP_PRIVILEGED() << "an audit session of its own needs root and audit support";
  }

  ProviderSlots slots_;
  const std::uint32_t session_ = liveAuditSession().value_or(100007);
  // A session no process is in any more.
  static constexpr std::uint32_t kEndedSession = 4000000001u;
  const std::string token_ = Uuid::random().lowercase();
  const V2ValidatedPeer owner_ = clientPeer(501, session_);
};

TEST_F(ServiceRetirementTest, TheLatchRefusesPeersThatCannotHoldItBeforeLooking) {
  struct Case {
    const char* what;
    std::string token;
    V2ValidatedPeer peer;
  };
  const Uuid connection = Uuid::random();
  const Case cases[] = {
      {"token not a UUID", "not-a-token", owner_},
      {"root", token_, clientPeer(0)},
      {"audit session 0", token_, clientPeer(501, 0)},
      {"pid 1", token_, clientPeer(501, session_, 1)},
      {"no pid", token_, V2ValidatedPeer(connection, V2BrokerTrustClass::productionSigned, "id", 501, session_, std::nullopt)},
      {"development trust", token_, V2ValidatedPeer::developmentFixture()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(Code::untrustedPeer, [&] { S4BProvider::retirementLatch(c.token, c.peer, false); });
    EXPECT_FALSE(ProviderSlots::state().retirement.has_value());
  }
}

TEST_F(ServiceRetirementTest, LatchRenewTakeOverAndCancel) {
  EXPECT_FALSE(ProviderSlots::state().retirement.has_value());
  // A cancel with nothing latched succeeds and empties the recovery slots.
  ProviderSlots::state().recoverySlots = {1, 2};
  S4BProvider::retirementLatch(token_, owner_, true);
  EXPECT_TRUE(ProviderSlots::state().recoverySlots.empty());

  S4BProvider::retirementLatch(token_, owner_, false);
  EXPECT_TRUE(S4BProvider::retiring());
  S4BProvider::recordRecoverySlot(*slots_.core(2), true);
  // The same holder latching again keeps the recovery slots.
  S4BProvider::retirementLatch(token_, owner_, false);
  EXPECT_EQ(ProviderSlots::state().recoverySlots, (std::set<int>{2}));

  // Another client of the same user and session cannot take over while the
  // holder lives, nor cancel.
  const V2ValidatedPeer sibling = clientPeer(501, session_, endedPid());
  expectRefused(Code::outOfOrder, [&] { S4BProvider::retirementLatch(token_, sibling, false); });
  expectRefused(Code::outOfOrder, [&] { S4BProvider::retirementLatch(token_, sibling, true); });

  // Once the holder is gone, a client of the same user and session takes
  // over, under a new token, which empties the recovery slots; one of
  // another user or session never does.
  const V2ValidatedPeer goneHolder = clientPeer(501, session_, endedPid());
  ProviderSlots::state().retirement->pid = *goneHolder.processID();
  expectRefused(Code::outOfOrder, [&] { S4BProvider::retirementLatch(token_, clientPeer(502), false); });
  expectRefused(Code::outOfOrder, [&] { S4BProvider::retirementLatch(token_, clientPeer(501, 100008), false); });
  const std::string next = Uuid::random().lowercase();
  S4BProvider::retirementLatch(next, owner_, false);
  EXPECT_EQ(ProviderSlots::state().retirement->token, next);
  EXPECT_TRUE(ProviderSlots::state().recoverySlots.empty());

  S4BProvider::retirementLatch(next, owner_, true);
  EXPECT_FALSE(ProviderSlots::state().retirement.has_value());

  // A holder whose session has ended (its user logged out) is taken over by
  // a client of any later session, but not while its process lives on.
  const V2ValidatedPeer later = clientPeer(502, session_, ::getpid());
  S4BProvider::retirementLatch(token_, clientPeer(501, kEndedSession), false);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::retirementLatch(next, later, false); });
  ProviderSlots::state().retirement->pid = endedPid();
  S4BProvider::retirementLatch(next, later, false);
  EXPECT_EQ(ProviderSlots::state().retirement->token, next);
  EXPECT_EQ(ProviderSlots::state().retirement->uid, 502u);
}

TEST_F(ServiceRetirementTest, ASlotIsReadyOnlyOnceItsOwnerIsGoneAndItsTargetReturned) {
  const V2BrokerCore& core = *slots_.core(1);
  EXPECT_TRUE(S4BProvider::retirementReady(core, owner_)) << "no registration";

  const V2ValidatedPeer gone = clientPeer(501, session_, endedPid());
  registerOwner(1, owner_);
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "owner alive";
  registerOwner(1, gone);
  EXPECT_TRUE(S4BProvider::retirementReady(core, owner_)) << "owner gone, nothing held";
  EXPECT_FALSE(S4BProvider::retirementReady(core, clientPeer(502))) << "another user";
  EXPECT_FALSE(S4BProvider::retirementReady(core, clientPeer(501, 9))) << "another session";
  registerOwner(1, clientPeer(501, kEndedSession, endedPid()));
  EXPECT_TRUE(S4BProvider::retirementReady(core, clientPeer(502))) << "an owner of a session that has ended";
  registerOwner(1, clientPeer(501, kEndedSession));
  EXPECT_FALSE(S4BProvider::retirementReady(core, clientPeer(502))) << "its process still runs";
  registerOwner(1, gone);

  ProviderSlots::state().admissions[1] = S4CapturedAdmission{};
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "captured, no receipt";
  ProviderSlots::state().receipts[1] = closedReceipt(false);
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "not back on the host";
  ProviderSlots::state().receipts[1] = closedReceipt(true, false);
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "not durable";
  S4CleanupReceipt open = closedReceipt();
  open.daClaimReleased = false;
  ProviderSlots::state().receipts[1] = open;
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "a claim still held";
  ProviderSlots::state().receipts[1] = closedReceipt();
  EXPECT_TRUE(S4BProvider::retirementReady(core, owner_));
  // A target that failed for good (it vanished: its host return can never
  // complete) keeps nothing held once every owner let go.
  S4CleanupReceipt vanished = closedReceipt(false);
  vanished.result = "failed";
  ProviderSlots::state().receipts[1] = vanished;
  EXPECT_TRUE(S4BProvider::retirementReady(core, owner_));
  vanished.vmStopped = false;
  ProviderSlots::state().receipts[1] = vanished;
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "a failure with a machine still running";
  vanished = closedReceipt(false, false);
  vanished.result = "failed";
  ProviderSlots::state().receipts[1] = vanished;
  EXPECT_FALSE(S4BProvider::retirementReady(core, owner_)) << "a failure receipt that is not durable";
}

TEST_F(ServiceRetirementTest, RecoveryCompletesOnlyWithEverySlotReadyAndRenewsTheEpoch) {
  registerOwner(0, clientPeer(501, session_, endedPid()));
  ProviderSlots::state().receipts[0] = closedReceipt();
  ProviderSlots::state().nativeFailures[0] = {"shared", "BATCH_CANCEL"};
  S4BProvider::retirementLatch(token_, owner_, false);
  const std::string before = S4BProvider::epoch();

  for (int slot = 0; slot < 3; ++slot) S4BProvider::recordRecoverySlot(*slots_.core(slot), true);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRecovery(token_, owner_, before); });
  S4BProvider::recordRecoverySlot(*slots_.core(3), true);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRecovery(token_, owner_, Uuid::random().lowercase()); });
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRecovery(Uuid::random().lowercase(), owner_, before); });
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRecovery(token_, clientPeer(501, session_, 77777), before); });
  // A slot whose owner still runs is not ready.
  registerOwner(2, owner_);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRecovery(token_, owner_, before); });
  EXPECT_EQ(S4BProvider::epoch(), before);
  EXPECT_EQ(ProviderSlots::state().registrations.size(), 2u) << "a refusal changes nothing";
  ProviderSlots::state().registrations.erase(2);

  const std::string renewed = S4BProvider::completeRecovery(token_, owner_, before);
  EXPECT_NE(renewed, before);
  EXPECT_EQ(renewed, S4BProvider::epoch());
  ASSERT_TRUE(Uuid::parse(renewed).has_value());
  EXPECT_EQ(Uuid::parse(renewed)->lowercase(), renewed);
  EXPECT_TRUE(ProviderSlots::state().registrations.empty());
  EXPECT_TRUE(ProviderSlots::state().receipts.empty());
  EXPECT_TRUE(ProviderSlots::state().nativeFailures.empty());
  EXPECT_TRUE(ProviderSlots::state().recoverySlots.empty());
  EXPECT_FALSE(ProviderSlots::state().retirement.has_value());
  EXPECT_EQ(S4BProvider::stores().size(), 4u) << "the receipt stores stay";
}

// The daemon's unit is disabled only for the latch's holder once all four
// slots reported ready, and only when that holder is the user at the
// console; the latch stays, so no new work binds afterwards.
TEST_F(ServiceRetirementTest, RetirementDisablesTheUnitOnlyWithEverySlotReadyAndKeepsTheLatch) {
  const testing::TemporarySystemRoot root;
  root.makeFolders("/run/systemd/seats");
  root.makeFolders("/etc");
  testing::TemporarySystemRoot::writeFile(root / "/etc/login.defs", "UID_MIN 500\n", 0644);
  const auto atTheConsole = [&](const std::string& seatFile) {
    testing::TemporarySystemRoot::writeFile(root / "/run/systemd/seats/seat0", seatFile, 0644);
  };
  atTheConsole("ACTIVE=c1\nACTIVE_UID=501\n");
  int disabled = 0;
  S4BProvider::setUnitRetirementForTesting([&] { return ++disabled > 0; });
  S4BProvider::retirementLatch(token_, owner_, false);
  for (int slot = 0; slot < 3; ++slot) S4BProvider::recordRecoverySlot(*slots_.core(slot), true);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRetirement(token_, owner_); });
  S4BProvider::recordRecoverySlot(*slots_.core(3), true);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRetirement(Uuid::random().lowercase(), owner_); });
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRetirement(token_, clientPeer(501, session_, 77777)); });
  registerOwner(2, owner_);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeRetirement(token_, owner_); });
  ProviderSlots::state().registrations.erase(2);
  // The latch's holder, every slot ready, but not the user at the console.
  atTheConsole("ACTIVE=c2\nACTIVE_UID=502\n");
  expectRefused(Code::untrustedPeer, [&] { S4BProvider::completeRetirement(token_, owner_); });
  atTheConsole("ACTIVE=\n");
  expectRefused(Code::untrustedPeer, [&] { S4BProvider::completeRetirement(token_, owner_); });
  std::filesystem::remove(root / "/run/systemd/seats/seat0");
  expectRefused(Code::untrustedPeer, [&] { S4BProvider::completeRetirement(token_, owner_); });
  // The holder at the console, but no ordinary user where ordinary users
  // begin at 1000.
  atTheConsole("ACTIVE=c1\nACTIVE_UID=501\n");
  testing::TemporarySystemRoot::writeFile(root / "/etc/login.defs", "UID_MIN 1000\n", 0644);
  expectRefused(Code::untrustedPeer, [&] { S4BProvider::completeRetirement(token_, owner_); });
  testing::TemporarySystemRoot::writeFile(root / "/etc/login.defs", "UID_MIN 500\n", 0644);
  EXPECT_EQ(disabled, 0) << "a refusal disables nothing";
  atTheConsole("ACTIVE=c1\nACTIVE_UID=501\n");

  EXPECT_TRUE(S4BProvider::completeRetirement(token_, owner_));
  EXPECT_EQ(disabled, 1);
  EXPECT_TRUE(ProviderSlots::state().retirement.has_value());
  EXPECT_TRUE(S4BProvider::retiring());

  S4BProvider::setUnitRetirementForTesting([]() -> bool {
    throw DaemonServiceError(DaemonServiceErrorCode::registrationFailed, "systemctl exited 1");
  });
  expectRefused(Code::productionUnavailable, [&] { S4BProvider::completeRetirement(token_, owner_); });
  S4BProvider::setUnitRetirementForTesting({});
}

class ExecutionCycleTest : public ServiceRetirementTest {
 protected:
  void assessAll(const std::string& token, bool hadState = false) {
    for (int slot = 0; slot < 4; ++slot) S4BProvider::cycleAssess(*slots_.core(slot), owner_, token, true, hadState);
  }
  void stopAll(const std::string& token) {
    for (int slot = 0; slot < 4; ++slot) S4BProvider::cycleRecordStopped(*slots_.core(slot), token, owner_, true);
  }
};

TEST_F(ExecutionCycleTest, ResetIsNeededForAnyBatchOrServiceState) {
  const V2BrokerCore& core = *slots_.core(3);
  EXPECT_FALSE(S4BProvider::cycleNeedsReset(core));
  S4BProvider::retirementLatch(token_, owner_, false);
  EXPECT_TRUE(S4BProvider::cycleNeedsReset(core));
  S4BProvider::retirementLatch(token_, owner_, true);
  registerOwner(0, owner_);
  EXPECT_TRUE(S4BProvider::cycleNeedsReset(core));
  ProviderSlots::state().registrations.clear();
  ProviderSlots::state().bindings[1] = V2BrokerBinding{};
  EXPECT_TRUE(S4BProvider::cycleNeedsReset(core));
  ProviderSlots::state().bindings.clear();
  ProviderSlots::state().appendCore = slots_.core(0);
  EXPECT_TRUE(S4BProvider::cycleNeedsReset(core));
}

TEST_F(ExecutionCycleTest, OwnersExpireWhenEveryOwnerHasExitedInThisSessionOrInOneThatEnded) {
  EXPECT_TRUE(S4BProvider::cycleOwnersExpired(clientPeer(999, 5))) << "no registrations";
  registerOwner(0, clientPeer(501, session_, endedPid()));
  EXPECT_TRUE(S4BProvider::cycleOwnersExpired(owner_));
  EXPECT_FALSE(S4BProvider::cycleOwnersExpired(clientPeer(502))) << "another user while the session goes on";
  EXPECT_FALSE(S4BProvider::cycleOwnersExpired(clientPeer(501, 9))) << "another session while this one goes on";
  // After a logout: the same user, or another, in a later session.
  registerOwner(2, clientPeer(501, kEndedSession, endedPid()));
  registerOwner(0, clientPeer(501, kEndedSession, endedPid()));
  EXPECT_TRUE(S4BProvider::cycleOwnersExpired(clientPeer(501, 9)));
  EXPECT_TRUE(S4BProvider::cycleOwnersExpired(clientPeer(502, 9)));
  registerOwner(2, clientPeer(501, kEndedSession));
  EXPECT_FALSE(S4BProvider::cycleOwnersExpired(clientPeer(501, 9))) << "an owner of the ended session still runs";
  ProviderSlots::state().registrations.erase(2);
  registerOwner(1, owner_);
  EXPECT_FALSE(S4BProvider::cycleOwnersExpired(owner_)) << "slot 1's owner runs";
  ProviderSlots::state().registrations.erase(1);
  ProviderSlots::state().appendCore = slots_.core(0);
  EXPECT_FALSE(S4BProvider::cycleOwnersExpired(owner_)) << "an append owns the broker";
}

TEST_F(ExecutionCycleTest, AssessPrepareAndComplete) {
  expectRefused(Code::outOfOrder, [&] { S4BProvider::cycleAssess(*slots_.core(0), owner_, token_, true, false); });
  S4BProvider::retirementLatch(token_, owner_, false);
  assessAll(token_);
  EXPECT_TRUE(S4BProvider::cycleCanPrepare(token_, owner_));
  // Withdrawing one slot makes the cycle assessing again.
  S4BProvider::cycleAssess(*slots_.core(2), owner_, token_, false, false);
  EXPECT_EQ(ProviderSlots::state().cycleAssessed, (std::set<int>{0, 1, 3}));
  EXPECT_FALSE(S4BProvider::cycleCanPrepare(token_, owner_));
  expectRefused(Code::outOfOrder, [&] { S4BProvider::cycleRecordStopped(*slots_.core(0), token_, owner_, true); });
  S4BProvider::cycleAssess(*slots_.core(2), owner_, token_, true, true);

  const std::string before = S4BProvider::epoch();
  S4BProvider::cycleRecordStopped(*slots_.core(0), token_, owner_, true);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeExecutionCycle(token_, owner_, before); });
  stopAll(token_);
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeExecutionCycle(token_, owner_, Uuid::random().lowercase()); });
  registerOwner(1, clientPeer(501, session_, endedPid()));
  const std::string after = S4BProvider::completeExecutionCycle(token_, owner_, before);
  EXPECT_NE(after, before) << "a cycle that found state renews the epoch";
  EXPECT_EQ(after, S4BProvider::epoch());
  EXPECT_FALSE(S4BProvider::cycleNeedsReset(*slots_.core(0)));
  EXPECT_FALSE(ProviderSlots::state().retirement.has_value());
  EXPECT_FALSE(ProviderSlots::state().cycleToken.has_value());
  EXPECT_EQ(S4BProvider::stores().size(), 4u);
}

TEST_F(ExecutionCycleTest, ACycleWithoutStateKeepsTheEpochAndANewTokenStartsOver) {
  S4BProvider::retirementLatch(token_, owner_, false);
  assessAll(token_, false);
  stopAll(token_);
  // Releasing the latch keeps what was collected; a cycle under a new token
  // starts over.
  S4BProvider::retirementLatch(token_, owner_, true);
  EXPECT_EQ(ProviderSlots::state().cycleStopped.size(), 4u);
  const std::string other = Uuid::random().lowercase();
  S4BProvider::retirementLatch(other, owner_, false);
  S4BProvider::cycleAssess(*slots_.core(0), owner_, other, true, false);
  EXPECT_EQ(ProviderSlots::state().cycleAssessed, (std::set<int>{0}));
  EXPECT_TRUE(ProviderSlots::state().cycleStopped.empty());
  assessAll(other, false);
  stopAll(other);
  // An owner still alive keeps the cycle from completing.
  registerOwner(3, owner_);
  const std::string before = S4BProvider::epoch();
  expectRefused(Code::outOfOrder, [&] { S4BProvider::completeExecutionCycle(other, owner_, before); });
  ProviderSlots::state().registrations.clear();
  EXPECT_EQ(S4BProvider::completeExecutionCycle(other, owner_, before), before);
}

}  // namespace
}  // namespace morve
