// The serial job queue and the fresh hand-off driven by a scripted test
// client: steps answer later, from threads of their own, and the tests wait
// for the job's end however long it takes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/pipeline/serial_fresh_handoff.h"
#include "app/pipeline/serial_job_queue.h"

namespace morve::app {
namespace {

// The payload is just a name, which lets the run step find the scripted terminal for a target
// without seeing its intent.
struct Payload {
  std::string name;
};

using Queue = RoroSerialMorvJobQueue<Payload>;
using Prepared = RoroSerialPrepared<Payload>;
using Preparation = RoroSerialPreparation<Payload>;

// Turns "a" into the pair "a" and "selection-a". Distinct ids therefore get distinct references,
// and the queue demands that both be unique.
std::vector<RoroSerialTargetIntent> intents(std::initializer_list<const char*> ids) {
  std::vector<RoroSerialTargetIntent> list;
  for (const char* id : ids) list.push_back({id, std::string("selection-") + id});
  return list;
}

// Answers from a thread of its own, after the step has returned.
template <typename Answer>
void answerLater(Answer answer) {
  // Nothing joins this thread, so whatever the answer captures must live until its last use. The
  // tests get this by waiting for the job's end before their client goes out of scope.
  std::thread(std::move(answer)).detach();
}

// The scripted client: what each target's preparation and run answer, and
// the order in which the queue called them.
class TestClient {
 public:
  // Both maps are optional per target: an absent id means a ready preparation or a full success.
  // They are read without lock_ from the answering threads, so fill them before the job starts.
  std::map<std::string, std::function<RoroSerialStepResult<Preparation>()>> preparations;
  std::map<std::string, RoroSerialTerminal> terminals;

  // The first call for an id fixes its operation and token; later calls return a copy of the same
  // record, and the new Uuid made for the call is dropped. A test can thus ask after the job which
  // operation the queue was given for "a".
  Prepared preparedFor(const std::string& id) {
    std::lock_guard guard(lock_);
    auto [entry, fresh] = prepared_.try_emplace(id, Prepared{Uuid::random(), "token-" + id, {id}});
    return entry->second;
  }

  // The call is recorded on the caller's thread before the answering thread exists, so calls()
  // shows the order in which the queue invoked the steps. The returned function holds a pointer to
  // this client, which must outlive its use.
  Queue::Prepare prepareStep() {
    return [this](const RoroSerialTargetIntent& intent, RoroSerialCompletion<Preparation> completion) {
      enter("prepare " + intent.id);
      answerLater([this, id = intent.id, completion] {
        // The scripted function runs without lock_ held. It may call preparedFor, which takes that
        // mutex, and std::mutex cannot be locked twice by one thread.
        auto answer = preparations.contains(id) ? preparations.at(id)() : Preparation::ready(preparedFor(id));
        // Leaving must come before the completion. The completion lets the queue start the next
        // step, which would then be counted as overlapping, and it can end the job, after which
        // the test may destroy this client.
        leave();
        completion(answer);
      });
    };
  }

  // Works like prepareStep but looks up by payload name, since a run receives the prepared record
  // and no intent.
  Queue::Run runStep() {
    return [this](const Prepared& prepared, std::function<void(RoroSerialTerminal)> completion) {
      enter("run " + prepared.payload.name);
      answerLater([this, name = prepared.payload.name, completion] {
        const auto terminal = terminals.contains(name) ? terminals.at(name) : RoroSerialTerminal::success(true, true, true);
        leave();
        completion(terminal);
      });
    };
  }

  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // Takes no lock, unlike calls(); its caller reads it after the job has ended.
  int mostAtOnce() const { return mostAtOnce_; }

 private:
  void enter(const std::string& call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
    // Keeps the highest number of steps open together. Steps that follow one another move the
    // counter 0, 1, 0, 1 and leave the mark at 1; a single overlap would raise it to 2 for good.
    mostAtOnce_ = std::max(mostAtOnce_, ++inFlight_);
  }
  void leave() {
    std::lock_guard guard(lock_);
    --inFlight_;
  }

