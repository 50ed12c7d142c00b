/*
 * Drives GoldenLunket between a real SerialScheduler and ports that stand in for the hardware.
 * Advancing or cancelling makes the scheduler decide on actions, the adapter turns them into port
 * calls, and the answers come back as events through receive, which may cause further calls.
 * PhysicalSide closes that loop for whole batches, while the GoldenAdapterTest cases send single
 * events to tell a refusal by the adapter from one by the scheduler. Scheduler and port are shared
 * with the adapter, so the tests read their state directly after each step. The last tests cover
 * calls from several threads and a port that calls back into the adapter.
 */
#include "core/batch/golden_adapter.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/batch/batch_fixture.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using namespace batch_testing;
using Strings = std::vector<std::string>;

// Plays the physical side of a batch: every command the adapter hands the
// port is answered, one step at a time, by the event a healthy writer,
// verifier or host return would send back.
class PhysicalSide {
 public:
  // The adapter is built from the two members before it, so scheduler_ and port_ must stay
  // declared ahead of adapter_.
  PhysicalSide(std::shared_ptr<SerialScheduler> scheduler)
      : scheduler_(std::move(scheduler)),
        port_(std::make_shared<RecordingPort>()),
        adapter_(scheduler_, port_) {
    // A port call's context carries the operation but neither key nor token; this map finds both
    // when the answer is built.
    for (const AdapterRoute& route : adapter_.registrations()) routes_[route.key.operationId] = route;
  }

  GoldenLunket& adapter() { return adapter_; }
  RecordingPort& port() { return *port_; }
  double now() const { return now_; }

  // Activations until the scheduler has no free slot or no waiting job.
  void advanceAll() {
    // In a serial batch of two the first pass starts job 0 and the second, for job 1, gets
    // NO_EXECUTION_SLOT, which ends the loop normally. Any other refusal fails the test. The clock
    // moves for the refused attempt too, because tick() runs before advance does.
    for (;;) {
      const std::string next = nextWaitingOperation();
      if (next.empty()) return;
      try {
        adapter_.advance(jobWith(next).target, kEpoch, tick());
      } catch (const SchedulerError& error) {
        ASSERT_STREQ(error.what(), "NO_EXECUTION_SLOT");
        return;
      }
    }
  }

  // Answers every port call made so far, oldest first; answers may lead to
  // further calls, which are answered in turn.
  void answerAll() {
    while (answered_ < port_->calls.size()) {
      // This must be a copy: answering can lead the adapter to make another port call, and the
      // growing vector would leave a reference dangling. The index moves on first for the same
      // reason, so each call is answered once.
      const RecordingPort::Call call = port_->calls[answered_++];
      answer(call);
    }
  }

  void runToEnd() {
    // A serial batch needs one round per job, as only a returned job frees the slot. The limit of
    // 16 makes a batch that never settles fail the checks that follow instead of hanging the test.
    for (int round = 0; round < 16 && !isTerminal(scheduler_->snapshot().state); ++round) {
      advanceAll();
      answerAll();
    }
  }

