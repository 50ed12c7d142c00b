/*
 * Drives the activation gate directly, with no provider, core or device around it, and checks its
 * refusals by their error codes. A slot is captured, activated and given a durable return, or it
 * is stopped and given a captured return instead. The helpers build members and admissions that
 * match slot by slot, so an unchanged admission is accepted and a test alters just the field it is
 * about. Steps expected to be refused go through a wrapper that turns the exception into a value;
 * a step called bare must succeed, since its exception would fail the test. Each test builds its
 * own gates, so no state passes between tests.
 */
#include "core/service/batch_provider_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/uuid.h"

namespace morve {
namespace {

using Code = S4GateErrorCode;
using Member = S4SerialActivationGate::Member;
constexpr auto kSerial = BatchExecutionPolicy::serial;
constexpr auto kParallel = BatchExecutionPolicy::parallel;

std::string digest(char c) { return std::string(64, c); }

// Index 0 gives a serial of 64 'a', index 4 one of 64 'e'. The serials differ, so a list of five
// is refused for its length and not for a repeated serial.
Member member(int index) { return Member{digest(static_cast<char>('a' + index)), 1048576, 512}; }

std::vector<Member> members(int count) {
  std::vector<Member> out;
  for (int index = 0; index < count; ++index) out.push_back(member(index));
  return out;
}

// The capture a well-behaved slot of the batch makes.
S4CapturedAdmission admission(int slot) {
  S4CapturedAdmission a;
  a.slot = slot;
  // The prefix has 35 characters and the digit makes 36, the length of a UUID, so this holds for
  // slots 0 to 9.
  a.operation = "00000000-0000-4000-8000-00000000000" + std::to_string(slot);
  // Batch, authorization, source, uid and audit session are the same for every slot, as the gate
  // demands. Operation, target and generation carry the slot number, and a repeated operation or
  // target is refused as a duplicate.
  a.batchDigest = digest('1');
  a.authorizationDigest = digest('2');
  a.sourceIdentity = digest('3');
  a.targetIdentity = std::string(63, '4') + std::to_string(slot);
  a.generation = std::string(63, '5') + std::to_string(slot);
  a.readerSerial = member(slot).readerSerial;
  a.bytes = member(slot).bytes;
  a.sector = member(slot).sector;
  a.uid = 501;
  a.auditSession = 100007;
  return a;
}

// Returns nothing when the step goes through. Only gate errors are caught; another exception
// passes on and fails the test.
std::optional<Code> errorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const S4GateError& error) {
    return error.code();
  }
  return std::nullopt;
}

// A gate of `count` members, every member captured.
struct Batch {
  S4SerialActivationGate gate;
  Batch(int count, BatchExecutionPolicy execution) : gate(members(count), execution) {
    // Captures in slot order. A refusal here would throw out of the constructor, so a Batch that
    // exists has all its members captured.
    for (int slot = 0; slot < count; ++slot) gate.capture(admission(slot));
  }
  // Presents the same admission that was captured, so a refusal comes from the slot's state or its
  // turn and not from a mismatch.
  void run(int slot) { gate.activate(slot, admission(slot)); }
  void finish(int slot) { gate.durableReturn(slot, admission(slot).operation, digest('d')); }
  void returnCaptured(int slot) { gate.capturedReturned(slot, admission(slot).operation, digest('e')); }
};