  // Guards the four members below it, which the queue's calls, the answering threads and the test
  // all touch.
  std::mutex lock_;
  std::map<std::string, Prepared> prepared_;
  std::vector<std::string> calls_;
  int inFlight_ = 0;
  int mostAtOnce_ = 0;
};

// Blocks until the job's completion is called, with no timeout, so a job that never ends hangs the
// test. The promise accepts one value; a second completion would throw from set_value.
RoroSerialJobResult runJob(const std::shared_ptr<Queue>& queue) {
  std::promise<RoroSerialJobResult> ended;
  queue->start([&](RoroSerialJobResult result) { ended.set_value(std::move(result)); });
  return ended.get_future().get();
}

// The snapshot arrives through a callback, so this waits for it. It also serves as a way to wait
// until work queued earlier has been handled.
RoroSerialJobSnapshot snapshotOf(const std::shared_ptr<Queue>& queue) {
  std::promise<RoroSerialJobSnapshot> taken;
  queue->snapshot([&](RoroSerialJobSnapshot snapshot) { taken.set_value(std::move(snapshot)); });
  return taken.get_future().get();
}

// Enabled by default here, unlike the product switch. The queue's steps point into the client, so
// the client must stay alive for as long as steps can run.
std::shared_ptr<Queue> makeQueue(TestClient& client, std::vector<RoroSerialTargetIntent> list, bool enabled = true,
                                 RoroSerialQueuePolicy policy = RoroSerialQueuePolicy::conservative()) {
  Queue::Settings settings;
  settings.intents = std::move(list);
  settings.enabled = enabled;
  settings.policy = policy;
  settings.sourceSetReference = "source-set";
  return Queue::create(std::move(settings), client.prepareStep(), client.runStep());
}

TEST(SerialQueueRecords, SafetyRuleAndEquality) {
  // The conservative policy stops the job after a failed target as well as after a cancelled one.
  EXPECT_EQ(RoroSerialQueuePolicy::conservative(),
            (RoroSerialQueuePolicy{RoroSerialContinuation::stopJob, RoroSerialContinuation::stopJob}));
  // Being safe to advance is separate from the outcome: this success is unsafe because its last
  // flag is false, while a failure that returned the host is safe.
  EXPECT_FALSE(RoroSerialTerminal::success(true, true, false).safeToAdvance());
  EXPECT_TRUE(RoroSerialTerminal::failed(true).safeToAdvance());
  EXPECT_TRUE(RoroSerialTerminal::authorizationCancelledBeforeEffect().safeToAdvance());
  EXPECT_NE(RoroSerialTerminal::cancelled(true), RoroSerialTerminal::cancelled(false));
  EXPECT_NE(RoroSerialTerminal::authorizationCancelledBeforeEffect(),
            RoroSerialTerminal::destructiveConfirmationCancelledBeforeEffect());
  EXPECT_NE((RoroSerialTargetIntent{"a", "x"}), (RoroSerialTargetIntent{"a", "y"}));
  // Pins the product switch to off. Turning it on makes this test fail, so the change has to be
  // deliberate.
  EXPECT_FALSE(kRoroSerialQueueEnabledInProduct);
}

// A refused start still calls the completion, with no target reports and the reason as blocker,
// and no step is ever called.
TEST(SerialJobQueue, RefusesToStartWhenSwitchedOffOrGivenABadTargetSet) {
  struct Case {
    const char* name;
    std::vector<RoroSerialTargetIntent> intents;
    bool enabled;
    RoroSerialQueueErrorCode blocker;
  };
  // Each entry breaks one rule only. The switched-off case has a valid target set, so the flag
  // alone explains the refusal; the last two share an id or a reference but not both.
  const std::vector<Case> cases = {
      {"switched off", intents({"a", "b"}), false, RoroSerialQueueErrorCode::featureDisabled},
      {"empty", {}, true, RoroSerialQueueErrorCode::invalidTargetSet},
      {"empty id", {{"", "x"}}, true, RoroSerialQueueErrorCode::invalidTargetSet},
      {"empty reference", {{"a", ""}}, true, RoroSerialQueueErrorCode::invalidTargetSet},
      {"same id", {{"a", "x"}, {"a", "y"}}, true, RoroSerialQueueErrorCode::invalidTargetSet},
      {"same reference", {{"a", "x"}, {"b", "x"}}, true, RoroSerialQueueErrorCode::invalidTargetSet},
  };
  for (const Case& c : cases) {
    TestClient client;
    const auto result = runJob(makeQueue(client, c.intents, c.enabled));
    EXPECT_EQ(result, (RoroSerialJobResult{{}, c.blocker})) << c.name;
    EXPECT_TRUE(client.calls().empty()) << c.name;
  }
}

TEST(SerialJobQueue, RunsEveryTargetInOrderOneAtATime) {
  TestClient client;
  const auto queue = makeQueue(client, intents({"a", "b", "c"}));
  // A snapshot can be taken before start, when every target waits and none is current.
  const auto before = snapshotOf(queue);
  EXPECT_EQ(before.aggregateState, RoroSerialAggregateState::waiting);
  EXPECT_EQ(before.currentTargetID, std::nullopt);
  const auto result = runJob(queue);
  // Each target is run before the next one is prepared; preparing all three in advance would break
  // this order.
  EXPECT_EQ(client.calls(), (std::vector<std::string>{"prepare a", "run a", "prepare b", "run b", "prepare c", "run c"}));
  EXPECT_EQ(client.mostAtOnce(), 1);
  ASSERT_EQ(result.targets.size(), 3u);
  EXPECT_EQ(result.blocker, std::nullopt);
  for (const char* id : {"a", "b", "c"}) {
    // Maps "a", "b", "c" to reports 0, 1, 2. This holds because the ids are consecutive letters in
    // the same order as the intents.
    const auto& report = result.targets[static_cast<std::size_t>(id[0] - 'a')];
    // preparedFor returns the stored record, so this proves that the report holds the very
    // operation the preparation handed over.
    EXPECT_EQ(report, (RoroSerialTargetReport{id, client.preparedFor(id).operation, "token-" + std::string(id),
                                              RoroSerialTerminal::success(true, true, true), std::nullopt}));
  }
  const auto after = snapshotOf(queue);
  EXPECT_EQ(after.aggregateState, RoroSerialAggregateState::complete);
  EXPECT_EQ(after.orderedTargets[2].state, RoroSerialTargetState::success);
  EXPECT_EQ(after.orderedTargets[2].hostReturned, true);
}

// Two gates are covered. An unsafe terminal stops the job even under a policy that goes on, which
// is why the first three cases use goOn. A safe ending without success is then left to the policy.
TEST(SerialJobQueue, DecidesFromEachTerminalAndThePolicyWhetherToGoOn) {
  const RoroSerialQueuePolicy goOn{RoroSerialContinuation::continueJob, RoroSerialContinuation::continueJob};
  struct Case {
    const char* name;
    RoroSerialTerminal terminal;
    RoroSerialQueuePolicy policy;
    std::optional<RoroSerialQueueErrorCode> blocker;
  };
  const std::vector<Case> cases = {
      {"not ready", RoroSerialTerminal::success(true, true, false), goOn, RoroSerialQueueErrorCode::unsafePreviousTerminal},
      {"failed, host kept", RoroSerialTerminal::failed(false), goOn, RoroSerialQueueErrorCode::unsafePreviousTerminal},
      {"cancelled, host kept", RoroSerialTerminal::cancelled(false), goOn, RoroSerialQueueErrorCode::unsafePreviousTerminal},
      {"failed safely, conservative", RoroSerialTerminal::failed(true), RoroSerialQueuePolicy::conservative(),
       RoroSerialQueueErrorCode::stoppedByPolicy},
      {"failed safely, go on", RoroSerialTerminal::failed(true), goOn, std::nullopt},
      {"cancelled safely, go on", RoroSerialTerminal::cancelled(true), goOn, std::nullopt},
      {"authorization cancelled, conservative", RoroSerialTerminal::authorizationCancelledBeforeEffect(),
       RoroSerialQueuePolicy::conservative(), RoroSerialQueueErrorCode::stoppedByPolicy},
  };
  for (const Case& c : cases) {
    TestClient client;
    client.terminals.emplace("a", c.terminal);
    const auto result = runJob(makeQueue(client, intents({"a", "b"}), true, c.policy));
    EXPECT_EQ(result.blocker, c.blocker) << c.name;
    // A blocked job reports target a alone, since b was never begun. Otherwise b runs with the
    // default success and makes the second report.
    EXPECT_EQ(result.targets.size(), c.blocker ? 1u : 2u) << c.name;
    EXPECT_EQ(result.targets[0].terminal, c.terminal) << c.name;
  }
}

// The decline comes from the preparation step of b, the middle target, so the test can see both
// that a ran before it and whether c is reached after it.
TEST(SerialJobQueue, ADeclinedConfirmationEndsItsTargetWithoutARun) {
  for (const bool goOn : {false, true}) {
    TestClient client;
    client.preparations["b"] = [&] { return Preparation::cancelledBeforeEffect(client.preparedFor("b")); };
    // The default policy stops after a cancelled target; only afterCancelled is changed for the
    // other round.
    RoroSerialQueuePolicy policy;
    if (goOn) policy.afterCancelled = RoroSerialContinuation::continueJob;
    const auto result = runJob(makeQueue(client, intents({"a", "b", "c"}), true, policy));
    ASSERT_GE(result.targets.size(), 2u);
    // No run step supplied this terminal. The queue derives it from the cancelled preparation, so
    // the report still says how the target ended.
    EXPECT_EQ(result.targets[1].terminal, RoroSerialTerminal::destructiveConfirmationCancelledBeforeEffect());
    const auto calls = client.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "run b"), 0);
    if (goOn) {
      EXPECT_EQ(result.blocker, std::nullopt);
      EXPECT_EQ(calls.back(), "run c");
    } else {
      EXPECT_EQ(result.blocker, RoroSerialQueueErrorCode::stoppedByPolicy);
      // With the job stopped, preparing b is the last call; c is never prepared.
      EXPECT_EQ(calls.back(), "prepare b");
    }
  }
}