  // Each call uses up a number, so two events never share an identifier, which the adapter would
  // refuse as a replay. The operation must belong to the batch: an unknown one would add an empty
  // route to the map.
  AdapterEvent event(const std::string& operationId, const std::string& type) {
    return AdapterEvent{routes_[operationId].key, routes_[operationId].routeToken, "event-" + std::to_string(events_++),
                        type, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  }

 private:
  // Multiples of 1.5 are exact in a double, which lets the tests compare end times and elapsed
  // times for equality.
  double tick() { return now_ += 1.5; }

  const JobSpec& jobWith(const std::string& operationId) {
    for (const JobSpec& job : scheduler_->spec().jobs) {
      if (job.operationId == operationId) return job;
    }
    throw std::logic_error("no such job");
  }

  std::string nextWaitingOperation() {
    // The snapshot is kept in a variable because the loop refers to jobs inside it.
    const SchedulerSnapshot snapshot = scheduler_->snapshot();
    // The first waiting job in batch order is taken, and the empty text means that none waits.
    for (const JobRecord& job : snapshot.aggregate.jobs) {
      if (job.state == JobState::waiting) return job.spec.operationId;
    }
    return "";
  }

  // A cancel call gets no answer; it matches no branch and is passed over.
  void answer(const RecordingPort::Call& call) {
    const std::string& operation = call.context.operationId;
    if (call.type == "startWriter") {
      // Progress has to come before the barrier, because an accepted barrier ends the writing
      // phase. Zero done is a valid first value.
      for (std::uint64_t done : {0, 500, 1000}) {
        AdapterEvent progress = event(operation, "progress");
        progress.progress = JobProgress{"writer", done, 1000};
        EXPECT_TRUE(adapter_.receive(progress, tick()).accepted);
      }
      AdapterEvent writer = event(operation, "writer");
      writer.writer = validBarrier();
      // Accepting the barrier makes the adapter call startVerifier before receive returns, so
      // answerAll finds that call next in the list.
      const AdapterDelivery delivery = adapter_.receive(writer, tick());
      EXPECT_TRUE(delivery.delivered && delivery.accepted);
    } else if (call.type == "startVerifier") {
      AdapterEvent verify = event(operation, "verify");
      verify.verifier = validVerification();
      EXPECT_TRUE(adapter_.receive(verify, tick()).accepted);
    } else if (call.type == "release") {
      // record points into this snapshot, which must therefore outlive it.
      const SchedulerSnapshot snapshot = scheduler_->snapshot();
      const JobRecord* record = snapshot.job(operation);
      AdapterEvent returned = event(operation, "return");
      returned.returned = ReturnProof{call.context.masterHandleId, "receipt-" + operation, call.context.target.kind,
                                      true, true, true, true, true};
      // The report repeats the outcome the scheduler has already set when it asks for the release:
      // success after a clean run, cancelled or skipped after a stop. Dereferencing it relies on
      // that order.
      returned.report = ReportReference{operation, "artifact-" + operation, *record->outcome};
      EXPECT_TRUE(adapter_.receive(returned, tick()).accepted);
    }
  }

  std::shared_ptr<SerialScheduler> scheduler_;
  std::shared_ptr<RecordingPort> port_;
  GoldenLunket adapter_;
  std::map<std::string, AdapterRoute> routes_;
  // Separate from the port's own mark, so take() in a test does not hide calls that still need an
  // answer.
  std::size_t answered_ = 0;
  int events_ = 0;
  double now_ = kAuthorizedAt;
};

// For two jobs this gives startWriter:0, startVerifier:0, release:0, startWriter:1,
// startVerifier:1, release:1: a serial batch starts no writer before the previous job is back.
Strings expectedSerialCalls(int jobs) {
  Strings calls;
  for (int n = 0; n < jobs; ++n) {
    for (const char* type : {"startWriter:", "startVerifier:", "release:"}) calls.push_back(type + std::to_string(n));
  }
  return calls;
}

TEST(GoldenAdapterEndToEndTest, SerialBatchesOfOneToFourRunFromPreparationToHostReturn) {
  for (int jobs = 1; jobs <= 4; ++jobs) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    const auto scheduler = admittedScheduler(jobs, "Serial");
    PhysicalSide side(scheduler);
    side.runToEnd();
    const SchedulerSnapshot snapshot = scheduler->snapshot();
    EXPECT_EQ(snapshot.state, BatchState::complete);
    EXPECT_EQ(side.port().take(*scheduler), expectedSerialCalls(jobs));
    for (int n = 0; n < jobs; ++n) {
      const JobRecord& job = jobIn(snapshot, n);
      EXPECT_EQ(job.state, JobState::complete);
      EXPECT_EQ(job.progress, (JobProgress{"writer", 1000, 1000}));
      EXPECT_EQ(job.lastSequence, 6u) << "three progress values, writer, verifier, return";
      ASSERT_TRUE(job.report);
      EXPECT_EQ(job.report->result, Outcome::success);
    }
    // The last accepted return is also the last tick, so the end time equals the clock exactly.
    // One job takes seven ticks, an activation and six events, and ends at 1010.5 with 10.5
    // elapsed.
    EXPECT_EQ(snapshot.aggregate.endedAt, side.now());
    EXPECT_EQ(snapshot.aggregate.totalElapsed, side.now() - kAuthorizedAt);
    EXPECT_EQ(snapshot.rejectedCallbacks, 0);
    EXPECT_EQ(side.adapter().rejectedEvents(), 0);
  }
}

