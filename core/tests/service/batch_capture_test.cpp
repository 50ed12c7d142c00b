/*
 * Takes batch slots through S4BProvider's capture steps and checks, for each refusal, the error
 * text and what was left recorded. A batch is admitted and its slots registered;
 * requireCaptureCandidate then records a slot's binding, acceptCaptured records its capture, and
 * activate goes through the batch's gate. ProviderScene supplies matching cores, bindings and
 * admissions, which a case alters in one point. The provider's state is shared, so tests inspect
 * it under S4BProvider::lock() and let go of that lock before calling the provider again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "core/model/broker_error.h"
#include "core/service/s4b_provider.h"
#include "core/tests/service/batch_provider_fixture.h"
#include "platform/log.h"

namespace morve::provider_test {
namespace {

using Code = V2BrokerErrorCode;
constexpr auto kSerial = BatchExecutionPolicy::serial;
constexpr auto kParallel = BatchExecutionPolicy::parallel;

// Any standard exception is reduced to its text, and an empty result means that nothing was
// thrown. A case that expects a refusal therefore also fails when the step succeeds.
std::optional<std::string> errorText(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

bool anyLine(const LogCapture& capture, const std::string& text) {
  for (const std::string& line : capture.messages()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(BatchCaptureAdmissionTest, CandidateRefusalsRecordNoBinding) {
  struct Case {
    const char* what;
    std::function<void(ProviderScene&, V2BrokerBinding&)> arrange;
    const char* expected;
  };
  // The candidate is slot 1 in each row. Its binding is built before the row's setup runs, so a
  // row may spoil the scene, the binding or both.
  const std::vector<Case> cases = {
      {"no admitted batch", [](ProviderScene& s, V2BrokerBinding&) { s.registerSlot(1); }, "replay"},
      {"slot not registered", [](ProviderScene& s, V2BrokerBinding&) { s.admit(3, kSerial); }, "replay"},
      {"batch failed",
       [](ProviderScene& s, V2BrokerBinding&) {
         s.admit(3, kSerial);
         s.registerSlot(1);
         s.state().gate().fail();
       },
       "replay"},
      {"slot already captured",
       [](ProviderScene& s, V2BrokerBinding&) {
         s.admit(3, kSerial);
         s.registerSlot(1);
         s.capture(1);
       },
       "replay"},
      {"anchor of 63 characters",
       [](ProviderScene& s, V2BrokerBinding& b) {
         // One character is dropped from the anchor while no other slot has a binding to compare
         // with. The wrong length gives replay, unlike an anchor of full length that differs from
         // slot 0's.
         s.admit(3, kSerial);
         s.registerSlot(1);
         b.sourceJournalAnchor.pop_back();
       },
       "replay"},
      {"another anchor than slot 0's",
       [](ProviderScene& s, V2BrokerBinding& b) {
         s.capturedBatch(3, kSerial);  // registers and captures every slot
         {
           // Slot 1 loses its admission and binding so that it can be a candidate again. A slot
           // that keeps them after its capture ends in replay, as in the row above, and the
           // anchors would not be compared.
           const std::lock_guard guard(S4BProvider::lock());
           s.state().admissions.erase(1);
           s.state().bindings.erase(1);
         }
         b.sourceJournalAnchor = digest('9');
       },
       "bindingDrift"},
      {"another source identity than slot 0's",
       [](ProviderScene& s, V2BrokerBinding& b) {
         s.admit(3, kSerial);
         s.registerSlot(0);
         s.registerSlot(1);
         s.capture(0);
         b.sourceIdentityDigest = digest('9');
       },
       "bindingDrift"},
      {"slot 0's operation",
       [](ProviderScene& s, V2BrokerBinding& b) {
         // Both slots are registered and just slot 0 has captured, so the borrowed operation is
         // the one thing wrong with slot 1's binding.
         s.admit(3, kSerial);
         s.registerSlot(0);
         s.registerSlot(1);
         s.capture(0);
         b.operationUUID = s.operation(0);
       },
       "bindingDrift"},
      {"slot 2's operation while slot 0's binding is also recorded",
       [](ProviderScene& s, V2BrokerBinding& b) {
         // Slot 0's binding is present and does not clash, so a check that stopped at the first
         // recorded binding would miss the operation held by slot 2.
         s.admit(3, kSerial);
         for (int slot = 0; slot < 3; ++slot) s.registerSlot(slot);
         s.capture(0);
         s.capture(2);
         b.operationUUID = s.operation(2);
       },
       "bindingDrift"},
  };
  for (const Case& c : cases) {
    ProviderScene scene;
    V2BrokerBinding binding = scene.binding(1);
    c.arrange(scene, binding);
    // The copy is taken after the row's setup, because some rows record bindings themselves. In
    // the last row it holds slots 0 and 2, and the refused call must leave two bindings with none
    // for slot 1.
    std::map<int, V2BrokerBinding> before;
    {
      const std::lock_guard guard(S4BProvider::lock());
      before = scene.state().bindings;
    }
    EXPECT_EQ(errorText([&] { S4BProvider::requireCaptureCandidate(scene.core(1), binding); }), c.expected) << c.what;
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_EQ(scene.state().bindings.size(), before.size()) << c.what;
    EXPECT_EQ(scene.state().bindings.contains(1), before.contains(1)) << c.what;
  }
}

TEST(BatchCaptureAdmissionTest, EachSlotRecordsItsBindingAndMayRebindUntilItCaptures) {
  ProviderScene scene;
  scene.admit(2, kParallel);
  scene.registerSlot(0);
  scene.registerSlot(1);
  S4BProvider::requireCaptureCandidate(scene.core(0), scene.binding(0));
  S4BProvider::requireCaptureCandidate(scene.core(1), scene.binding(1));
  // The same slot again with its own operation is a repeat; with a new one
  // it replaces its binding.
  EXPECT_EQ(errorText([&] { S4BProvider::requireCaptureCandidate(scene.core(1), scene.binding(1)); }),
            "bindingDrift");
  // A fresh operation belongs to no slot, so slot 1 may exchange its binding although it already
  // has one. Slot 0's binding must come through unchanged.
  V2BrokerBinding rebound = scene.binding(1);
  rebound.operationUUID = Uuid::random();
  S4BProvider::requireCaptureCandidate(scene.core(1), rebound);
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_EQ(scene.state().bindings.at(1).operationUUID, rebound.operationUUID);
  EXPECT_EQ(scene.state().bindings.at(0).operationUUID, scene.operation(0));
}

TEST(BatchCaptureAdmissionTest, AcceptRefusalsRecordNoCapture) {
  struct Case {
    const char* what;
    std::function<void(ProviderScene&, S4CapturedAdmission&)> arrange;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no binding recorded", [](ProviderScene&, S4CapturedAdmission&) {}, "bindingDrift"},
      {"admission of another slot",
       [](ProviderScene& s, S4CapturedAdmission& a) {
         S4BProvider::requireCaptureCandidate(s.core(1), s.binding(1));
         a.slot = 2;
       },
       "bindingDrift"},
      {"another operation than the binding's",
       [](ProviderScene& s, S4CapturedAdmission& a) {
         S4BProvider::requireCaptureCandidate(s.core(1), s.binding(1));
         a.operation = Uuid::random().lowercase();
       },
       "bindingDrift"},
  };
  for (const Case& c : cases) {
    ProviderScene scene;
    scene.admit(3, kSerial);
    // All three slots are registered, so an admission naming slot 2 names a real slot. It is
    // refused because it was handed in with slot 1's core.
    for (int slot = 0; slot < 3; ++slot) scene.registerSlot(slot);
    S4CapturedAdmission admission = scene.admission(1);
    c.arrange(scene, admission);
    // The accept step runs on slot 1's queue, and the error is turned into text there, so what
    // comes back from the queue is a plain value.
    const std::optional<std::string> error = scene.onQueue(1, [&] {
      return errorText([&] { S4BProvider::acceptCaptured(scene.core(1), admission); });
    });
    EXPECT_EQ(error, c.expected) << c.what;
    const std::lock_guard guard(S4BProvider::lock());
    // A capture shows up in the gate, the admissions and the witnesses. The three are checked
    // together so that a refusal cannot leave one of them behind.
    EXPECT_TRUE(scene.state().gate().captures().empty()) << c.what;
    EXPECT_TRUE(scene.state().admissions.empty()) << c.what;
    EXPECT_TRUE(scene.state().witnesses.empty()) << c.what;
  }
}

// A slot whose release witness cannot be made holds no capture, and the
// batch, which could never run without it, is failed: nothing waits on it.
TEST(BatchCaptureAdmissionTest, ACaptureWithoutItsWitnessFailsTheBatchAndRecordsNothing) {
  ProviderScene scene;
  scene.admit(2, kParallel);
  scene.registerSlot(0);
  scene.registerSlot(1);
  scene.capture(0);
  // Slot 1 stops at its binding and does not go through scene.capture as slot 0 did, so the accept
  // below finds no release witness for it.
  S4BProvider::requireCaptureCandidate(scene.core(1), scene.binding(1));
  // Logging is captured from here on, after slot 0's capture, so a captured line belonging to slot
  // 0 cannot upset the check that slot 1 logs none.
  const LogCapture log;
  const std::optional<std::string> error = scene.onQueue(1, [&] {
    return errorText([&] { S4BProvider::acceptCaptured(scene.core(1), scene.admission(1)); });
  });
  EXPECT_EQ(error, "outOfOrder");
  // Work still queued by the failure has to finish before the state and the log are read.
  scene.drain();
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_TRUE(scene.state().gate().revoked());
  EXPECT_FALSE(scene.state().gate().captures().contains(1));
  EXPECT_FALSE(scene.state().admissions.contains(1));
  EXPECT_EQ(scene.state().nativeFailures.at(1).reason, "CAPTURE_WITNESS_UNAVAILABLE");
  EXPECT_FALSE(anyLine(log, "phase=S4B_MASTER_CAPTURED"));
  EXPECT_TRUE(anyLine(log, "phase=S4B_BATCH_FAILED"));
  // Slot 0, which had captured, was given its return observer.
  EXPECT_TRUE(scene.state().observers.contains(0));
}

TEST(BatchCaptureAdmissionTest, ActivationGoesThroughTheGateForMorvMembersOnly) {
  ProviderScene scene;
  scene.capturedBatch(2, kSerial);
  const LogCapture log;
  // Slot 0's core comes with slot 1's admission, which do not belong together. The next line pairs
  // slot 1 correctly, but in a Serial batch it may not start before slot 0.
  EXPECT_EQ(errorText([&] { S4BProvider::activate(scene.core(0), scene.admission(1)); }), "bindingDrift");
  EXPECT_EQ(errorText([&] { S4BProvider::activate(scene.core(1), scene.admission(1)); }), "outOfOrder");
  S4CapturedAdmission changed = scene.admission(0);
  // Core, slot and order are right here; the admission merely differs from the captured one in its
  // user, and that is enough to refuse it.
  changed.uid = 502;
  EXPECT_EQ(errorText([&] { S4BProvider::activate(scene.core(0), changed); }), "resources");
  // The unaltered admission still activates, so the three refusals before it neither failed the
  // batch nor used up slot 0's turn.
  S4BProvider::activate(scene.core(0), scene.admission(0));
  EXPECT_TRUE(anyLine(log, "phase=S4B_JOB_ACTIVE") && anyLine(log, " slot=0 operation=" + scene.operation(0).lowercase()));
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_TRUE(scene.state().gate().isActive(0));
}

TEST(BatchCaptureAdmissionTest, ACaptureOnlyMemberNeverActivates) {
  ProviderScene scene;
  // The batch has a single member, so its turn in the order cannot be the reason for the refusal;
  // the mode is.
  scene.capturedBatch(1, kSerial, "captureOnly");
  EXPECT_EQ(errorText([&] { S4BProvider::activate(scene.core(0), scene.admission(0)); }), "bindingDrift");
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_FALSE(scene.state().gate().isActive(0));
}

TEST(BatchCaptureAdmissionTest, TheAppendCoreIsNotABatchSlot) {
  ProviderScene scene;
  scene.capturedBatch(1, kSerial);
  {
    const std::lock_guard guard(S4BProvider::lock());
    // The core stays mapped to slot 0 and its capture is complete, so without this line the
    // activation would succeed as it does for a morv member.
    scene.state().appendCore = scene.core(0);
  }
  EXPECT_EQ(errorText([&] { S4BProvider::activate(scene.core(0), scene.admission(0)); }), "format");
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_FALSE(scene.state().gate().isActive(0));
}

TEST(BatchCaptureAdmissionTest, ThePortServesTheBatchRoad) {
  ProviderScene scene;
  const std::shared_ptr<S4BatchProviderPort> port = S4BProvider::port();
  // A core's slot is known before any batch is admitted. An unknown core gives an empty answer
  // here, but is refused with replay when it asks to be a candidate.
  EXPECT_EQ(port->slot(*scene.core(2)), 2);
  core_test::CoreHarness stranger;
  EXPECT_EQ(port->slot(*stranger.core()), std::nullopt);
  scene.admit(2, kSerial);
  EXPECT_EQ(errorText([&] { port->requireCaptureCandidate(stranger.core(), scene.binding(0)); }), "replay");
}

}  // namespace
}  // namespace morve::provider_test