// The queue compares each prepared identity with those used earlier in the job. Reusing either the
// operation or the token is enough for a refusal, and an empty token is refused with the same
// code.
TEST(SerialJobQueue, RefusesARepeatedOrEmptyOperationIdentity) {
  struct Case {
    const char* name;
    std::function<Prepared(TestClient&)> second;
  };
  const std::vector<Case> cases = {
      {"same operation", [](TestClient& c) { auto p = c.preparedFor("b"); p.operation = c.preparedFor("a").operation; return p; }},
      {"same token", [](TestClient& c) { auto p = c.preparedFor("b"); p.targetToken = "token-a"; return p; }},
      {"empty token", [](TestClient& c) { auto p = c.preparedFor("b"); p.targetToken.clear(); return p; }},
  };
  for (const Case& c : cases) {
    TestClient client;
    // Built before the job starts. In the first case this creates and stores a's operation, and
    // the default preparation of a later returns the same one, so the two really collide.
    const Prepared second = c.second(client);
    client.preparations["b"] = [second] { return Preparation::ready(second); };
    const auto result = runJob(makeQueue(client, intents({"a", "b", "c"})));
    EXPECT_EQ(result.blocker, RoroSerialQueueErrorCode::duplicateOperationOrToken) << c.name;
    // Target a finishes normally, b is refused after its preparation, and c is never reached,
    // hence two reports.
    ASSERT_EQ(result.targets.size(), 2u) << c.name;
    // The refused operation and token are still reported as they arrived, an empty token included.
    // There is no terminal because b never ran; the diagnostic text takes its place.
    EXPECT_EQ(result.targets[1], (RoroSerialTargetReport{"b", second.operation, second.targetToken, std::nullopt,
                                                         std::string(kDuplicateOrEmptyOperationIdentity)}))
        << c.name;
  }
}