// Serial takes one to four members, Parallel at least two and at most four. Every refusal at
// creation has the same code, so the label alone tells which case failed.
TEST(BatchActivationGateTest, CreationRefusesMemberListsTheBatchCannotHave) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    BatchExecutionPolicy execution;
    bool accepted;
  };
  Member noBytes = member(0);
  noBytes.bytes = 0;
  Member oddSector = member(0);
  oddSector.sector = 1024;
  Member partSector = member(0);
  // 12800 bytes are three sectors of 4096 with 512 left over. They would be 25 whole sectors of
  // 512, so it is the larger sector that gets this member refused.
  partSector.bytes = 4096 * 3 + 512;
  partSector.sector = 4096;
  Member shortSerial = member(0);
  shortSerial.readerSerial = std::string(63, 'a');
  Member notHex = member(0);
  // Accepted, so creation checks a serial's length and not its characters. Capture is stricter
  // with the batch digest, where 64 uppercase letters are refused.
  notHex.readerSerial = std::string(64, 'Z');
  // Built from member 1 so its serial differs from that of member 0 beside it. 1048576 bytes are
  // 256 sectors of 4096, and the two members may differ in sector size.
  Member big = member(1);
  big.sector = 4096;
  const std::vector<Case> cases = {
      {"one Serial member", members(1), kSerial, true},
      {"four Serial members", members(4), kSerial, true},
      {"two Parallel members", members(2), kParallel, true},
      {"one Parallel member", members(1), kParallel, false},
      {"five Serial members", members(5), kSerial, false},
      {"five Parallel members", members(5), kParallel, false},
      {"no members", {}, kSerial, false},
      {"a repeated reader serial", {member(0), member(0)}, kSerial, false},
      {"no bytes", {noBytes}, kSerial, false},
      {"a 1024-byte sector", {oddSector}, kSerial, false},
      {"bytes not whole sectors", {partSector}, kSerial, false},
      {"a 63-character serial", {shortSerial}, kSerial, false},
      {"64 characters that are not hexadecimal", {notHex}, kSerial, true},
      {"a 4096-byte sector", {member(0), big}, kParallel, true},
  };
  for (const Case& c : cases) {
    const std::optional<Code> error = errorOf([&] { S4SerialActivationGate gate(c.members, c.execution); });
    if (c.accepted) {
      EXPECT_FALSE(error.has_value()) << c.what;
    } else {
      EXPECT_EQ(error, Code::membership) << c.what;
    }
  }
}

TEST(BatchActivationGateTest, CaptureRefusalsLeaveTheGateAsItWas) {
  struct Case {
    const char* what;
    std::function<void(S4CapturedAdmission&)> change;
    Code expected;
  };
  // Membership covers what disagrees with the slot's member entry, and a zero uid or audit
  // session. Duplicate covers an operation or target already captured. Binding covers malformed
  // values and those that differ from the first capture. A uid of 0 also differs from 501 yet
  // gives membership, while 502 gives binding.
  const std::vector<Case> cases = {
      {"slot beyond the last member", [](auto& a) { a.slot = 3; }, Code::membership},
      {"negative slot", [](auto& a) { a.slot = -1; }, Code::membership},
      {"another member's reader serial", [](auto& a) { a.readerSerial = member(0).readerSerial; }, Code::membership},
      {"another size", [](auto& a) { a.bytes += 512; }, Code::membership},
      {"another sector", [](auto& a) { a.sector = 4096; }, Code::membership},
      {"uid 0", [](auto& a) { a.uid = 0; }, Code::membership},
      {"audit session 0", [](auto& a) { a.auditSession = 0; }, Code::membership},
      {"slot 0's operation", [](auto& a) { a.operation = admission(0).operation; }, Code::duplicate},
      {"slot 0's target", [](auto& a) { a.targetIdentity = admission(0).targetIdentity; }, Code::duplicate},
      {"uppercase batch digest", [](auto& a) { a.batchDigest = std::string(64, 'A'); }, Code::binding},
      {"short generation", [](auto& a) { a.generation.pop_back(); }, Code::binding},
      {"operation not a UUID", [](auto& a) { a.operation = "not-a-uuid"; }, Code::binding},
      {"another batch digest", [](auto& a) { a.batchDigest = digest('9'); }, Code::binding},
      {"another authorization", [](auto& a) { a.authorizationDigest = digest('9'); }, Code::binding},
      {"another source", [](auto& a) { a.sourceIdentity = digest('9'); }, Code::binding},
      {"another user", [](auto& a) { a.uid = 502; }, Code::binding},
      {"another audit session", [](auto& a) { a.auditSession = 7; }, Code::binding},
  };
  for (const Case& c : cases) {
    S4SerialActivationGate gate(members(3), kSerial);
    // Slot 0 goes in first to set the batch, authorization, source and user that slot 1 is
    // compared with, and to hold the operation and target that count as duplicates.
    gate.capture(admission(0));
    S4CapturedAdmission changed = admission(1);
    c.change(changed);
    EXPECT_EQ(errorOf([&] { gate.capture(changed); }), c.expected) << c.what;
    EXPECT_EQ(gate.captures().size(), 1u) << c.what;
    // The refusal changed nothing: the good capture still goes in.
    EXPECT_FALSE(errorOf([&] { gate.capture(admission(1)); }).has_value()) << c.what;
  }
}

