// Whole batches driven through the batch engine by native messages alone,
// each crossing as JSON the way the serial adapter library carries it: the
// native side answers every channel command, the broker's return observer
// watches every released target and writes its cleanup receipt into the
// slot's durable store, and the receipt closes the job's return.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

#include "core/bridge/durable_receipt_store.h"
#include "core/bridge/return_observer.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;

// One batch to run: its job count and its scheduling policy. The policy text goes to the scheduler
// and also forms half of the test name.
struct RunShape {
  int jobs;
  const char* policy;
};

// Plays the native half against a harness that start() has already filled, since the constructor
// reads its contexts. All messages of all jobs take their time from the one clock now_, and the
// harness must outlive this object.
class NativeSide {
 public:
  // Stores are appended in context order but looked up by slot later, which works because the
  // fixture gives the n-th context slot n. The state root must already exist, as create_directory
  // makes only the last level.
  NativeSide(BridgeHarness& batch, const std::filesystem::path& stateRoot) : batch_(batch) {
    for (const S4JobContext& job : batch_.contexts) {
      const std::filesystem::path slot = stateRoot / ("slot" + std::to_string(job.slot));
      std::filesystem::create_directory(slot);
      stores_.push_back(std::make_shared<S4DurableReceiptStore>(slot / "returns", ::getuid()));
    }
  }

  // Answers commands until none is left; in a Serial batch the host then
  // starts the next waiting job.
  void runToEnd() {
    for (;;) {
      // Answering a command can make the bridge queue the next one, so the queue is tested afresh
      // each time instead of being walked once.
      while (!batch_.channel->commands.empty()) {
        // Copied out before the pop, which destroys the queued element; answer() may also append
        // to the same deque.
        const RecordingChannel::Command command = batch_.channel->commands.front();
        batch_.channel->commands.pop_front();
        log.push_back(command.type + ":" + std::to_string(command.job.slot));
        answer(command);
      }
      // Looked at only once the queue is dry, so a waiting job starts after the running ones have
      // nothing left to answer. The loop ends only because advance() takes the job out of waiting.
      const std::optional<int> waiting = nextWaiting();
      if (!waiting) return;
      batch_.bridge->adapter().advance(batch_.job(*waiting).target, kEpoch, tick());
    }
  }

  // Starts jobs in slot order up to the scheduler's limit or the batch size, whichever is smaller.
  // It takes no commands, so a Parallel batch of 3 has writer:0, writer:1 and writer:2 queued
  // before the first answer.
  void startAll() {
    const int slots = batch_.bridge->scheduler().snapshot().maxActiveJobs;
    for (int n = 0; n < slots && n < static_cast<int>(batch_.contexts.size()); ++n) {
      batch_.bridge->adapter().advance(batch_.job(n).target, kEpoch, tick());
    }
  }

  const S4DurableReceiptStore& store(int n) const { return *stores_[static_cast<std::size_t>(n)]; }

  std::vector<std::string> log;
  std::map<int, S4CleanupReceipt> receipts;
  // The slots whose writer fails during the copy, with their failure class.
  std::map<int, std::string> failAtCopy;

 private:
  // Steps first, then returns, so the first message is stamped kStart + 1 and no two ticks are
  // equal.
  double tick() { return now_ += 1; }

  std::optional<int> nextWaiting() {
    for (std::size_t n = 0; n < batch_.contexts.size(); ++n) {
      if (batch_.state(static_cast<int>(n)) == JobState::waiting) return static_cast<int>(n);
    }
    return std::nullopt;
  }

  // The message argument is built, tick included, before this body reads now_, so a message
  // arrives at the very time it was issued.
  void send(const S4NativeCallback& message) { batch_.bridge->nativeCallback(carried(message), now_); }
  void send(const S4NativeStageReceipt& message) { batch_.bridge->nativeStage(carried(message), now_); }

  // Command types without a branch here, such as cancel, are logged by runToEnd but get no answer.
  void answer(const RecordingChannel::Command& command) {
    const S4JobContext& job = command.job;
    if (command.type == "writer") {
      send(callback(job, "stage", tick(), "FORMATTING"));
      send(callback(job, "stage", tick(), "COPYING"));
      send(callback(job, "progress", tick(), std::nullopt, JobProgress{"writer", 50, 100}));
      // A slot listed in failAtCopy stops at 50 of 100 with a fatal message and never sends its
      // writer receipt.
      if (const auto failure = failAtCopy.find(static_cast<int>(job.slot)); failure != failAtCopy.end()) {
        send(callback(job, "fatal", tick(), failure->second));
        return;
      }
      send(callback(job, "progress", tick(), std::nullopt, JobProgress{"writer", 100, 100}));
      send(writerReceipt(job, tick()));
    } else if (command.type == "verifier") {
      send(callback(job, "stage", tick(), "VERIFYING"));
      send(callback(job, "progress", tick(), std::nullopt, JobProgress{"verifier", 100, 100}));
      send(verifyReceipt(job, tick()));
    } else if (command.type == "release") {
      returnTarget(job);
    }
  }