TEST(SerialJobQueue, APreparationFailureStopsTheJobWithItsText) {
  TestClient client;
  // A step reports failure by answering with an exception pointer in place of a value, not by
  // throwing at the queue.
  client.preparations["a"] = [] {
    return RoroSerialStepResult<Preparation>(
        std::make_exception_ptr(RoroSerialHandoffError(RoroSerialHandoffErrorCode::staleProposal)));
  };
  const auto queue = makeQueue(client, intents({"a", "b"}));
  const auto result = runJob(queue);
  // The preparation gave no record, so the report has neither operation, token nor terminal, just
  // the error's text.
  EXPECT_EQ(result, (RoroSerialJobResult{{{"a", std::nullopt, std::nullopt, std::nullopt, "staleProposal"}},
                                         RoroSerialQueueErrorCode::handoffRejected}));
  const auto snapshot = snapshotOf(queue);
  EXPECT_EQ(snapshot.aggregateState, RoroSerialAggregateState::stopped);
  EXPECT_EQ(snapshot.orderedTargets[0].state, RoroSerialTargetState::failed);
  // A target can be failed without a canonical result: that field is filled from a terminal, and
  // no run took place.
  EXPECT_EQ(snapshot.orderedTargets[0].canonicalResult, std::nullopt);
  EXPECT_EQ(snapshot.orderedTargets[1].state, RoroSerialTargetState::waiting);
}