TEST(BatchActivationGateTest, ARepeatedCaptureIsADuplicateEvenWhenIdentical) {
  S4SerialActivationGate gate(members(2), kSerial);
  gate.capture(admission(0));
  // Capturing is not idempotent: a caller that repeats one must expect an error, although the
  // first capture still stands.
  EXPECT_EQ(errorOf([&] { gate.capture(admission(0)); }), Code::duplicate);
  EXPECT_FALSE(gate.allCaptured());
  gate.capture(admission(1));
  EXPECT_TRUE(gate.allCaptured());
}

TEST(BatchActivationGateTest, SerialSlotsRunOneAtATimeInSlotOrder) {
  S4SerialActivationGate gate(members(3), kSerial);
  gate.capture(admission(0));
  gate.capture(admission(1));
  // Slot 0 is next and captured, but no slot starts until all members are captured.
  EXPECT_EQ(errorOf([&] { gate.activate(0, admission(0)); }), Code::resources) << "slot 2 has not captured";
  gate.capture(admission(2));

  gate.activate(0, admission(0));
  EXPECT_EQ(gate.active(), 0);
  EXPECT_EQ(errorOf([&] { gate.activate(1, admission(1)); }), Code::resources) << "budget full";
  gate.durableReturn(0, admission(0).operation, digest('d'));
  // Slot 0 has returned, so the turn is slot 1's. The budget is free again, which is why slot 2
  // now gets outOfOrder, where slot 1 got resources while slot 0 ran.
  EXPECT_EQ(errorOf([&] { gate.activate(2, admission(2)); }), Code::outOfOrder);
  EXPECT_EQ(errorOf([&] { gate.activate(0, admission(0)); }), Code::resources) << "slot 0 ran already";
  gate.activate(1, admission(1));
  gate.durableReturn(1, admission(1).operation, digest('d'));
  gate.activate(2, admission(2));
  gate.durableReturn(2, admission(2).operation, digest('d'));
  EXPECT_TRUE(gate.complete());
  // A slot's return digest can still be read after the later slots have run and the batch is
  // complete.
  EXPECT_EQ(gate.terminalDigest(1), digest('d'));
}

TEST(BatchActivationGateTest, ActivationComparesTheSlotAsItIsNowWithItsCapture) {
  // Each change leaves the other fields as captured. The last one gives slot 0 the operation of
  // slot 1, which the gate knows, but for another slot.
  const std::vector<std::function<void(S4CapturedAdmission&)>> changes = {
      [](auto& a) { a.readerSerial = digest('x'); }, [](auto& a) { a.bytes += 512; },
      [](auto& a) { a.uid = 502; },                  [](auto& a) { a.authorizationDigest = digest('9'); },
      [](auto& a) { a.generation = digest('9'); },   [](auto& a) { a.operation = admission(1).operation; },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    // Parallel, so no turn is involved and the refusal can only come from the changed field.
    Batch batch(2, kParallel);
    S4CapturedAdmission now = admission(0);
    changes[index](now);
    EXPECT_EQ(errorOf([&] { batch.gate.activate(0, now); }), Code::resources) << index;
    EXPECT_FALSE(batch.gate.isActive(0)) << index;
    // The refused attempt must not have used up the slot: activating it with the captured values
    // still works, and would throw here if it did not.
    batch.run(0);
  }
}