// All jobs are activated before anything is answered, so the first calls must be one startWriter
// per job, in batch order. After that only the total of three calls per job is checked, since the
// answers of different jobs interleave.
TEST(GoldenAdapterEndToEndTest, ParallelBatchesOfTwoToFourStartEveryWriterFirst) {
  for (int jobs = 2; jobs <= 4; ++jobs) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    const auto scheduler = admittedScheduler(jobs, "Parallel");
    PhysicalSide side(scheduler);
    side.advanceAll();
    EXPECT_EQ(scheduler->snapshot().activeJobIds.size(), static_cast<std::size_t>(jobs));
    side.runToEnd();
    const SchedulerSnapshot snapshot = scheduler->snapshot();
    EXPECT_EQ(snapshot.state, BatchState::complete);
    const Strings calls = side.port().take(*scheduler);
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(3 * jobs));
    for (int n = 0; n < jobs; ++n) {
      EXPECT_EQ(calls[static_cast<std::size_t>(n)], "startWriter:" + std::to_string(n));
      EXPECT_EQ(jobIn(snapshot, n).state, JobState::complete);
    }
  }
}

// Stopping also releases the two jobs that never started, because their targets are captured since
// the commit. The batch settles only when all three releases are answered: the started job ends as
// cancelled, the untouched ones as skipped.
TEST(GoldenAdapterEndToEndTest, AStoppedSerialBatchReleasesEveryCaptureAndSettlesCancelled) {
  const auto scheduler = admittedScheduler(3, "Serial");
  PhysicalSide side(scheduler);
  side.advanceAll();
  side.adapter().cancel(side.now());
  EXPECT_EQ(side.port().take(*scheduler), (Strings{"startWriter:0", "cancel:0", "release:0", "release:1", "release:2"}));
  side.port().calls.erase(side.port().calls.begin());  // the writer never answers once cancelled
  side.answerAll();
  EXPECT_EQ(scheduler->snapshot().state, BatchState::cancelled);
  EXPECT_EQ(jobIn(scheduler->snapshot(), 0).outcome, Outcome::cancelled);
  EXPECT_EQ(jobIn(scheduler->snapshot(), 2).state, JobState::skipped);
}

class GoldenAdapterTest : public ::testing::Test {
 protected:
  // Two jobs in a parallel batch let a test keep one active and one waiting, and show whether a
  // fault of one reaches the other.
  void SetUp() override { side_ = std::make_unique<PhysicalSide>(admittedScheduler(2, "Parallel")); }

  SerialScheduler& scheduler() { return *adapter().scheduler(); }
  GoldenLunket& adapter() { return side_->adapter(); }
  std::string operation(int n) { return scheduler().spec().jobs[static_cast<std::size_t>(n)].operationId; }
  AdapterEvent event(int n, const std::string& type) { return side_->event(operation(n), type); }
  // Returned by value, because the snapshot it comes from ends with this statement.
  JobRecord job(int n) { return jobIn(scheduler().snapshot(), n); }

  std::unique_ptr<PhysicalSide> side_;
};