// A run step held open by the test: the job stays running until it lets go.
TEST(SerialJobQueue, ShowsTheRunningTargetAndIgnoresAnswersItNoLongerWaitsFor) {
  // Carries the run step's completion out to the test, which then decides when the run ends.
  std::promise<std::function<void(RoroSerialTerminal)>> runStarted;
  RoroSerialCompletion<Preparation> preparationAnswer;
  Prepared prepared{Uuid::random(), "token-a", {"a"}};
  Queue::Settings settings;
  settings.intents = intents({"a"});
  settings.enabled = true;
  std::atomic<int> finishedCount = 0;
  const auto queue = Queue::create(
      settings,
      [&](const RoroSerialTargetIntent&, RoroSerialCompletion<Preparation> completion) {
        // Stored before answering, because the answer leads to the run step, and that wakes the
        // test thread which uses this copy.
        preparationAnswer = completion;
        completion(Preparation::ready(prepared));
      },
      [&](const Prepared&, std::function<void(RoroSerialTerminal)> completion) { runStarted.set_value(completion); });
  std::promise<RoroSerialJobResult> ended;
  queue->start([&](RoroSerialJobResult result) {
    ++finishedCount;
    ended.set_value(std::move(result));
  });
  const auto finishRun = runStarted.get_future().get();
  preparationAnswer(Preparation::ready(Prepared{Uuid::random(), "token-x", {"x"}}));  // while running: ignored
  const auto during = snapshotOf(queue);
  EXPECT_EQ(during.aggregateState, RoroSerialAggregateState::running);
  EXPECT_EQ(during.currentTargetID, "a");
  EXPECT_EQ(during.orderedTargets[0].state, RoroSerialTargetState::running);
  // Had the late answer been taken, the operation would have changed and the token would read
  // "token-x".
  EXPECT_EQ(during.orderedTargets[0].operation, prepared.operation);
  EXPECT_EQ(during.orderedTargets[0].targetToken, "token-a");
  EXPECT_EQ(during.orderedTargets[0].canonicalResult, std::nullopt);

  std::promise<RoroSerialJobResult> second;
  // A second start on a running queue gets its own completion with an empty result and
  // invalidTargetSet. The first job keeps running and later ends through its own completion.
  queue->start([&](RoroSerialJobResult result) { second.set_value(std::move(result)); });
  EXPECT_EQ(second.get_future().get(), (RoroSerialJobResult{{}, RoroSerialQueueErrorCode::invalidTargetSet}));

  finishRun(RoroSerialTerminal::success(true, true, true));
  const auto result = ended.get_future().get();
  finishRun(RoroSerialTerminal::failed(false));  // after the end: ignored
  EXPECT_EQ(result.targets.size(), 1u);
  const auto after = snapshotOf(queue);  // handled after the late answer
  EXPECT_EQ(after.aggregateState, RoroSerialAggregateState::complete);
  // The late failed(false) must not replace the success already recorded.
  EXPECT_EQ(after.orderedTargets[0].canonicalResult, RoroSerialTerminal::success(true, true, true));
  // The snapshot above was handled after the late answer, so a second completion would have been
  // counted by now.
  EXPECT_EQ(finishedCount.load(), 1);
}