TEST(BatchActivationGateTest, ParallelSlotsStartInAnyOrderAndRunTogether) {
  Batch batch(4, kParallel);
  for (const int slot : {3, 0, 2, 1}) batch.run(slot);
  EXPECT_EQ(batch.gate.activeSlots(), (std::set<int>{0, 1, 2, 3}));
  // A running target may be stopped and returns while the others run on.
  batch.gate.failTarget(2);
  // Stopping does not end the run. The slot stays active until its return is recorded.
  EXPECT_TRUE(batch.gate.isActive(2));
  EXPECT_TRUE(batch.gate.isStopped(2));
  EXPECT_EQ(errorOf([&] { batch.finish(2); }), Code::terminal) << "a stopped slot has no normal end";
  batch.returnCaptured(2);
  for (const int slot : {0, 1, 3}) batch.finish(slot);
  EXPECT_FALSE(batch.gate.complete()) << "a stopped slot keeps the batch from completing";
  EXPECT_EQ(batch.gate.returned(), (std::set<int>{0, 1, 2, 3}));
}

TEST(BatchActivationGateTest, NormalReturnRefusals) {
  Batch batch(2, kParallel);
  batch.run(0);
  EXPECT_EQ(errorOf([&] { batch.gate.durableReturn(0, admission(0).operation, std::string(63, 'd')); }),
            Code::terminal);
  // The digest is well formed and slot 0 runs, so the operation of slot 1 is the one thing wrong.
  EXPECT_EQ(errorOf([&] { batch.gate.durableReturn(0, admission(1).operation, digest('d')); }), Code::terminal);
  EXPECT_EQ(errorOf([&] { batch.finish(1); }), Code::terminal) << "slot 1 never ran";
  // Succeeds only if the refusals above left slot 0 running and without a return.
  batch.finish(0);
  EXPECT_EQ(errorOf([&] { batch.finish(0); }), Code::terminal) << "a second return";
  EXPECT_EQ(errorOf([&] { batch.run(0); }), Code::resources) << "a returned slot never starts again";
}

TEST(BatchActivationGateTest, ASerialWaitingSlotCanBeCancelledOnlyWhenItIsNextAndNothingRuns) {
  Batch batch(3, kSerial);
  // Nothing runs yet, but slot 0 is next, so slot 1 may not be cancelled ahead of it.
  EXPECT_FALSE(batch.gate.canCancelWaiting(1));
  batch.run(0);
  EXPECT_FALSE(batch.gate.canCancelWaiting(1)) << "slot 0 runs";
  batch.finish(0);
  EXPECT_TRUE(batch.gate.canCancelWaiting(1));
  EXPECT_FALSE(batch.gate.canCancelWaiting(2));
  EXPECT_EQ(errorOf([&] { batch.gate.failTarget(2); }), Code::outOfOrder);
  batch.gate.failTarget(1);
  batch.gate.failTarget(1);  // stopping a stopped slot changes nothing
  // It is slot 1's turn, so the refusal is about its being stopped and not about order.
  EXPECT_EQ(errorOf([&] { batch.run(1); }), Code::resources);
  EXPECT_EQ(errorOf([&] { batch.run(2); }), Code::outOfOrder) << "slot 1 has not recorded its return";
  // The recorded return moves the turn on, not the stop. Without this line slot 2 would stay out
  // of order.
  batch.returnCaptured(1);
  batch.run(2);
  EXPECT_TRUE(batch.gate.isActive(2));
}

TEST(BatchActivationGateTest, AOneMemberSerialBatchStopsItsWaitingSlotOnlyByFailingTheBatch) {
  Batch batch(1, kSerial);
  // Slot 0 is next and nothing runs, yet it cannot be cancelled alone. Once it runs, failTarget is
  // accepted.
  EXPECT_FALSE(batch.gate.canCancelWaiting(0));
  EXPECT_EQ(errorOf([&] { batch.gate.failTarget(0); }), Code::outOfOrder);
  batch.run(0);
  batch.gate.failTarget(0);
  EXPECT_TRUE(batch.gate.isStopped(0));
  batch.returnCaptured(0);
  EXPECT_FALSE(batch.gate.isActive(0));
}