  // What the native side does after a release: report, watch the target
  // back for a minute, persist the cleanup receipt and hand it over.
  void returnTarget(const S4JobContext& job) {
    const int n = static_cast<int>(job.slot);
    // A copy taken before the report goes out, so the outcome and reason given to the observer
    // stay fixed during the watch.
    const JobRecord record = batch_.record(n);
    if (record.state == JobState::returning) send(callback(job, "stage", tick(), "HOST_RETURNING"));
    // A released job that has no outcome yet is reported as failed.
    const Outcome outcome = record.outcome.value_or(Outcome::failed);
    const S4IndividualReport notice = reportFor(job, outcome, batch_.reports.path(), tick());
    batch_.bridge->nativeReport(carried(notice), now_);

    // The observer shares the slot's store, so the test can later read back through store() what
    // was written here. The default witness shows everything released and an unchanging topology.
    S4ReturnObserver observer(job, kEpoch, std::make_shared<ScriptedWitness>(), stores_[static_cast<std::size_t>(n)]);
    // Moves the clock by 5 per sample until the observer yields a receipt; there is no other exit.
    // The clock is shared, so this watch also delays the stamps of jobs still queued.
    while (!observer.receipt()) {
      now_ += 5;
      observer.sample(now_, text(outcome), record.reason);
    }
    const S4CleanupReceipt receipt = *observer.receipt();
    receipts[n] = receipt;
    batch_.bridge->admitCleanup(carried(receipt), tick());
    // Passes the reference from the notice already reported above, so the return names the same
    // report as that notice.
    batch_.bridge->nativeReturned(carried(receipt), notice.reference, tick());
    batch_.bridge->lifetime().clientExited(job.key.operationId);
  }

  BridgeHarness& batch_;
  std::vector<std::shared_ptr<S4DurableReceiptStore>> stores_;
  double now_ = kStart;
};

class BatchRun : public ::testing::TestWithParam<RunShape>, protected BridgeHarness {
 protected:
  // Expects a finished run. The ASSERT below leaves only this helper, not the calling test, and
  // guards the at() lookup that would throw for a slot without a receipt.
  void expectEveryTargetReturnedWithItsReceipt(NativeSide& side) {
    for (std::size_t n = 0; n < contexts.size(); ++n) {
      const int slot = static_cast<int>(n);
      const JobRecord job = record(slot);
      EXPECT_TRUE(job.settled()) << slot;
      ASSERT_TRUE(side.receipts.contains(slot)) << slot;
      const S4CleanupReceipt& receipt = side.receipts.at(slot);
      // Compares the whole stored receipt with the one handed to the bridge; the next check looks
      // for its file on disk by receipt id.
      EXPECT_EQ(side.store(slot).receiptFor(contexts[n].key.operationId), receipt) << slot;
      EXPECT_TRUE(std::filesystem::exists(side.store(slot).directory() / (receipt.receiptId + ".json")));
      EXPECT_EQ(receipt.result, text(*job.outcome));
    }
    EXPECT_TRUE(bridge->lifetime().mayUnregister());
    EXPECT_EQ(bridge->lifetime().closedOperationIds().size(), contexts.size());
  }

  TemporaryFolder state_;
};