// The fresh hand-off's steps, scripted per test.
struct HandoffScript {
  // Shared by the default discovery and second look, so both see the same device. Clearing it
  // makes the discovery invalid.
  std::string fingerprint = "sdb:1:2:1000:Stick:ext3";
  // Fixed for the script's lifetime, so preparing twice with the default discover replays the same
  // observation identifier.
  Uuid discovery = Uuid::random();
  Prepared prepared{Uuid::random(), "token-a", {"a"}};
  // The default steps capture this and read the members when called. A change to fingerprint or
  // prepared therefore takes effect even after handoff() was called, and a copied script would
  // still point at the first one.
  std::function<RoroSerialTargetObservation(const RoroSerialTargetIntent&)> discover = [this](const auto& intent) {
    return RoroSerialTargetObservation{intent.id, fingerprint, discovery};
  };
  std::function<RoroSerialBoundProposal<Payload>(const RoroSerialTargetIntent&, const RoroSerialTargetObservation&)> propose =
      [this](const auto& intent, const auto& observation) {
        // Echoes the fingerprint and identifier it was given, which is what binds the proposal to
        // this discovery.
        return RoroSerialBoundProposal<Payload>{intent.id, observation.physicalIdentityFingerprint, observation.observationID,
                                                prepared};
      };
  std::function<RoroSerialDestructiveConfirmation(const RoroSerialTargetIntent&, const RoroSerialBoundProposal<Payload>&)>
      confirm = [](const auto& intent, const auto& bound) {
        // Repeats every bound value; the final flag is the user's answer, true for accepted.
        return RoroSerialDestructiveConfirmation{intent.id, bound.physicalIdentityFingerprint, bound.discoveryID,
                                                 bound.prepared.operation, bound.prepared.targetToken, true};
      };
  std::function<RoroSerialTargetObservation(const RoroSerialTargetIntent&)> reobserve = [this](const auto& intent) {
    // The same fingerprint under a new identifier: the second look has to be a fresh observation
    // of the same device.
    return RoroSerialTargetObservation{intent.id, fingerprint, Uuid::random()};
  };
  std::vector<std::string> calls;
  bool answerTwice = false;

  // Each step records its name and then answers before returning, on the thread that called it,
  // unlike TestClient. The lambdas hold a pointer to the script, so it must outlive the hand-off's
  // work.
  std::shared_ptr<RoroSerialFreshHandoff<Payload>> handoff() {
    using Handoff = RoroSerialFreshHandoff<Payload>;
    return Handoff::create(
        [this](const auto& intent, auto completion) {
          calls.push_back("discover");
          answer(completion, [&] { return discover(intent); });
        },
        [this](const auto& intent, const auto& observation, auto completion) {
          calls.push_back("propose");
          answer(completion, [&] { return propose(intent, observation); });
        },
        [this](const auto& intent, const auto& bound, auto completion) {
          calls.push_back("confirm");
          answer(completion, [&] { return confirm(intent, bound); });
        },
        [this](const auto& intent, auto completion) {
          calls.push_back("reobserve");
          answer(completion, [&] { return reobserve(intent); });
        });
  }

  // Runs the scripted function and passes on its value, or its exception as an exception pointer,
  // so a throwing script looks to the hand-off like a step that failed.
  template <typename Completion, typename Make>
  void answer(const Completion& completion, Make make) {
    using Value = std::decay_t<decltype(make())>;
    // Only a starting value: make() either replaces it or throws, and the catch replaces it then.
    // "no answer" never reaches the completion.
    RoroSerialStepResult<Value> result = std::make_exception_ptr(std::runtime_error("no answer"));
    try {
      result = make();
    } catch (...) {
      result = std::current_exception();
    }
    completion(result);
    // The repeat is sent at once, so the hand-off gets it directly behind the first answer.
    if (answerTwice) completion(result);
  }
};

// Waits for the first answer and returns it. Further answers are counted but kept from the
// promise, which would throw on a second value.
RoroSerialStepResult<Preparation> prepareOnce(RoroSerialFreshHandoff<Payload>& handoff, const std::string& id = "a") {
  std::promise<RoroSerialStepResult<Preparation>> answered;
  std::atomic<int> count = 0;
  handoff.prepare({id, "selection-" + id}, [&](RoroSerialStepResult<Preparation> result) {
    if (++count == 1) answered.set_value(std::move(result));
  });
  auto result = answered.get_future().get();
  return result;
}