TEST(BatchActivationGateTest, SerialCapturedReturnWaitsForItsTurn) {
  Batch batch(3, kSerial);
  EXPECT_EQ(errorOf([&] { batch.returnCaptured(1); }), Code::terminal) << "slot 0 has not returned";
  batch.run(0);
  EXPECT_EQ(errorOf([&] { batch.returnCaptured(0); }), Code::terminal) << "a running, unstopped slot";
  batch.gate.failTarget(0);
  batch.returnCaptured(0);
  EXPECT_EQ(errorOf([&] { batch.gate.capturedReturned(1, admission(1).operation, "short"); }), Code::terminal);
  EXPECT_EQ(errorOf([&] { batch.gate.capturedReturned(1, admission(2).operation, digest('e')); }), Code::terminal);
  // Slot 1 was neither activated nor stopped. Once slot 0 has returned, a captured slot whose turn
  // it is may return without having run.
  batch.returnCaptured(1);
  EXPECT_EQ(errorOf([&] { batch.returnCaptured(1); }), Code::terminal);
}

TEST(BatchActivationGateTest, AFailedBatchRefusesEverythingButTheReturnsOfItsCaptures) {
  S4SerialActivationGate gate(members(3), kSerial);
  gate.capture(admission(0));
  // Slot 1 is left out on purpose, so the failed gate holds two captured slots and one that never
  // captured.
  gate.capture(admission(2));
  gate.fail();
  // Failing a failed batch is accepted and changes nothing.
  gate.fail();
  EXPECT_TRUE(gate.revoked());
  for (int slot = 0; slot < 3; ++slot) EXPECT_TRUE(gate.isStopped(slot)) << slot;
  EXPECT_FALSE(gate.allCaptured());
  EXPECT_FALSE(gate.complete());
  EXPECT_EQ(errorOf([&] { gate.capture(admission(1)); }), Code::revoked);
  EXPECT_EQ(errorOf([&] { gate.activate(0, admission(0)); }), Code::revoked);
  // Unlike capture and activate, failTarget answers outOfOrder and not revoked on a failed batch,
  // so callers cannot rely on one code for all refusals.
  EXPECT_EQ(errorOf([&] { gate.failTarget(0); }), Code::outOfOrder);
  // Any order, but only captured slots.
  gate.capturedReturned(2, admission(2).operation, digest('e'));
  EXPECT_EQ(errorOf([&] { gate.capturedReturned(1, admission(1).operation, digest('e')); }), Code::terminal);
  // Slot 2 returned before slot 0, which a Serial batch that had not failed would refuse.
  gate.capturedReturned(0, admission(0).operation, digest('e'));
  EXPECT_EQ(gate.returned(), (std::set<int>{0, 2}));
}

TEST(BatchActivationGateTest, ParallelTargetsStopAndReturnWhetherRunningOrNot) {
  Batch batch(3, kParallel);
  batch.run(1);
  batch.gate.failTarget(0);  // waiting
  batch.gate.failTarget(1);  // running
  // Slot 0 never ran, but a stop while waiting is enough to keep it from starting.
  EXPECT_EQ(errorOf([&] { batch.run(0); }), Code::resources);
  batch.returnCaptured(0);
  batch.returnCaptured(1);
  EXPECT_EQ(errorOf([&] { batch.gate.failTarget(1); }), Code::outOfOrder) << "returned";
  batch.run(2);
  batch.returnCaptured(2);  // a running Parallel slot may also return this way
  EXPECT_TRUE(batch.gate.activeSlots().empty());
}

// The texts are part of the contract: the provider run tests compare a refusal's text with
// "outOfOrder" and "resources".
TEST(BatchActivationGateTest, ErrorTextsAreTheCaseNames) {
  EXPECT_STREQ(S4GateError(Code::membership).what(), "membership");
  EXPECT_STREQ(S4GateError(Code::outOfOrder).what(), "outOfOrder");
  EXPECT_STREQ(S4GateError(Code::terminal).what(), "terminal");
}

}  // namespace
}  // namespace morve