// The checks run in a fixed order: route, key, token, empty identifier, replay, job state, proof.
// The second token case has two faults, another job's token and an empty identifier, and must name
// the token.
TEST_F(GoldenAdapterTest, RefusesEventsOutsideTheirRouteWithTheFirstFailingCode) {
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  // A second adapter over the same scheduler issues a well-formed token for the same job, which
  // the first adapter must still refuse.
  const GoldenLunket earlier(adapter().scheduler(), std::make_shared<RecordingPort>());
  AdapterEvent replayed = event(0, "progress");
  EXPECT_TRUE(adapter().receive(replayed, kAuthorizedAt).delivered);

  const struct {
    const char* code;
    std::function<AdapterEvent()> make;
  } cases[] = {
      {"ADAPTER_ROUTE",
       [&] {
         AdapterEvent e = event(0, "progress");
         e.key.operationId = uuidText(9, 9);
         return e;
       }},
      {"ADAPTER_KEY",
       [&] {
         AdapterEvent e = event(0, "progress");
         e.key.attemptId = uuidText(9, 8);
         return e;
       }},
      {"ADAPTER_ROUTE_TOKEN",
       [&] {
         AdapterEvent e = event(0, "progress");
         e.routeToken = earlier.registrations()[0].routeToken;
         return e;
       }},
      {"ADAPTER_ROUTE_TOKEN",
       [&] {
         AdapterEvent e = event(0, "progress");
         e.routeToken = event(1, "progress").routeToken;
         e.eventId.clear();
         return e;
       }},
      {"ADAPTER_EVENT_EMPTY",
       [&] {
         AdapterEvent e = event(0, "progress");
         e.eventId.clear();
         return e;
       }},
      {"ADAPTER_EVENT_REPLAY", [&] { return replayed; }},
      {"ADAPTER_JOB_STATE", [&] { return event(1, "writer"); }},
      {"ADAPTER_JOB_STATE", [&] { return event(0, "stage"); }},
      {"ADAPTER_JOB_STATE", [&] { return event(0, "return"); }},
      {"ADAPTER_WRITER_PROOF", [&] { return event(0, "writer"); }},
      {"ADAPTER_VERIFIER_PROOF",
       [&] {
         AdapterEvent e = event(0, "writer");
         e.writer = validBarrier();
         EXPECT_TRUE(adapter().receive(e, kAuthorizedAt).accepted);
         return event(0, "verify");
       }},
  };
  std::int64_t refusals = 0;
  for (const auto& c : cases) {
    // The event is made before the snapshot is taken, because the last case first has a real
    // barrier accepted and so changes the scheduler. That is also why it stands last: the cases
    // before it need job 0 to be writing.
    const AdapterEvent e = c.make();
    const Json ready = scheduler().snapshot().toJson();
    const AdapterDelivery delivery = adapter().receive(e, kAuthorizedAt);
    EXPECT_FALSE(delivery.delivered) << c.code;
    EXPECT_EQ(adapter().lastRejection(), c.code);
    EXPECT_EQ(adapter().rejectedEvents(), ++refusals) << c.code;
    EXPECT_EQ(scheduler().snapshot().toJson(), ready) << c.code << ": the scheduler was touched";
  }
  // Events stopped by the adapter are counted there only; the scheduler's own counter must not
  // move.
  EXPECT_EQ(scheduler().snapshot().rejectedCallbacks, 0);
}

// A refusal for the job's state does not spend the event identifier. The very same event is
// accepted after the job is activated, and that acceptance clears the last rejection.
TEST_F(GoldenAdapterTest, AnEventRefusedForItsStateIsAcceptedOnceTheStateFits) {
  AdapterEvent writer = event(0, "writer");
  writer.writer = validBarrier();
  EXPECT_FALSE(adapter().receive(writer, kAuthorizedAt).delivered);
  EXPECT_EQ(adapter().lastRejection(), "ADAPTER_JOB_STATE");
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  EXPECT_TRUE(adapter().receive(writer, kAuthorizedAt).accepted);
  EXPECT_EQ(adapter().lastRejection(), std::nullopt);
}