// Anything that is not an error reads as "ready", a declined confirmation included. Tests that
// care about the difference must look at the preparation's kind.
std::string errorOf(const RoroSerialStepResult<Preparation>& result) {
  const auto* error = std::get_if<std::exception_ptr>(&result);
  return error ? problemText(*error) : "ready";
}

// With the default script every answer matches the one before it, so all four steps run in order
// and the proposal's prepared record comes back unchanged.
TEST(SerialFreshHandoff, ReadiesATargetOnlyWhenEveryAnswerIsBound) {
  HandoffScript script;
  auto handoff = script.handoff();
  const auto result = prepareOnce(*handoff);
  ASSERT_TRUE(std::holds_alternative<Preparation>(result));
  EXPECT_EQ(std::get<Preparation>(result).kind, Preparation::Kind::ready);
  EXPECT_EQ(std::get<Preparation>(result).prepared.operation, script.prepared.operation);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"discover", "propose", "confirm", "reobserve"}));
}

TEST(SerialFreshHandoff, RefusesAnswersThatAreNotBound) {
  struct Case {
    const char* name;
    std::function<void(HandoffScript&)> change;
    const char* error;
    // The steps expected before the refusal. They show that a wrong answer stops the chain at
    // once: after a bad proposal nobody is asked to confirm.
    std::vector<std::string> calls;
  };
  // Used by the two cases that fail on the second look. That look must differ from the discovery
  // in its identifier, or it is a repeatedObservation, yet agree in its fingerprint, or it is a
  // targetIdentityDrift.
  const std::vector<std::string> all = {"discover", "propose", "confirm", "reobserve"};
  const std::vector<Case> cases = {
      {"discovery of another target",
       [](HandoffScript& s) { s.discover = [&s](const auto&) { return RoroSerialTargetObservation{"b", s.fingerprint, s.discovery}; }; },
       "discoveryIdentity", {"discover"}},
      {"empty fingerprint", [](HandoffScript& s) { s.fingerprint.clear(); }, "discoveryIdentity", {"discover"}},
      {"proposal of another discovery",
       [](HandoffScript& s) {
         s.propose = [&s](const auto& intent, const auto& observation) {
           return RoroSerialBoundProposal<Payload>{intent.id, observation.physicalIdentityFingerprint, Uuid::random(), s.prepared};
         };
       },
       "staleProposal", {"discover", "propose"}},
      {"empty token", [](HandoffScript& s) { s.prepared.targetToken.clear(); }, "staleProposal", {"discover", "propose"}},
      {"declined with another token",
       [](HandoffScript& s) {
         // The answer is a decline, yet the result is an error and not a cancellation: the binding
         // is checked before the flag is considered.
         s.confirm = [](const auto& intent, const auto& bound) {
           return RoroSerialDestructiveConfirmation{intent.id, bound.physicalIdentityFingerprint, bound.discoveryID,
                                                    bound.prepared.operation, "token-other", false};
         };
       },
       "confirmationBinding", {"discover", "propose", "confirm"}},
      {"re-observation replays the discovery",
       [](HandoffScript& s) { s.reobserve = [&s](const auto& intent) { return RoroSerialTargetObservation{intent.id, s.fingerprint, s.discovery}; }; },
       "repeatedObservation", all},
      {"another device on the second look",
       [](HandoffScript& s) { s.reobserve = [](const auto& intent) { return RoroSerialTargetObservation{intent.id, "sdc:9", Uuid::random()}; }; },
       "targetIdentityDrift", all},
      {"a step's own error",
       [](HandoffScript& s) {
         // The return type is spelled out because a body that only throws would deduce void and
         // not fit the std::function.
         s.propose = [](const auto&, const auto&) -> RoroSerialBoundProposal<Payload> { throw std::runtime_error("factory says no"); };
       },
       "factory says no", {"discover", "propose"}},
  };
  for (const Case& c : cases) {
    HandoffScript script;
    // Some changes capture the script by reference, so each case gets a new script that lives
    // until its checks are done.
    c.change(script);
    auto handoff = script.handoff();
    EXPECT_EQ(errorOf(prepareOnce(*handoff)), c.error) << c.name;
    EXPECT_EQ(script.calls, c.calls) << c.name;
  }
}