TEST_P(BatchRun, ReturnsEveryTargetWithADurableCleanupReceipt) {
  const RunShape shape = GetParam();
  start(shape.jobs, shape.policy);
  NativeSide side(*this, state_.path());
  side.startAll();
  side.runToEnd();

  EXPECT_EQ(bridge->scheduler().snapshot().state, BatchState::complete);
  for (int n = 0; n < shape.jobs; ++n) {
    EXPECT_EQ(state(n), JobState::complete) << n;
    EXPECT_EQ(record(n).progress, (JobProgress{"verifier", 100, 100})) << n;
    EXPECT_EQ(record(n).nativePhase, "HOST_RETURNING") << n;
  }
  expectEveryTargetReturnedWithItsReceipt(side);
  // Wrapped in a string because comparing the bare pointers would compare addresses, not text.
  if (std::string(shape.policy) == "Serial") {
    // Serial finishes one job before the next starts: 2 jobs give writer:0, verifier:0, release:0,
    // writer:1, verifier:1, release:1.
    std::vector<std::string> expected;
    for (int n = 0; n < shape.jobs; ++n) {
      for (const char* type : {"writer:", "verifier:", "release:"}) expected.push_back(type + std::to_string(n));
    }
    EXPECT_EQ(side.log, expected);
  } else {
    EXPECT_EQ(side.log.size(), static_cast<std::size_t>(3 * shape.jobs));
    EXPECT_EQ(side.log.front(), "writer:0");
    // With 3 jobs the log has 9 entries, and index 2 must be writer:2, ahead of all verifiers.
    EXPECT_EQ(side.log[static_cast<std::size_t>(shape.jobs) - 1], "writer:" + std::to_string(shape.jobs - 1))
        << "every writer starts before any verifier";
  }
}

INSTANTIATE_TEST_SUITE_P(SerialAndParallel, BatchRun,
                         ::testing::Values(RunShape{1, "Serial"}, RunShape{2, "Serial"}, RunShape{3, "Serial"},
                                           RunShape{4, "Serial"}, RunShape{2, "Parallel"}, RunShape{3, "Parallel"},
                                           RunShape{4, "Parallel"}),
                         [](const ::testing::TestParamInfo<RunShape>& info) {
                           // Yields names such as Serial1 or Parallel4; googletest needs them
                           // unique and made of letters, digits or underscores.
                           return std::string(info.param.policy) + std::to_string(info.param.jobs);
                         });

// Uses TEST_F on a parameterised fixture, which is fine as long as the body never calls
// GetParam().
TEST_F(BatchRun, ReturnsAParallelTargetThatFailedBesideTheOthers) {
  start(3, "Parallel");
  NativeSide side(*this, state_.path());
  side.failAtCopy = {{1, "TARGET_IO_FAILURE"}};
  side.startAll();
  side.runToEnd();

  EXPECT_EQ(state(0), JobState::complete);
  EXPECT_EQ(state(1), JobState::failed);
  EXPECT_EQ(record(1).reason, "TARGET_IO_FAILURE");
  EXPECT_EQ(state(2), JobState::complete);
  // One failed job makes the whole batch failed, even though slots 0 and 2 complete.
  EXPECT_EQ(bridge->scheduler().snapshot().state, BatchState::failed);
  // The reason travels from the fatal message into the job record and from there, through the
  // observer's samples, into the receipt.
  EXPECT_EQ(side.receipts.at(1).terminalReason, "TARGET_IO_FAILURE");
  expectEveryTargetReturnedWithItsReceipt(side);
}

// A failure the evidence ties to one target stays that target's, whatever
// its class; one that names no target stops them all.
TEST_F(BatchRun, EveryTargetClassStopsItsTargetAloneInAParallelBatch) {
  start(4, "Parallel");
  NativeSide side(*this, state_.path());
  side.failAtCopy = {{1, "TARGET_VERIFY_MISMATCH"}, {2, "TARGET_CARRIER_FAILURE"}, {3, "TARGET_HOST_RETURN_FAILURE"}};
  side.startAll();
  side.runToEnd();

  EXPECT_EQ(state(0), JobState::complete) << "the healthy target is kept";
  for (const auto& [slot, reason] : side.failAtCopy) {
    EXPECT_EQ(state(slot), JobState::failed) << reason;
    EXPECT_EQ(record(slot).reason, reason);
    EXPECT_EQ(side.receipts.at(slot).terminalReason, reason);
  }
  expectEveryTargetReturnedWithItsReceipt(side);
  // Checks the classifier by name alone, which also covers classes that no batch here is driven
  // through, such as TARGET_CLIENT_LOST.
  for (const std::string reason : {"TARGET_IO_FAILURE", "TARGET_VERIFY_MISMATCH", "TARGET_FILESYSTEM_FAILURE",
                                    "TARGET_CARRIER_FAILURE", "TARGET_HOST_RETURN_FAILURE", "TARGET_CLIENT_LOST"}) {
    EXPECT_TRUE(isTargetFailureClass(reason)) << reason;
  }
  for (const std::string reason : {"NATIVE_FAILURE", "CLIENT_FAILURE_AFTER_CAPTURE", "NATIVE_CHANNEL_LOST",
                                    "JOURNAL_IO_FAILURE", ""}) {
    EXPECT_FALSE(isTargetFailureClass(reason)) << reason;
  }
}

}  // namespace
}  // namespace morve