// A barrier with a flag missing reaches the scheduler, which stops the
// batch instead of taking it: delivered, not accepted.
TEST_F(GoldenAdapterTest, DeliveredNeverStandsForAccepted) {
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  AdapterEvent writer = event(0, "writer");
  writer.writer = validBarrier();
  writer.writer->vmStopped = false;
  const AdapterDelivery delivery = adapter().receive(writer, kAuthorizedAt);
  EXPECT_TRUE(delivery.delivered);
  EXPECT_FALSE(delivery.accepted);
  EXPECT_EQ(adapter().lastRejection(), std::nullopt);
  EXPECT_EQ(job(0).state, JobState::returning);
  EXPECT_EQ(job(0).reason, "WRITER_BARRIER_REJECTED");
  // The refused barrier stops the whole batch, so job 1 is released as well although it never
  // started.
  EXPECT_EQ(side_->port().take(scheduler()), (Strings{"startWriter:0", "cancel:0", "release:0", "release:1"}));
  // A new identifier rules out a replay, so the refusal can only come from the state the job is in
  // now.
  writer.eventId = "again";
  EXPECT_FALSE(adapter().receive(writer, kAuthorizedAt).delivered) << "the job no longer writes";
}

TEST_F(GoldenAdapterTest, ScheduleRefusalsOfProgressAndReturnStillSpendTheEventId) {
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  AdapterEvent progress = event(0, "progress");
  // The job is writing, so progress that names the verifier gets past the adapter and is refused
  // by the scheduler. The identifier is spent all the same, as the second attempt shows.
  progress.progress = JobProgress{"verifier", 1, 10};
  AdapterDelivery delivery = adapter().receive(progress, kAuthorizedAt);
  EXPECT_TRUE(delivery.delivered);
  EXPECT_FALSE(delivery.accepted);
  EXPECT_EQ(adapter().lastRejection(), std::nullopt);
  EXPECT_FALSE(adapter().receive(progress, kAuthorizedAt).delivered);
  EXPECT_EQ(adapter().lastRejection(), "ADAPTER_EVENT_REPLAY");

  AdapterEvent noValue = event(0, "progress");
  EXPECT_TRUE(adapter().receive(noValue, kAuthorizedAt).accepted) << "no value only advances the sequence";
  // The count is 1, not 2: the progress refused above did not advance the sequence.
  EXPECT_EQ(job(0).lastSequence, 1u);

  // Cancelling brings the started job to the point where it accepts a return.
  adapter().cancelTarget(keyOf(scheduler(), 0), kAuthorizedAt);
  AdapterEvent bare = event(0, "return");
  const std::int64_t before = adapter().rejectedEvents();
  // A return without its proof is counted by the adapter but leaves no rejection code, so
  // lastRejection alone does not show that an event was refused. Its identifier is not spent: the
  // same event, with a proof added, is delivered below.
  EXPECT_FALSE(adapter().receive(bare, kAuthorizedAt).delivered);
  EXPECT_EQ(adapter().lastRejection(), std::nullopt);
  EXPECT_EQ(adapter().rejectedEvents(), before + 1);
  // The proof is complete but names the handle of job 1. The scheduler refuses it and puts job 0
  // into recovery, and this time the identifier is spent, so the correction below needs a new
  // event.
  bare.returned = returnProof(1, "receipt");
  delivery = adapter().receive(bare, kAuthorizedAt);
  EXPECT_TRUE(delivery.delivered);
  EXPECT_FALSE(delivery.accepted) << "handle of another job";
  EXPECT_EQ(job(0).state, JobState::recoveryRequired);
  EXPECT_FALSE(adapter().receive(bare, kAuthorizedAt).delivered);
  EXPECT_EQ(adapter().lastRejection(), "ADAPTER_EVENT_REPLAY");
  AdapterEvent corrected = event(0, "return");
  corrected.returned = returnProof(0, "receipt");
  EXPECT_TRUE(adapter().receive(corrected, kAuthorizedAt).accepted) << "a job in recovery still takes its return";
  EXPECT_EQ(job(0).state, JobState::cancelled);
}