TEST(SerialFreshHandoff, ADeclinedBoundConfirmationCancelsBeforeAnyEffect) {
  HandoffScript script;
  // Matches the default confirmation except for the last flag, so the binding holds and only the
  // decline decides.
  script.confirm = [](const auto& intent, const auto& bound) {
    return RoroSerialDestructiveConfirmation{intent.id, bound.physicalIdentityFingerprint, bound.discoveryID,
                                             bound.prepared.operation, bound.prepared.targetToken, false};
  };
  auto handoff = script.handoff();
  const auto result = prepareOnce(*handoff);
  ASSERT_TRUE(std::holds_alternative<Preparation>(result));
  EXPECT_EQ(std::get<Preparation>(result).kind, Preparation::Kind::cancelledBeforeEffect);
  // No reobserve: after a decline there is no need to look at the device again.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"discover", "propose", "confirm"}));
}

TEST(SerialFreshHandoff, AcceptsEachObservationOnceAcrossTargets) {
  HandoffScript script;
  // One hand-off serves both targets on purpose, since the accepted observation identifiers are
  // remembered across prepare calls.
  auto handoff = script.handoff();
  EXPECT_EQ(errorOf(prepareOnce(*handoff, "a")), "ready");
  script.prepared.targetToken = "token-b";
  // script.discovery has not changed, so b's discovery carries the identifier already accepted for
  // a.
  EXPECT_EQ(errorOf(prepareOnce(*handoff, "b")), "repeatedObservation") << "the same discovery identifier again";
}

TEST(SerialFreshHandoff, CompletesOnceWhenAStepAnswersTwice) {
  HandoffScript script;
  script.answerTwice = true;
  auto handoff = script.handoff();
  // The completion hands out the serial queue it runs on, giving the test something to wait on for
  // the repeated answers.
  std::promise<std::shared_ptr<SerialQueue>> done;
  std::atomic<int> count = 0;
  handoff->prepare({"a", "selection-a"}, [&](RoroSerialStepResult<Preparation>) {
    if (++count == 1) done.set_value(SerialQueue::current());
  });
  const std::shared_ptr<SerialQueue> callQueue = done.get_future().get();
  ASSERT_TRUE(callQueue);
  callQueue->sync([] {});  // every repeated answer, queued before, has been handled
  // A repeated answer must not start the following step again; otherwise "propose" and its
  // successors would appear more than once.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"discover", "propose", "confirm", "reobserve"}));
  EXPECT_EQ(count.load(), 1);
}

TEST(SerialPipeline, TheQueueRunsTargetsPreparedThroughTheHandoff) {
  HandoffScript script;
  // The fingerprint depends on the id alone, "disk-a" each time, while the identifier is new on
  // every call. The same function can therefore serve as the second look without being taken for a
  // replay.
  script.discover = [](const auto& intent) { return RoroSerialTargetObservation{intent.id, "disk-" + intent.id, Uuid::random()}; };
  script.reobserve = script.discover;
  // Every target needs an operation and token of its own here, because the queue refuses a job
  // that repeats either.
  script.propose = [](const auto& intent, const auto& observation) {
    return RoroSerialBoundProposal<Payload>{intent.id, observation.physicalIdentityFingerprint, observation.observationID,
                                            Prepared{Uuid::random(), "token-" + intent.id, {intent.id}}};
  };
  auto handoff = script.handoff();
  TestClient client;
  Queue::Settings settings;
  settings.intents = intents({"a", "b"});
  settings.enabled = true;
  // The hand-off takes the place of the client's prepare step, and the lambda's shared pointer
  // keeps it alive as long as the queue holds the step.
  const auto queue = Queue::create(
      settings, [handoff](const auto& intent, auto completion) { handoff->prepare(intent, completion); }, client.runStep());
  const auto result = runJob(queue);
  EXPECT_EQ(result.blocker, std::nullopt);
  // Only runs are listed, because the client's own prepare step is not used; the hand-off's steps
  // are recorded in script.calls.
  EXPECT_EQ(client.calls(), (std::vector<std::string>{"run a", "run b"}));
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "reobserve"), 2);
}

}  // namespace
}  // namespace morve::app
