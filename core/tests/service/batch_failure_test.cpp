/*
 * Checks how S4BProvider spreads a failure or a cancel over the slots of an admitted batch: when
 * it stays with one target and when it revokes the whole gate. A test typically builds a
 * ProviderScene, plants gate activity or receipts in the provider's shared state under
 * S4BProvider::lock(), starts a LogCapture and then triggers the stop. The outcome is read in two
 * ways: after() drains the scene and copies one slot's tables, while linesWith() counts the stop
 * lines in the log. The capture starts after the setup, so that the counts cover the triggering
 * calls alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/service/s4b_provider.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/tests/service/batch_provider_fixture.h"
#include "platform/log.h"

namespace morve::provider_test {
namespace {

constexpr auto kSerial = BatchExecutionPolicy::serial;
constexpr auto kParallel = BatchExecutionPolicy::parallel;

// Hand-off notes of `phase` whose detail starts with `detail`.
int linesWith(const LogCapture& capture, const std::string& phaseAndDetail) {
  // Without a blank, find gives npos, the whole text becomes the phase and the detail stays empty,
  // so "S4B_TARGET_STOP" counts that phase whatever follows. "S4B_TARGET_STOP slot=1 reason=" is
  // split at its first blank only, which leaves "slot=1 reason=" as the detail.
  const std::size_t blank = phaseAndDetail.find(' ');
  // The closing blank ends the phase name, so a longer phase that merely begins with the same text
  // is not counted.
  const std::string phase = "phase=" + phaseAndDetail.substr(0, blank) + " ";
  const std::string detail = blank == std::string::npos ? "" : phaseAndDetail.substr(blank + 1);
  const std::vector<std::string> lines = capture.messages();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    if (line.find(phase) == std::string::npos) return false;
    // The detail follows the process facts: "... euid=N <detail>".
    const std::size_t euid = line.find(" euid=");
    // The match begins at the blank before "euid=", so the search starts one character later to
    // reach the blank after the number. In "phase=X euid=501 slot=1" the two blanks are at 7 and
    // 16, and the detail begins at 17.
    const std::size_t start = euid == std::string::npos ? std::string::npos : line.find(' ', euid + 1);
    // This is a prefix test at one fixed place: "slot=1 reason=" accepts whatever reason follows,
    // but the same text further along the line does not count. A line without process facts counts
    // only when no detail was asked for.
    return detail.empty() || (start != std::string::npos && line.compare(start + 1, detail.size(), detail) == 0);
  }));
}

// What the provider holds for one slot after a stop and its cleanup ran.
struct SlotAfter {
  bool stopped = false;
  bool observer = false;
  // An empty optional means that the table holds no entry for the slot, which differs from an
  // entry with an empty text.
  std::optional<std::string> result;
  std::optional<std::string> reason;
  std::optional<S4NativeFailure> failure;
};

// The drain comes before the lock, so the snapshot shows the state after the queued cleanup. The
// function takes the provider lock itself, and its callers here do not hold it at that moment.
SlotAfter after(ProviderScene& scene, int slot) {
  scene.drain();
  const std::lock_guard guard(S4BProvider::lock());
  S4BatchState& state = scene.state();
  SlotAfter out;
  // Without an admitted gate the slot reads as not stopped, and gate() is not called.
  out.stopped = state.admittedGate && state.gate().isStopped(slot);
  out.observer = state.observers.contains(slot);
  if (state.terminalResults.contains(slot)) out.result = state.terminalResults.at(slot);
  if (state.terminalReasons.contains(slot)) out.reason = state.terminalReasons.at(slot);
  if (state.nativeFailures.contains(slot)) out.failure = state.nativeFailures.at(slot);
  return out;
}

TEST(BatchFailureTest, ABatchFailureStopsEverySlotAndGivesEachCapturedSlotItsObserver) {
  struct Case {
    std::string reason;
    std::string result;
  };
  // Each reason gets a fresh scene, because a failed batch stays failed. The reason also decides
  // the terminal text: the cancel gives "cancelled", the client failure "failed".
  for (const Case& c : {Case{"BATCH_CANCEL", "cancelled"}, Case{"CLIENT_FAILURE_AFTER_CAPTURE", "failed"}}) {
    ProviderScene scene;
    scene.admit(3, kSerial);
    for (int slot = 0; slot < 3; ++slot) scene.registerSlot(slot);
    scene.capture(0);
    scene.capture(2);
    const LogCapture log;
    S4BProvider::fail(c.reason);
    for (const int slot : {0, 2}) {
      const SlotAfter s = after(scene, slot);
      EXPECT_TRUE(s.stopped) << c.reason;
      EXPECT_TRUE(s.observer) << c.reason << " slot " << slot;
      EXPECT_EQ(s.result, c.result) << c.reason;
      EXPECT_EQ(s.reason, c.reason);
      EXPECT_EQ(s.failure, (S4NativeFailure{"shared", c.reason}));
    }
    // Slot 1 never captured: it has no witness, so no observer, but its
    // failure is recorded.
    const SlotAfter uncaptured = after(scene, 1);
    EXPECT_FALSE(uncaptured.observer);
    EXPECT_EQ(uncaptured.failure, (S4NativeFailure{"shared", c.reason}));
    // Three slots are hit but one line is expected: the failure is logged per call of fail(), not
    // per slot.
    EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED " + c.reason), 1);
  }
}

TEST(BatchFailureTest, ASecondBatchFailureRenamesTheFailureButKeepsObserversAndTerminalTexts) {
  ProviderScene scene;
  scene.capturedBatch(2, kParallel);
  const LogCapture log;
  S4BProvider::fail("BATCH_CANCEL");
  // Called for its drain alone. The first failure's cleanup has to create the observer and the
  // terminal texts before the second failure comes, or the at(0) below would find nothing.
  after(scene, 0);
  std::shared_ptr<S4ReturnObserver> first;
  {
    const std::lock_guard guard(S4BProvider::lock());
    // Keeping the pointer lets the end of the test show that the observer is the same object, not
    // a new one with equal content.
    first = scene.state().observers.at(0);
    // Slot 1 already has its receipt: later failures leave it alone.
    S4CleanupReceipt receipt;
    receipt.receiptId = "kept";
    scene.state().receipts.emplace(1, receipt);
  }
  S4BProvider::fail("SOMETHING_ELSE");
  // Slot 0 has no receipt, so its recorded failure takes the new name, while the result and reason
  // set by the first cleanup stay.
  const SlotAfter s = after(scene, 0);
  EXPECT_EQ(s.failure, (S4NativeFailure{"shared", "SOMETHING_ELSE"}));
  EXPECT_EQ(s.result, "cancelled");
  EXPECT_EQ(s.reason, "BATCH_CANCEL");
  // This call takes the lock inside after(), so it has to come before the guard on the next line.
  EXPECT_EQ(after(scene, 1).failure, (S4NativeFailure{"shared", "BATCH_CANCEL"}));
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_EQ(scene.state().observers.at(0), first);
  EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED"), 2);
}

// Which stops concern the target alone and which the whole batch.
TEST(BatchFailureTest, TheScopeOfATargetStop) {
  struct Case {
    const char* what;
    BatchExecutionPolicy execution;
    int members;
    // Prepares the gate before slot 1 is stopped.
    std::function<void(ProviderScene&)> arrange;
    // Used twice: as the last argument of failTarget, and to pick the reason passed in and the
    // terminal text expected.
    bool cancelled;
    bool targetOnly;
    // Read only in rows where targetOnly is false; the other rows leave it empty.
    std::string batchReason;
  };
  // Both helpers release the lock on return, so an arrange step can call one and then take the
  // lock itself.
  const auto runSlot0 = [](ProviderScene& s) {
    const std::lock_guard guard(S4BProvider::lock());
    s.state().gate().activate(0, s.admission(0));
  };
  const auto runSlot1 = [](ProviderScene& s) {
    const std::lock_guard guard(S4BProvider::lock());
    s.state().gate().activate(1, s.admission(1));
  };
  // In Parallel a stop stays with its target, whether the slot waits or runs. In Serial a cancel
  // stays alone only in the row where slot 1 itself is running; a cancel while it still waits its
  // turn, or a failure while it runs, takes the whole batch.
  const std::vector<Case> cases = {
      {"Parallel failure, waiting", kParallel, 3, [](ProviderScene&) {}, false, true, ""},
      {"Parallel failure, running", kParallel, 3, runSlot1, false, true, ""},
      {"Parallel cancel", kParallel, 3, [](ProviderScene&) {}, true, true, ""},
      {"Serial failure, running", kSerial, 2,
       [&](ProviderScene& s) {
         runSlot0(s);
         const std::lock_guard guard(S4BProvider::lock());
         // Serial slots take turns: slot 0 must have its durable return before slot 1 is
         // activated.
         s.state().gate().durableReturn(0, s.admission(0).operation, digest('d'));
         s.state().gate().activate(1, s.admission(1));
       },
       false, false, "TARGET_FAILURE"},
      {"Serial cancel, not next", kSerial, 3, [](ProviderScene&) {}, true, false, "BATCH_CANCEL"},
      {"Serial cancel, another slot runs", kSerial, 3, runSlot0, true, false, "BATCH_CANCEL"},
      {"Serial cancel, running", kSerial, 3,
       [&](ProviderScene& s) {
         runSlot0(s);
         const std::lock_guard guard(S4BProvider::lock());
         s.state().gate().durableReturn(0, s.admission(0).operation, digest('d'));
         s.state().gate().activate(1, s.admission(1));
       },
       true, true, ""},
  };
  for (const Case& c : cases) {
    ProviderScene scene;
    scene.capturedBatch(c.members, c.execution);
    c.arrange(scene);
    const LogCapture log;
    S4BProvider::failTarget(scene.core(1), c.cancelled ? "TARGET_CANCEL" : "TARGET_FAILURE", c.cancelled);
    const SlotAfter one = after(scene, 1);
    EXPECT_TRUE(one.stopped) << c.what;
    EXPECT_TRUE(one.observer) << c.what;
    EXPECT_EQ(one.result, c.cancelled ? "cancelled" : "failed") << c.what;
    const std::lock_guard guard(S4BProvider::lock());
    // A revoked gate is the mark of a batch-wide stop, so it must be the exact opposite of
    // targetOnly.
    EXPECT_EQ(scene.state().gate().revoked(), !c.targetOnly) << c.what;
    if (c.targetOnly) {
      EXPECT_EQ(linesWith(log, "S4B_TARGET_STOP slot=1 reason="), 1) << c.what;
      // The target-only rows all have three members, so slot 2 is a captured slot that could have
      // received an observer.
      EXPECT_FALSE(scene.state().observers.contains(2)) << c.what << ": the others go on";
      if (!c.cancelled) {
        EXPECT_EQ(scene.state().nativeFailures.at(1), (S4NativeFailure{"target", "TARGET_FAILURE"})) << c.what;
      }
    } else {
      EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED " + c.batchReason), 1) << c.what;
      EXPECT_EQ(linesWith(log, "S4B_TARGET_STOP"), 0) << c.what;
    }
  }
}

TEST(BatchFailureTest, RepeatedTargetCancelsChangeNothing) {
  // A slot with a receipt.
  {
    ProviderScene scene;
    scene.capturedBatch(2, kParallel);
    {
      const std::lock_guard guard(S4BProvider::lock());
      // An empty receipt is enough, since what matters is that the slot has an entry.
      scene.state().receipts.emplace(1, S4CleanupReceipt{});
    }
    const LogCapture log;
    S4BProvider::failTarget(scene.core(1), "TARGET_CANCEL", true);
    EXPECT_FALSE(after(scene, 1).stopped);
    EXPECT_TRUE(log.messages().empty());
  }
  // A second cancel of a running Serial member before its cleanup has even run.
  {
    ProviderScene scene;
    scene.capturedBatch(3, kSerial);
    {
      const std::lock_guard guard(S4BProvider::lock());
      scene.state().gate().activate(0, scene.admission(0));
      scene.state().gate().durableReturn(0, scene.admission(0).operation, digest('d'));
      scene.state().gate().activate(1, scene.admission(1));
    }
    const LogCapture log;
    // Both cancels run in one piece of work on slot 1's queue, so cleanup queued there cannot run
    // between them. The second must be recognised from what the first call itself recorded.
    scene.onQueue(1, [&] {
      S4BProvider::failTarget(scene.core(1), "TARGET_CANCEL", true);
      S4BProvider::failTarget(scene.core(1), "TARGET_CANCEL", true);
      return 0;
    });
    EXPECT_EQ(linesWith(log, "S4B_TARGET_STOP"), 1);
    EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED"), 0);
  }
}

TEST(BatchFailureTest, AStopOfAWaitingSerialSlotWhoseCoreWaitsWithAnotherCaptureFailsTheBatch) {
  ProviderScene scene;
  scene.capturedBatch(2, kSerial);
  {
    const std::lock_guard guard(S4BProvider::lock());
    scene.state().gate().activate(0, scene.admission(0));
    // With slot 0 returned, slot 1 is next due but not yet active. An earlier waiting slot would
    // end the batch as BATCH_CANCEL; here the reason shows that the core's binding was looked at.
    scene.state().gate().durableReturn(0, scene.admission(0).operation, digest('d'));
  }
  const LogCapture log;
  // The core holds no waiting master at all.
  scene.onQueue(1, [&] {
    S4BProvider::failTarget(scene.core(1), "TARGET_CANCEL", true);
    return 0;
  });
  EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED TARGET_FAILURE_BINDING_UNCERTAIN"), 1);
}

TEST(BatchFailureTest, AfterABatchFailureParallelTargetStopsDoNothing) {
  ProviderScene scene;
  scene.capturedBatch(2, kParallel);
  S4BProvider::fail("CLIENT_FAILURE_AFTER_CAPTURE");
  after(scene, 0);
  const LogCapture log;
  S4BProvider::failTarget(scene.core(1), "TARGET_FAILURE");
  EXPECT_EQ(linesWith(log, "S4B_TARGET_STOP"), 0);
  // The failure still has the scope "shared" and the first reason, so the late target stop has not
  // overwritten the batch's record.
  EXPECT_EQ(after(scene, 1).failure, (S4NativeFailure{"shared", "CLIENT_FAILURE_AFTER_CAPTURE"}));
}

TEST(BatchFailureTest, NativeFailuresAndLostOwnersActInParallelBatchesOnly) {
  for (const BatchExecutionPolicy execution : {kSerial, kParallel}) {
    const bool parallel = execution == kParallel;
    {
      ProviderScene scene;
      scene.capturedBatch(2, execution);
      S4BProvider::nativeFailure(scene.core(1), std::string("TARGET_MEDIA_ERROR"));
      const SlotAfter s = after(scene, 1);
      // In a Serial batch the same named failure leaves even its own slot running.
      EXPECT_EQ(s.stopped, parallel);
      if (parallel) EXPECT_EQ(s.failure, (S4NativeFailure{"target", "TARGET_MEDIA_ERROR"}));
      EXPECT_FALSE(after(scene, 0).stopped) << "the other target goes on";
    }
    {
      ProviderScene scene;
      scene.capturedBatch(2, execution);
      const LogCapture log;
      // A failure without a reason cannot be pinned on a target, so a Parallel batch fails as a
      // whole.
      S4BProvider::nativeFailure(scene.core(1), std::nullopt);
      EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED NATIVE_SHARED_OR_UNATTRIBUTED_FAILURE"), parallel ? 1 : 0);
    }
    {
      // The broker's state disk failing is no target's own.
      ProviderScene scene;
      scene.capturedBatch(2, execution);
      const LogCapture log;
      // The call names slot 1's core, yet the reason outweighs it: the failure is recorded as
      // shared, and slot 0 gets it too.
      S4BProvider::nativeFailure(scene.core(1), std::string("JOURNAL_IO_FAILURE"));
      EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED JOURNAL_IO_FAILURE"), 1) << "in either execution";
      EXPECT_EQ(after(scene, 0).failure, (S4NativeFailure{"shared", "JOURNAL_IO_FAILURE"}));
    }
    {
      ProviderScene scene;
      scene.capturedBatch(2, execution);
      const LogCapture log;
      scene.onQueue(1, [&] {
        S4BProvider::ownerInvalidated(scene.core(1));
        return 0;
      });
      EXPECT_EQ(linesWith(log, "S4B_TARGET_STOP slot=1 reason=TARGET_CLIENT_LOST"), parallel ? 1 : 0);
      EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED"), 0) << "a lost client is its target's alone";
      if (parallel) {
        EXPECT_EQ(after(scene, 1).failure, (S4NativeFailure{"target", "TARGET_CLIENT_LOST"}));
        EXPECT_FALSE(after(scene, 0).stopped) << "the other target goes on";
      }
    }
  }
}

TEST(BatchFailureTest, ALostOwnerOfATargetAlreadyStoppedDoesNotFailTheBatch) {
  ProviderScene scene;
  scene.capturedBatch(3, kParallel);
  // This first stop comes before the capture, so the log below holds only what the lost owner
  // causes.
  S4BProvider::nativeFailure(scene.core(1), std::string("TARGET_MEDIA_ERROR"));
  const LogCapture log;
  scene.onQueue(1, [&] {
    S4BProvider::ownerInvalidated(scene.core(1));
    return 0;
  });
  EXPECT_EQ(linesWith(log, "S4B_BATCH_FAILED"), 0);
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_FALSE(scene.state().gate().revoked());
}

// The core's connection invalidation and its live operation's failure reach
// the provider through the hooks start-up gives every slot core.
TEST(BatchFailureTest, TheCoresConnectionEndReachesTheProvider) {
  ProviderScene scene;
  scene.capturedBatch(2, kParallel);
  V2BrokerCore::Environment environment;
  // The hook only forwards the core, so the provider has to find the slot from the core it is
  // given.
  environment.ownerInvalidated = [](const std::shared_ptr<V2BrokerCore>& core) { S4BProvider::ownerInvalidated(core); };
  testing::TemporaryFolder folder;
  auto ledger = std::make_shared<V2BrokerLedger>(folder.path(), static_cast<std::uint32_t>(::geteuid()));
  const std::shared_ptr<V2BrokerCore> hooked =
      V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned, environment);
  {
    const std::lock_guard guard(S4BProvider::lock());
    // The hooked core takes slot 1's place before the connection ends, which is why the stop is
    // logged for slot 1.
    S4BProvider::cores()[1] = hooked;
  }
  const Uuid connection = Uuid::random();
  const LogCapture log;
  hooked->stateQueue()->sync([&] {
    V2BrokerCore::Session session;
    session.connectionID = connection;
    session.binding = scene.binding(1);
    // The planted session carries the same connection ID that is invalidated next, so the
    // invalidation meets a live owner.
    core_test::stateOf(*hooked).active = session;
    hooked->invalidate(connection);
    return 0;
  });
  scene.drain();
  // The hooked core was made outside the scene, so its own queue gets an empty sync, which lets
  // work queued earlier there finish before the log is read.
  hooked->stateQueue()->sync([] { return 0; });
  EXPECT_EQ(linesWith(log, "S4B_TARGET_STOP slot=1 reason=TARGET_CLIENT_LOST"), 1);
}

TEST(BatchFailureTest, DiagnosticsOnlyForTheRegisteredClientsOwnRequest) {
  ProviderScene scene;
  scene.capturedBatch(2, kParallel);
  // The session is passed as text, so that a malformed identifier can be sent as well as a wrong
  // one.
  const auto body = [&](const Json& context, const std::string& session) {
    return toBytes(Json{{"context", context}, {"session", session}, {"action", "status"}}.dump());
  };
  const Json context = scene.context(1).toJson();
  const std::string session = scene.session(1).lowercase();
  const auto ask = [&](const V2ValidatedPeer& peer, const Bytes& data) {
    return scene.onQueue(1, [&] { return S4BProvider::failureDiagnostic(scene.core(1), peer, data); });
  };
  const std::optional<Json> answer = ask(scene.peer(1), body(context, session));
  // The accepted request comes first: each refusal below changes one thing about it, so the
  // refusal can be put down to that change.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at("schema"), "s4_broker_diagnostics_v1");
  EXPECT_EQ(answer->at("operationId"), scene.operation(1).lowercase());

  Json otherContext = context;
  otherContext["masterHandleId"] = "another";
  // Keeps the registered connection ID but has 9999 as its process ID, so a matching connection
  // alone is not enough.
  const V2ValidatedPeer otherProcess(scene.peer(1).connectionID(), V2BrokerTrustClass::productionSigned,
                                     std::string(ProviderScene::kIdentity), 501, 100007, 9999);
  Bytes oversized = body(context, session);
  // The blanks go in before the closing brace, so the text stays valid JSON with the right context
  // and session, and only its length can be the reason for refusal. 262145 bytes is 256 KiB and
  // one more.
  oversized.insert(oversized.end() - 1, 262145 - oversized.size(), ' ');
  ASSERT_EQ(oversized.size(), 262145u);
  EXPECT_FALSE(ask(scene.peer(1), oversized).has_value());
  EXPECT_FALSE(ask(scene.peer(1), body(context, "not-a-uuid")).has_value());
  // A well-formed identifier that belongs to no session here, unlike the malformed one above.
  EXPECT_FALSE(ask(scene.peer(1), body(context, Uuid::random().lowercase())).has_value());
  EXPECT_FALSE(ask(scene.peer(1), body(otherContext, session)).has_value());
  EXPECT_FALSE(ask(otherProcess, body(context, session)).has_value());
  EXPECT_FALSE(ask(scene.peer(1), toBytes("[]")).has_value());
}

}  // namespace
}  // namespace morve::provider_test