TEST_F(GoldenAdapterTest, AFatalEventWithoutReasonFailsTheBatchAsGoldenFatal) {
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  const AdapterDelivery delivery = adapter().receive(event(0, "fatal"), kAuthorizedAt);
  EXPECT_TRUE(delivery.delivered && delivery.accepted);
  EXPECT_EQ(job(0).reason, "GOLDEN_FATAL");
  // Stopping, not yet final: the captured targets still have to be returned.
  EXPECT_EQ(scheduler().snapshot().state, BatchState::stopping) << "scope shared even in Parallel";
}

TEST_F(GoldenAdapterTest, CarriesEachActionToItsPortCallWithTheJobsContext) {
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  AdapterEvent writer = event(0, "writer");
  writer.writer = validBarrier();
  adapter().receive(writer, kAuthorizedAt);
  AdapterEvent verify = event(0, "verify");
  verify.verifier = validVerification();
  adapter().receive(verify, kAuthorizedAt);
  // The target scope limits the failure to job 1, which is released without ever having had a
  // writer.
  adapter().invalidate(keyOf(scheduler(), 1), "TARGET_IO_FAILURE", FailureScope::target, kAuthorizedAt);
  EXPECT_EQ(side_->port().take(scheduler()), (Strings{"startWriter:0", "startVerifier:0", "release:0", "release:1"}));
  // Taking the calls leaves them in place, so index 2 is still release:0 and index 3 release:1.
  // Format and label in the context come from the batch, the rest from the job and its captured
  // handle.
  const GoldenSingleTargetContext& context = side_->port().calls[2].context;
  const JobSpec& spec = scheduler().spec().jobs[0];
  EXPECT_EQ(context, (GoldenSingleTargetContext{spec.operationId, handleFor(0), spec.target, "EXT3", "DCP_LABEL",
                                                spec.prepEvidence}));
  EXPECT_EQ(side_->port().calls[3].context.masterHandleId, handleFor(1));
}

TEST_F(GoldenAdapterTest, AdvancePassesTheSchedulersRefusalOnAndStaysUsable) {
  adapter().advance(target(0), kEpoch, kAuthorizedAt);
  adapter().advance(target(1), kEpoch, kAuthorizedAt);
  // Drops the two startWriter calls, so the check after the refusal sees only what the refused
  // advance might have added.
  side_->port().take(scheduler());
  try {
    adapter().advance(target(1), kEpoch, kAuthorizedAt);
    FAIL() << "no job waits";
  } catch (const SchedulerError& error) {
    EXPECT_STREQ(error.what(), "NO_EXECUTION_SLOT");
  }
  EXPECT_TRUE(side_->port().take(scheduler()).empty());
  AdapterEvent progress = event(1, "progress");
  EXPECT_TRUE(adapter().receive(progress, kAuthorizedAt).accepted);
}

// A changed generation means the medium is no longer the one that was authorized. The advance does
// not throw; it starts no writer and gives back both captures, that of the unchanged target too.
TEST_F(GoldenAdapterTest, AdvanceWithADriftedTargetReleasesEveryCapture) {
  TargetIdentity drifted = target(0);
  drifted.generation = digest("reattached");
  adapter().advance(drifted, kEpoch, kAuthorizedAt);
  EXPECT_EQ(side_->port().take(scheduler()), (Strings{"release:0", "release:1"}));
}

// Routes keep the order of the grants and stay the same however often they are asked for. A new
// adapter on the same scheduler keeps the keys but draws new tokens, so events meant for the
// earlier one no longer pass.
TEST_F(GoldenAdapterTest, RoutesAreFixedPerAdapterAndFreshForEachNewOne) {
  const std::vector<AdapterRoute> routes = adapter().registrations();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(adapter().registrations(), routes);
  const GoldenLunket other(adapter().scheduler(), std::make_shared<RecordingPort>());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].key, scheduler().grants()[i].key);
    EXPECT_EQ(routes[i].routeToken.size(), 36u);
    // Parsing and writing the token again must give the same text, which proves an upper case
    // UUID; the length alone would not.
    EXPECT_EQ(Uuid::parse(routes[i].routeToken)->uppercase(), routes[i].routeToken);
    EXPECT_NE(other.registrations()[i].routeToken, routes[i].routeToken);
  }
}

TEST_F(GoldenAdapterTest, ConcurrentCallersLoseNoEvent) {
  side_ = std::make_unique<PhysicalSide>(admittedScheduler(4, "Parallel"));
  for (int n = 0; n < 4; ++n) adapter().advance(target(n), kEpoch, kAuthorizedAt);
  constexpr int kEvents = 200;
  std::vector<AdapterEvent> events[4];
  for (int n = 0; n < 4; ++n) {
    // The events are built before any thread starts, because event() changes the counter and may
    // change the route map without a lock.
    for (int e = 0; e < kEvents; ++e) events[n].push_back(event(n, "progress"));
  }
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (const AdapterEvent& e : events[n]) adapter().receive(e, kAuthorizedAt);
    });
  }
  // A reader runs alongside the four senders, so snapshots are also taken while events arrive.
  threads.emplace_back([&] {
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(scheduler().snapshot().state, BatchState::running);
  });
  for (std::thread& thread : threads) thread.join();
  // A progress event without a value adds one to its job's sequence, so 200 events must give
  // exactly 200. A lost update would show here as a smaller number.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(job(n).lastSequence, static_cast<std::uint64_t>(kEvents));
  EXPECT_EQ(scheduler().snapshot().rejectedCallbacks, 0);
  EXPECT_EQ(adapter().rejectedEvents(), 0);
}

// A port that answers a release at once, from inside the adapter's call.
class EagerPort : public GoldenSingleTargetPort {
 public:
  void startWriter(const GoldenSingleTargetContext&) noexcept override {}
  void startVerifier(const GoldenSingleTargetContext&) noexcept override {}
  void cancel(const GoldenSingleTargetContext&) noexcept override {}
  void release(const GoldenSingleTargetContext& context) noexcept override {
    // Asking for the routes is itself a call back into the adapter while it is still busy with the
    // release.
    for (const AdapterRoute& route : adapter->registrations()) {
      if (route.key.operationId != context.operationId) continue;
      const AdapterEvent returned{route.key,
                                  route.routeToken,
                                  "eager-" + context.operationId,
                                  "return",
                                  std::nullopt,
                                  std::nullopt,
                                  ReturnProof{context.masterHandleId, "r-" + context.operationId, context.target.kind,
                                              true, true, true, true, true},
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt};
      // The result is stored instead of checked here, so the test can compare all answers after
      // the outer call has returned.
      answers.push_back(adapter->receive(returned, kAuthorizedAt).accepted);
    }
  }

  // A plain pointer, since the adapter shares ownership of the port and a shared pointer back
  // would keep both alive. It must be set before the first release.
  GoldenLunket* adapter = nullptr;
  std::vector<bool> answers;
};

// Cancelling three waiting jobs releases each of them, and each release is answered inside the
// cancel call. A plain mutex held across the port calls would deadlock here. When cancel returns
// all returns are in, so the batch is already cancelled.
TEST(GoldenAdapterReentryTest, APortMayCallBackIntoTheAdapterOnTheSameThread) {
  const auto scheduler = admittedScheduler(3, "Serial");
  const auto port = std::make_shared<EagerPort>();
  GoldenLunket adapter(scheduler, port);
  port->adapter = &adapter;
  adapter.cancel(kAuthorizedAt);
  EXPECT_EQ(port->answers, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(scheduler->snapshot().state, BatchState::cancelled);
}

}  // namespace
}  // namespace morve
