/*
 * Tests the broker core against a real journal in a temporary folder: its state queue, phase
 * observer, anchor checks, effect commits, installed parts and append evidence. A harness supplies
 * core and ledger and, where needed, a bound session whose journal holds five rows and whose
 * anchor stands at sequence 5. Test bodies run on their own thread and enter the core's queue for
 * each state access, because the core refuses access from elsewhere. Many tests put one fact out
 * of step and then check both the error code and that nothing else moved. Rows are counted for
 * that reason: a refusal must not leave a trace in the journal.
 */
#include "core/broker/broker_core.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/model/broker_error.h"
#include "core/rendezvous/read_only_probe_registry.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/tests/live/live_lifetime_testing.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/log.h"

namespace morve {
namespace {

using namespace core_test;
using Code = V2BrokerErrorCode;
using Session = V2BrokerCore::Session;

// ---- Construction and the state queue --------------------------------------

TEST(BrokerCoreConstruction, AFreshCoreHoldsNothingButItsLedgerAndTrust) {
  // No session is bound here, so what the checks see is the state straight after construction.
  CoreHarness harness;
  const auto& core = harness.core();
  EXPECT_EQ(core->requiredTrust(), V2BrokerTrustClass::productionSigned);
  EXPECT_EQ(core->stateQueue()->label(), "com.brindlemoss.qel-dcp-morve.roro.Runtime.broker.state");
  harness.onQueue([&] {
    // Addresses are compared because the core has to work on the very ledger object it was given,
    // not on an equal one.
    EXPECT_EQ(&core->ledger(), &harness.ledger());
    const V2BrokerCore::State& state = core_test::stateOf(*core);
    EXPECT_FALSE(state.appendOwnersClosed || state.appendSourceAfterComplete ||
                 state.appendHostSourceComplete || state.cancelRequested);
    EXPECT_FALSE(state.appendSourceObservationOperation || state.active || state.orphaned ||
                 state.sourceChallenge || state.delegatedSourceEvidence ||
                 state.delegatedSourceAfterEvidence || state.delegatedHostReturnSourceEvidence ||
                 state.sourceAfterProducerPID || state.cancelRequestedAtStage);
    EXPECT_FALSE(state.coordinator || state.qualifiedManifest || state.capacityEvidence ||
                 state.phaseTimer);
    EXPECT_TRUE(core->terminalizedOperations().empty());
    EXPECT_FALSE(core->liveLifetime() || core->carrierRegistry() || core->retirementProbe());
  });
}

TEST(BrokerCoreConstruction, RefusesANullLedger) {
  EXPECT_EQ(brokerErrorOf([] { V2BrokerCore::create(nullptr, V2BrokerTrustClass::productionSigned); }),
            Code::invalidRequest);
}

TEST(BrokerCoreConstruction, EverySlotHasAQueueOfItsOwnUnderTheSameLabel) {
  CoreHarness first;
  CoreHarness second;
  EXPECT_EQ(first.core()->stateQueue()->label(), second.core()->stateQueue()->label());
  EXPECT_NE(first.core()->stateQueue(), second.core()->stateQueue());
  // Asked from inside the first core's queue. The labels are equal, so a label cannot tell which
  // queue is running; isCurrent() can.
  const bool secondIsCurrent = first.onQueue([&] { return second.core()->stateQueue()->isCurrent(); });
  EXPECT_FALSE(secondIsCurrent);
  // Touching the other slot's state from this slot's queue is refused too.
  const LogCapture quiet;
  // The exception is raised inside the queue job and reaches the thread that waits for it, which
  // is why it can be expected out here.
  EXPECT_THROW(first.onQueue([&] { core_test::stateOf(*second.core()); }), DispatchError);
}

TEST(BrokerCoreConstruction, TerminalizedOperationsOnlyGrow) {
  CoreHarness harness;
  const Uuid operation = Uuid::random();
  // Three marks for two different operations leave two entries, so marking an operation again has
  // no further effect.
  harness.onQueue([&] {
    harness.core()->markTerminalized(operation);
    harness.core()->markTerminalized(operation);
    harness.core()->markTerminalized(harness.operation());
    EXPECT_EQ(harness.core()->terminalizedOperations().size(), 2u);
    EXPECT_TRUE(harness.core()->terminalizedOperations().contains(operation));
  });
}

TEST(BrokerCoreQueue, RefusesEveryStateAccessFromAnotherThreadLoudly) {
  CoreHarness harness;
  const auto anchor = harness.bindSessionWithAnchor();
  const auto core = harness.core();
  // A proof that would fit the bound session. It must still be unspent at the end, which shows
  // that the refused commit did not use it up.
  auto proof = std::make_shared<V2NativeEffectProof>(V2BrokerNativeEffect::daOpened, digestOf('f'),
                                                     "77", anchor);
  auto registry = std::make_shared<V2CarrierRendezvousRegistry>(core);
  // Some arguments would be refused on the queue as well, such as the null lifetime. Here they
  // must end in the queue error, so the queue check has to come before the checks on arguments. A
  // new member that touches state belongs in this list.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"ledger", [&] { core->ledger(); }},
      {"state", [&] { core_test::stateOf(*core); }},
      {"const state", [&] { std::as_const(*core).state(); }},
      {"appendTerminalJournaled", [&] { core->appendTerminalJournaled(Uuid::random(), digestOf('1'), 9); }},
      {"closingRowJournaled", [&] { core->closingRowJournaled(digestOf('1'), 9); }},
      {"liveOperationClosed", [&] { core->liveOperationClosed(harness.operation(), *anchor); }},
      {"startPhaseObserver", [&] { core->startPhaseObserver([] {}); }},
      {"stopPhaseObserver", [&] { core->stopPhaseObserver(); }},
      {"realignPhaseObserver", [&] { core->realignPhaseObserver(); }},
      {"appendNativeOwnersClosed", [&] { core->appendNativeOwnersClosed(); }},
      {"appendSourceContextFinished", [&] { core->appendSourceContextFinished(); }},
      {"abandonedOperationTornDown", [&] { core->abandonedOperationTornDown(); }},
      {"slotReadyForRecovery", [&] { core->slotReadyForRecovery(); }},
      {"requireCurrent", [&] { core->requireCurrent(*anchor); }},
      {"anchor's requireCurrent", [&] { anchor->requireCurrent(); }},
      {"makeEffectAnchor",
       [&] {
         core->makeEffectAnchor(harness.binding(), harness.sessionID(), harness.connectionID(),
                                kFormDigest, anchor->ledgerDigest(), anchor->sequence());
       }},
      {"commitNativeEffect", [&] { core->commitNativeEffect(*anchor, *proof); }},
      {"installCarrierRegistry", [&] { core->installCarrierRegistry(registry); }},
      {"carrierRegistry", [&] { core->carrierRegistry(); }},
      {"installRetirementProbe",
       [&] {
         core->installRetirementProbe(
             std::make_shared<V2ProductReadOnlyProbeRegistry>(core->stateQueue()));
       }},
      {"retirementProbe", [&] { core->retirementProbe(); }},
      {"installLiveLifetime", [&] { core->installLiveLifetime(nullptr, *anchor); }},
      {"liveLifetime", [&] { core->liveLifetime(); }},
      {"detachLiveLifetime", [&] { core->detachLiveLifetime(); }},
      {"terminalizedOperations", [&] { core->terminalizedOperations(); }},
      {"markTerminalized", [&] { core->markTerminalized(harness.operation()); }},
      {"resetAppendSourceObservations",
       [&] { core->resetAppendSourceObservations(harness.operation()); }},
      {"prepareBoundUserSessionAuthopen",
       [&] { core->prepareBoundUserSessionAuthopen(*registry, *anchor); }},
  };
  for (const auto& [member, call] : calls) {
    // A new capture for each call, so that the log line of an earlier refusal cannot satisfy the
    // check for a later one.
    const LogCapture capture;
    try {
      call();
      // Reached only when the call returned normally. An exception of another type is not caught
      // and fails the test as well.
      ADD_FAILURE() << member << " ran off the state queue";
    } catch (const DispatchError& error) {
      EXPECT_EQ(error.code(), DispatchErrorCode::calledOffQueue) << member;
    }
    // The exception alone is not enough, since a caller could swallow it; the refusal must also
    // leave a record at fault level.
    const std::vector<LogRecord> records = capture.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const LogRecord& record) { return record.level == LogLevel::fault; }))
        << member << " was refused without a fault line";
  }
  // Nothing the refused calls would have changed did change.
  EXPECT_EQ(harness.rows().size(), 5u);
  // The calls above tried to spend this proof, install parts and mark an operation. These checks
  // look for each of those effects, now from the queue where reading is allowed.
  EXPECT_FALSE(proof->spent());
  harness.onQueue([&] {
    EXPECT_FALSE(core->carrierRegistry() || core->retirementProbe());
    EXPECT_TRUE(core->terminalizedOperations().empty());
    EXPECT_FALSE(core_test::stateOf(*core).appendSourceObservationOperation);
    // The session also survived: its anchor still passes as current after all the refused calls.
    EXPECT_NO_THROW(core->requireCurrent(*anchor));
  });
}

// ---- The phase observer's grid ---------------------------------------------

// A realign moves the running observer's grid: its next tick comes a whole
// second after the realign, never sooner (on the old grid it would have come
// within the second), and it goes on ticking from there. A core without a
// running observer starts none.
TEST(BrokerCorePhaseObserver, ARealignMovesTheNextTickAWholeSecondOnAndStartsNoObserver) {
  using Clock = std::chrono::steady_clock;
  CoreHarness harness;
  const auto& core = harness.core();
  harness.onQueue([&] {
    // Realigning before any observer was started must not create a timer.
    core->realignPhaseObserver();
    EXPECT_FALSE(core_test::stateOf(*core).phaseTimer);
  });
  // The observer's callback runs on the core's queue while the test waits on its own thread, so
  // the lock guards the list of ticks between the two.
  std::mutex lock;
  std::condition_variable ticked;
  std::vector<Clock::time_point> ticks;
  // Returns once the tick with index `count` exists: waitForTick(0) waits for the first tick and
  // waitForTick(1) for the second.
  const auto waitForTick = [&](std::size_t count) {
    std::unique_lock guard(lock);
    ticked.wait(guard, [&] { return ticks.size() > count; });
  };
  harness.onQueue([&] {
    core->startPhaseObserver([&] {
      const std::lock_guard guard(lock);
      ticks.push_back(Clock::now());
      ticked.notify_all();
    });
  });
  waitForTick(0);
  // Declared outside the queue job because the time and the index are needed again for the
  // comparison at the end.
  Clock::time_point realignedAt;
  std::size_t before = 0;
  // On the queue, so that no tick runs between the time read and the realign.
  harness.onQueue([&] {
    realignedAt = Clock::now();
    core->realignPhaseObserver();
    const std::lock_guard guard(lock);
    // The index of the first tick after the realign. It is read in the same queue job, so no tick
    // can slip in between and be counted on the wrong side.
    before = ticks.size();
  });
  // Two ticks are awaited: the first is the one measured, the second shows that the observer keeps
  // going on the moved grid.
  waitForTick(before);
  waitForTick(before + 1);
  // Stopped before the locals that the callback refers to go out of scope. The lock must not be
  // held here: a tick waiting for it on the queue would keep this job from ever running.
  harness.onQueue([&] { core->stopPhaseObserver(); });
  const std::lock_guard guard(lock);
  // With ticks at 1.0 s and a realign at 1.4 s, the next tick may not come before 2.4 s, whereas
  // the old grid would have ticked at 2.0 s. There is no upper bound, so a slow machine cannot
  // fail the test.
  EXPECT_GE(ticks[before] - realignedAt, std::chrono::seconds(1));
}

// An exit event ticks the running observer at once, while what it waits for
// still waits for it: on a grid whose first tick is an hour away, the tick
// comes. With the wait over (`stillWaiting` false), or a descriptor that
// never becomes readable, the ticks keep their one-second grid, and a
// stopped observer drops its event.
TEST(BrokerCorePhaseObserver, AnExitTicksAtOnceOnlyWhileItIsAwaitedAndTheGridGoesOn) {
  using Clock = std::chrono::steady_clock;
  CoreHarness harness;
  const auto& core = harness.core();
  std::mutex lock;
  std::condition_variable ticked;
  std::vector<Clock::time_point> ticks;
  // Takes the lock itself, so it must not be called by code that already holds it.
  const auto tickCount = [&] {
    const std::lock_guard guard(lock);
    return ticks.size();
  };
  // The time is copied out while the lock is held, because a later tick may make the vector move
  // its elements.
  const auto waitForTick = [&](std::size_t count) {
    std::unique_lock guard(lock);
    ticked.wait(guard, [&] { return ticks.size() > count; });
    return ticks[count];
  };
  // One callback for every start of the observer in this test, so the tick indices run on across
  // restarts.
  const auto record = [&] {
    const std::lock_guard guard(lock);
    ticks.push_back(Clock::now());
    ticked.notify_all();
  };
  // A pipe plays the exit descriptor: its read end becomes readable as soon as a byte has been
  // written to the other end.
  int exitEnds[2];
  ASSERT_EQ(::pipe2(exitEnds, O_CLOEXEC), 0);
  // The read end is owned here until it is moved into the core. The write end stays open for the
  // whole test, so readability comes from the byte and not from a closed pipe.
  UniqueFd exited(exitEnds[0]);
  const UniqueFd exitWriter(exitEnds[1]);
  ASSERT_EQ(::write(exitWriter.get(), "x", 1), 1);
  // On a grid an hour long, a tick can only be the exit's: it is awaited
  // for as long as it takes, so no machine is too slow for the test.
  harness.onQueue([&] {
    // The core takes ownership of the descriptor it is given, so it gets a duplicate and standard
    // input itself stays open.
    EXPECT_FALSE(core->tickPhaseObserverOnExit(UniqueFd(::dup(0)), [] { return true; }))
        << "no observer runs";
    // The first regular tick is an hour away. If the exit did not cause a tick, the wait below
    // would hang instead of passing by chance.
    core->startPhaseObserver(record, std::chrono::hours(1));
    EXPECT_TRUE(core->tickPhaseObserverOnExit(std::move(exited), [] { return true; }));
  });
  waitForTick(0);

  // Starting again without an interval puts the observer back on its default grid. Had the
  // hour-long grid stayed, the next wait would not end in reasonable time.
  harness.onQueue([&] { core->startPhaseObserver(record); });
  waitForTick(1);

  // `ready` is written to before the event is armed: an exit that came
  // first is acted on too.
  const auto armedAfterRealign = [&](bool awaited, bool ready) {
    // Makes a new pipe for each call, arms its read end just after a realign and returns how long
    // the next tick took. A full second means the grid caused it; less would mean the event did.
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    // Has to stay open until the tick has come. Closing the write end would also wake the reader,
    // and the case of a descriptor that is never readable would no longer be one.
    const UniqueFd writeEnd(ends[1]);
    if (ready) {
      EXPECT_EQ(::write(writeEnd.get(), "x", 1), 1);
    }
    Clock::time_point armedAt;
    std::size_t before = 0;
    harness.onQueue([&] {
      // Read before the realign, so the measured time can be slightly longer than the real
      // interval but never shorter.
      armedAt = Clock::now();
      // Realigning first puts the next regular tick a whole second away. Otherwise a tick already
      // due could be mistaken for one caused by the event.
      core->realignPhaseObserver();
      EXPECT_TRUE(core->tickPhaseObserverOnExit(std::move(readEnd), [awaited] { return awaited; }));
      // The event is watched even if nothing waits for it any more; whether it is still awaited is
      // settled by the predicate, not by refusing the descriptor.
      EXPECT_TRUE(core->phaseObserverWatchesAnExit());
      // Counted last in the same queue job. No tick can run during the job, so this index belongs
      // to the first tick after it.
      before = tickCount();
    });
    return waitForTick(before) - armedAt;
  };

  // Timers never fire early: a tick within the second after a realign
  // would be one the event asked for.
  EXPECT_GE(armedAfterRealign(false, true), std::chrono::seconds(1)) << "no longer awaited";
  // Here the predicate would allow an immediate tick, but no byte was written, so the event has
  // nothing to report.
  EXPECT_GE(armedAfterRealign(true, false), std::chrono::seconds(1)) << "never readable";

  // The descriptor of the last call never became readable, so its event is still armed at this
  // point. Stopping the observer must drop it too.
  harness.onQueue([&] {
    core->stopPhaseObserver();
    EXPECT_FALSE(core->phaseObserverWatchesAnExit());
  });
}

// ---- Anchor currency -------------------------------------------------------

TEST(BrokerCoreAnchor, AFreshCoreTakesNoAnchorAsCurrent) {
  // The core can build an anchor without a session, but building one does not make it current:
  // there is no active session that holds it.
  CoreHarness harness;
  harness.onQueue([&] {
    const auto anchor = harness.core()->makeEffectAnchor(
        harness.binding(), harness.sessionID(), harness.connectionID(), kFormDigest, digestOf('d'), 5);
    const LogCapture capture;
    EXPECT_EQ(brokerErrorOf([&] { harness.core()->requireCurrent(*anchor); }), Code::replay);
    EXPECT_TRUE(logged(capture, "site=ANCHOR_CURRENT_SESSION"));
    // The anchor's own check must give the same answer as the core's.
    EXPECT_EQ(brokerErrorOf([&] { anchor->requireCurrent(); }), Code::replay);
  });
}

TEST(BrokerCoreAnchor, TheBoundSessionsAnchorIsCurrentThroughEitherCheck) {
  CoreHarness harness;
  const auto anchor = harness.bindSessionWithAnchor();
  harness.onQueue([&] {
    EXPECT_NO_THROW(harness.core()->requireCurrent(*anchor));
    EXPECT_NO_THROW(anchor->requireCurrent());
  });
}

TEST(BrokerCoreAnchor, ASessionThatNoLongerMatchesMakesTheAnchorStale) {
  using Change = std::function<void(V2BrokerCore::State&, V2BrokerCore&)>;
  // Each change puts one fact of the bound session out of step with its anchor. The expected code
  // is the same for all, so the name tells which row failed.
  const std::vector<std::pair<std::string, Change>> cases = {
      {"no active session", [](V2BrokerCore::State& state, V2BrokerCore&) { state.active.reset(); }},
      {"session orphaned",
       [](V2BrokerCore::State& state, V2BrokerCore&) {
         // Moves the session and leaves `active` empty in one step; the session still exists, yet
         // its anchor no longer counts.
         state.orphaned = std::exchange(state.active, std::nullopt);
       }},
      {"an equal anchor that is another object",
       [](V2BrokerCore::State& state, V2BrokerCore& core) {
         // The arguments are read through this reference before the assignment replaces the
         // pointer. The test's own shared pointer keeps the old anchor alive after that.
         const V2BrokerEffectAnchor& old = *state.active->effectAnchor;
         state.active->effectAnchor = core.makeEffectAnchor(
             old.binding(), old.sessionID(), old.connectionID(), old.authorizationFormDigest(),
             old.ledgerDigest(), old.sequence());
       }},
      {"anchor revoked",
       [](V2BrokerCore::State& state, V2BrokerCore&) { state.active->effectAnchor->revoke(); }},
      {"before the destructive intent",
       [](V2BrokerCore::State& state, V2BrokerCore&) {
         // The anchor's other facts still agree; the phase alone is too early for it to count as
         // current.
         state.active->phase = V2BrokerPhase::humanReadyConfirmed;
       }},
      {"another binding",
       [](V2BrokerCore::State& state, V2BrokerCore&) {
         // One differing field of the binding is enough, as the whole binding is compared.
         state.active->binding.profileDigest = digestOf('0');
       }},
      {"another connection",
       [](V2BrokerCore::State& state, V2BrokerCore&) { state.active->connectionID = Uuid::random(); }},
      {"another session",
       [](V2BrokerCore::State& state, V2BrokerCore&) { state.active->sessionID = Uuid::random(); }},
      {"another digest",
       [](V2BrokerCore::State& state, V2BrokerCore&) { state.active->journalDigest = digestOf('0'); }},
      {"another sequence",
       [](V2BrokerCore::State& state, V2BrokerCore&) { state.active->sequence += 1; }},
  };
  for (const auto& [name, change] : cases) {
    // A change cannot be undone reliably, so each case gets a core and journal of its own.
    CoreHarness harness;
    const auto anchor = harness.bindSessionWithAnchor();
    harness.onQueue([&] {
      V2BrokerCore& core = *harness.core();
      change(core_test::stateOf(core), core);
      const LogCapture capture;
      EXPECT_EQ(brokerErrorOf([&] { core.requireCurrent(*anchor); }), Code::replay) << name;
      EXPECT_TRUE(logged(capture, "site=ANCHOR_CURRENT_SESSION")) << name;
    });
  }
}

TEST(BrokerCoreAnchor, ARowAppendedBehindTheAnchorMakesItStale) {
  CoreHarness harness;
  const auto anchor = harness.bindSessionWithAnchor();
  // The row goes into the ledger without the core's knowledge. Session and anchor still agree on
  // sequence 5 while the journal already ends at 6, which is a journal mismatch and not a replay.
  harness.appendRowBehindTheAnchor();
  harness.onQueue([&] {
    const LogCapture capture;
    EXPECT_EQ(brokerErrorOf([&] { anchor->requireCurrent(); }), Code::journalMismatch);
    EXPECT_TRUE(logged(capture, "site=ANCHOR_LEDGER_TAIL"));
    // A session that moved on with that row no longer matches its anchor.
    const Json last = harness.ledger().last(harness.operation());
    // Brings the session up to row 6 by hand while the anchor stays at 5. Now both comparisons
    // would fail, and the expected replay shows that the session is compared before the journal's
    // end.
    Session& session = *core_test::stateOf(*harness.core()).active;
    session.sequence = last.at("sequence").get<std::uint64_t>();
    session.journalDigest = last.at("digest").get<std::string>();
    EXPECT_EQ(brokerErrorOf([&] { anchor->requireCurrent(); }), Code::replay);
  });
}

TEST(BrokerCoreAnchor, AnUnreadableJournalPassesTheLedgersErrorOn) {
  CoreHarness harness;
  const auto anchor = harness.bindSessionWithAnchor();
  const auto journal = harness.folder().path() / V2BrokerLedger::name(harness.operation());
  std::string text = ledger_test::readText(journal);
  // Replaces one character and keeps the file's length, so the damage lies in the content of an
  // existing row.
  text[text.find("PREFLIGHT_ACCEPTED")] = 'X';
  ledger_test::writeText(journal, text);
  harness.onQueue([&] {
    const LogCapture quiet;
    // The ledger's own code must come through. Reporting a mismatch instead would make a damaged
    // journal look like one that had merely moved on.
    EXPECT_EQ(brokerErrorOf([&] { anchor->requireCurrent(); }), Code::journalIO);
  });
}

TEST(BrokerCoreAnchor, AnAnchorWhoseCoreIsGoneIsStale) {
  // Declared outside the block so that the anchor outlives the harness and with it the core.
  std::shared_ptr<V2BrokerEffectAnchor> anchor;
  {
    CoreHarness harness;
    anchor = harness.bindSessionWithAnchor();
  }
  // Shows that the replay below is not the result of a revocation. The check also has to work from
  // this thread, since the core whose queue it would need is gone.
  EXPECT_FALSE(anchor->revoked());
  EXPECT_EQ(brokerErrorOf([&] { anchor->requireCurrent(); }), Code::replay);
}

// ---- Native effect commit --------------------------------------------------

class BrokerCoreCommit : public ::testing::Test {
 protected:
  // The coordinator is put into the core's state because a commit moves it along with session and
  // anchor. Its first position is taken from the anchor, sequence 5.
  void SetUp() override {
    anchor_ = harness_.bindSessionWithAnchor();
    coordinator_ = harness_.eligibleCoordinator(*anchor_);
    harness_.onQueue([&] { core_test::stateOf(*harness_.core()).coordinator = coordinator_; });
  }

  // Proofs are tied to the fixture's anchor object. They may be built off the queue; committing
  // them may not.
  std::unique_ptr<V2NativeEffectProof> proofOf(V2BrokerNativeEffect effect,
                                               std::string detail = "77") const {
    return std::make_unique<V2NativeEffectProof>(effect, digestOf('f'), std::move(detail), anchor_);
  }

  // Returns the digest of the row that was written. Errors of the commit pass through the queue to
  // the caller.
  std::string commit(V2NativeEffectProof& proof) {
    return harness_.onQueue([&] { return harness_.core()->commitNativeEffect(*anchor_, proof); });
  }

  std::optional<Code> commitError(V2NativeEffectProof& proof) {
    return brokerErrorOf([&] { commit(proof); });
  }

  // Returns a copy, so that a test can keep the state before a commit and compare it later. It
  // needs an active session: with none there is nothing to dereference.
  Session session() {
    return harness_.onQueue([&] { return *core_test::stateOf(*harness_.core()).active; });
  }

  // First member and so destroyed last, after the anchor and the coordinator that belong to its
  // session.
  CoreHarness harness_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::shared_ptr<V2PhysicalOperationCoordinator> coordinator_;
};

TEST_F(BrokerCoreCommit, JournalsTheEffectAndMovesSessionAnchorAndCoordinatorToIt) {
  // Both proofs are made before the first commit. The second stays usable because a commit moves
  // the anchor object itself forward instead of replacing it.
  const auto opened = proofOf(V2BrokerNativeEffect::daOpened);
  const auto released = proofOf(V2BrokerNativeEffect::writerReleased, "signed detail");
  const std::string firstDigest = commit(*opened);
  const std::string secondDigest = commit(*released);

  const std::vector<Json> rows = harness_.rows();
  // The 5 rows of the bound session plus one for each commit. Indices count from 0 and sequences
  // from 1, so rows[5] has sequence 6.
  ASSERT_EQ(rows.size(), 7u);
  const Json& first = rows[5];
  const Json& second = rows[6];
  EXPECT_EQ(first.at("phase"), "NATIVE_EFFECT_DA_OPENED");
  EXPECT_EQ(first.at("effect_kind"), "DA_OPENED");
  EXPECT_EQ(first.at("producer_class"), "SIGNED_BROKER_NATIVE_EFFECT");
  EXPECT_EQ(first.at("native_result_digest"), digestOf('f'));
  EXPECT_EQ(first.at("native_result_detail"), "77");
  EXPECT_EQ(first.at("session_uuid"), harness_.sessionID().lowercase());
  EXPECT_EQ(first.at("authorization_form_digest"), kFormDigest);
  EXPECT_EQ(first.at("digest"), firstDigest);
  EXPECT_EQ(first.at("sequence"), 6);
  EXPECT_EQ(second.at("phase"), "NATIVE_EFFECT_WRITER_RELEASED_DURABLE");
  EXPECT_EQ(second.at("effect_kind"), "WRITER_RELEASED_DURABLE");
  // Links the two rows: each commit continues from the digest that the previous one returned.
  EXPECT_EQ(second.at("previous"), firstDigest);
  EXPECT_EQ(second.at("sequence"), 7);
  EXPECT_EQ(second.at("digest"), secondDigest);

  EXPECT_TRUE(opened->spent() && released->spent());
  const Session now = session();
  EXPECT_EQ(now.sequence, 7u);
  EXPECT_EQ(now.journalDigest, secondDigest);
  // Native effects advance the sequence and the digest but leave the phase of the session alone.
  EXPECT_EQ(now.phase, V2BrokerPhase::destructiveIntentDurable);
  EXPECT_EQ(anchor_->sequence(), 7u);
  EXPECT_EQ(anchor_->ledgerDigest(), secondDigest);
  // Session, anchor and coordinator must name the same row after a commit, or the next currency
  // check would refuse the anchor.
  EXPECT_EQ(coordinator_->sequence(), 7u);
  EXPECT_EQ(coordinator_->journalDigest(), secondDigest);
  harness_.onQueue([&] { EXPECT_NO_THROW(anchor_->requireCurrent()); });
}

TEST_F(BrokerCoreCommit, RefusesProofsAndAnchorsThatAreNotThisEffectsAsReplay) {
  const auto spent = proofOf(V2BrokerNativeEffect::daOpened);
  // The first use succeeds and is needed here: it is what makes the proof a spent one. The counts
  // are taken afterwards, so they include its row.
  commit(*spent);
  const std::size_t rowsBefore = harness_.rows().size();
  const Session before = session();

  EXPECT_EQ(commitError(*spent), Code::replay) << "a spent proof";

  // Every value equals the session's anchor; only the object is another one. What is tested is
  // therefore identity, not content.
  const auto foreignAnchor = harness_.onQueue([&] {
    return harness_.core()->makeEffectAnchor(anchor_->binding(), anchor_->sessionID(),
                                             anchor_->connectionID(), kFormDigest,
                                             anchor_->ledgerDigest(), anchor_->sequence());
  });
  V2NativeEffectProof foreign(V2BrokerNativeEffect::daUnmounted, digestOf('f'), "77", foreignAnchor);
  // Right anchor, wrong proof. The next check turns this round and pairs a fitting proof with the
  // wrong anchor.
  EXPECT_EQ(commitError(foreign), Code::replay) << "a proof of another anchor";
  EXPECT_FALSE(foreign.spent());

  const auto fresh = proofOf(V2BrokerNativeEffect::daUnmounted);
  // Written out because commitError() always passes the fixture's own anchor.
  harness_.onQueue([&] {
    const LogCapture quiet;
    EXPECT_EQ(brokerErrorOf([&] { harness_.core()->commitNativeEffect(*foreignAnchor, *fresh); }),
              Code::replay)
        << "an anchor that is not the session's";
  });
  EXPECT_FALSE(fresh->spent());

  // None of the three refusals may have added a row or moved the session or its anchor.
  EXPECT_EQ(harness_.rows().size(), rowsBefore);
  const Session after = session();
  EXPECT_EQ(after.sequence, before.sequence);
  EXPECT_EQ(after.journalDigest, before.journalDigest);
  EXPECT_EQ(anchor_->sequence(), before.sequence);
}

TEST_F(BrokerCoreCommit, AProofMadeInAnotherProcessIsReplay) {
  // The proof is made here. A forked child, which has another process ID,
  // presents it to a core of its own that holds the very same session over
  // the same journal, so that only the proof's origin differs.
  const auto proof = proofOf(V2BrokerNativeEffect::daOpened);
  // Copied before the fork. A child process has just the thread that called fork(), so it cannot
  // count on the parent's queue and builds a core of its own.
  const Session bound = session();
  const std::filesystem::path folder = harness_.folder().path();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0 stands for the expected refusal; the other values keep the possible failures apart, since
    // the exit status is all the parent gets to see.
    int status = 3;
    // No exception may leave the child's block, or the child would carry on with the test run as a
    // second copy of it. For the same reason it leaves through _exit(), which skips exit handlers.
    try {
      const LogCapture quiet;
      auto ledger = std::make_shared<V2BrokerLedger>(folder, static_cast<std::uint32_t>(::geteuid()));
      auto core = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
      const auto refusal = core->stateQueue()->sync([&] {
        // The copied session holds the same anchor pointer, so the identity check passes in the
        // new core too.
        core_test::stateOf(*core).active = bound;
        // Must pass before the commit is tried. If the session did not fit, this would throw and
        // end in status 2 instead of being taken for the refusal under test.
        core->requireCurrent(*anchor_);
        return brokerErrorOf([&] { core->commitNativeEffect(*anchor_, *proof); });
      });
      status = refusal == Code::replay ? 0 : 1;
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Separates a child that was killed by a signal from one that ended with a status; the status
  // has meaning only in the second case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as replay; 2: the setup failed";
  // Parent and child share the journal on disk, so a row written by the child would show up here.
  EXPECT_EQ(harness_.rows().size(), 5u);
  EXPECT_FALSE(proof->spent());
}

TEST_F(BrokerCoreCommit, AfterTheSessionEndedEveryCommitIsReplay) {
  const auto proof = proofOf(V2BrokerNativeEffect::daOpened);
  const LogCapture quiet;
  harness_.onQueue([&] {
    V2BrokerCore::State& state = core_test::stateOf(*harness_.core());
    // The session is kept under `orphaned`, so the second half can put the same one back.
    state.orphaned = std::exchange(state.active, std::nullopt);
  });
  EXPECT_EQ(commitError(*proof), Code::replay) << "orphaned";
  harness_.onQueue([&] {
    V2BrokerCore::State& state = core_test::stateOf(*harness_.core());
    // With the session active again, the revoked anchor is the one remaining reason for the second
    // refusal.
    state.active = std::exchange(state.orphaned, std::nullopt);
    anchor_->revoke();
  });
  EXPECT_EQ(commitError(*proof), Code::replay) << "revoked";
  EXPECT_FALSE(proof->spent());
  EXPECT_EQ(harness_.rows().size(), 5u);
}

TEST_F(BrokerCoreCommit, ARowWrittenBehindTheAnchorStopsTheNextCommit) {
  // The proof itself is good and unspent. The row in the way makes the anchor stale, and the
  // currency check has to stop the commit before anything is written.
  harness_.appendRowBehindTheAnchor();
  const auto proof = proofOf(V2BrokerNativeEffect::daOpened);
  const LogCapture quiet;
  EXPECT_EQ(commitError(*proof), Code::journalMismatch);
  EXPECT_FALSE(proof->spent());
  // Five rows plus the one placed by the test; the refused commit added none.
  EXPECT_EQ(harness_.rows().size(), 6u);
}

TEST_F(BrokerCoreCommit, ADetailTheLedgerRefusesChangesNothing) {
  // The longest accepted detail has 1023 bytes; the first value in the loop below is one byte
  // longer.
  const auto longest = proofOf(V2BrokerNativeEffect::daOpened, std::string(1023, 'x'));
  EXPECT_NO_THROW(commit(*longest));
  // The explicit length 3 keeps the NUL inside the string. Built from the literal alone, it would
  // end after the first letter and be accepted.
  for (const std::string& detail : {std::string(1024, 'x'), std::string("a\0b", 3)}) {
    const Session before = session();
    const auto refused = proofOf(V2BrokerNativeEffect::daUnmounted, detail);
    EXPECT_EQ(commitError(*refused), Code::invalidRequest);
    EXPECT_FALSE(refused->spent());
    EXPECT_EQ(session().sequence, before.sequence);
    EXPECT_EQ(anchor_->sequence(), before.sequence);
  }
  // The sixth row comes from the accepted detail of 1023 bytes, so neither refused detail was
  // written.
  EXPECT_EQ(harness_.rows().size(), 6u);
}

TEST_F(BrokerCoreCommit, AFailedJournalWriteLeavesProofSessionAnchorAndCoordinatorAsTheyWere) {
  const auto proof = proofOf(V2BrokerNativeEffect::daOpened);
  const Session before = session();
  const auto journal = harness_.folder().path() / V2BrokerLedger::name(harness_.operation());
  // Serves as the limit for the failed write and, at the end, as proof that no part of a row was
  // left in the file.
  const auto acknowledged = std::filesystem::file_size(journal);
  {
    // The kernel refuses every byte past the journal's present end, as on a
    // full disk.
    const ScopedFileSizeLimit limit(acknowledged);
    // The limit is lifted at the end of this block, so it affects neither the checks nor the
    // second attempt.
    EXPECT_EQ(commitError(*proof), Code::journalIO);
  }
  // A proof spent by a failed write could not be presented again, and the effect it proves could
  // never be journaled.
  EXPECT_FALSE(proof->spent());
  const Session after = session();
  EXPECT_EQ(after.sequence, before.sequence);
  EXPECT_EQ(after.journalDigest, before.journalDigest);
  EXPECT_EQ(anchor_->sequence(), before.sequence);
  EXPECT_EQ(anchor_->ledgerDigest(), before.journalDigest);
  EXPECT_EQ(coordinator_->sequence(), before.sequence);
  EXPECT_EQ(std::filesystem::file_size(journal), acknowledged);

  // The journal read back, the same proof goes through.
  EXPECT_NO_THROW(commit(*proof));
  // The retry adds exactly one row, the sixth, so the failed attempt left nothing behind that
  // counts.
  EXPECT_TRUE(proof->spent());
  EXPECT_EQ(harness_.rows().size(), 6u);
}

TEST_F(BrokerCoreCommit, ACoordinatorThatRefusesTheRowLeavesTheRowAndTheSessionAdvanced) {
  // The anchor is still current, so the commit starts normally. The coordinator's refusal comes
  // only after the row has been written.
  coordinator_->revoke();
  const auto proof = proofOf(V2BrokerNativeEffect::daOpened);
  // Replay does not mean here that nothing was written, unlike in the tests above. A caller cannot
  // conclude from the code alone that the journal is unchanged.
  EXPECT_EQ(commitError(*proof), Code::replay);
  // The row is durable, so session and anchor follow it and stay current;
  // only the revoked coordinator keeps its old position.
  EXPECT_TRUE(proof->spent());
  EXPECT_EQ(harness_.rows().size(), 6u);
  EXPECT_EQ(session().sequence, 6u);
  EXPECT_EQ(anchor_->sequence(), 6u);
  // It stays at 5 while session and anchor are at 6, so coordinator and session no longer name the
  // same row.
  EXPECT_EQ(coordinator_->sequence(), 5u);
}

// ---- Installation ------------------------------------------------------------

TEST(BrokerCoreInstall, TheCarrierRegistryIsInstalledOnceWhileItLives) {
  CoreHarness harness;
  const auto& core = harness.core();
  auto first = std::make_shared<V2CarrierRendezvousRegistry>(core);
  auto second = std::make_shared<V2CarrierRendezvousRegistry>(core);
  harness.onQueue([&] {
    // A null registry is a bad argument and leaves the place free; a second registry while the
    // first one lives is a replay.
    EXPECT_EQ(brokerErrorOf([&] { core->installCarrierRegistry(nullptr); }), Code::invalidRequest);
    core->installCarrierRegistry(first);
    EXPECT_EQ(brokerErrorOf([&] { core->installCarrierRegistry(second); }), Code::replay);
    EXPECT_EQ(core->carrierRegistry(), first);
  });
  // Held weakly: the registry goes when its owner lets go of it.
  first.reset();
  // Once the first registry is gone its place counts as empty, and the one refused before can be
  // installed without any removal step.
  harness.onQueue([&] {
    EXPECT_EQ(core->carrierRegistry(), nullptr);
    core->installCarrierRegistry(second);
    EXPECT_EQ(core->carrierRegistry(), second);
  });
}

TEST(BrokerCoreInstall, TheRetirementProbeIsInstalledOnceOnTheCoresQueue) {
  CoreHarness harness;
  CoreHarness otherSlot;
  const auto& core = harness.core();
  auto probe = std::make_shared<V2ProductReadOnlyProbeRegistry>(core->stateQueue());
  // Bound to the queue of another core. The core's calls would then reach it on the wrong queue,
  // so it is refused as a bad argument.
  auto foreign = std::make_shared<V2ProductReadOnlyProbeRegistry>(otherSlot.core()->stateQueue());
  harness.onQueue([&] {
    EXPECT_EQ(brokerErrorOf([&] { core->installRetirementProbe(foreign); }), Code::invalidRequest);
    EXPECT_EQ(brokerErrorOf([&] { core->installRetirementProbe(nullptr); }), Code::invalidRequest);
    core->installRetirementProbe(probe);
    // This probe would be acceptable by itself, being on the right queue. It is refused because
    // the place is taken.
    EXPECT_EQ(brokerErrorOf([&] {
                core->installRetirementProbe(
                    std::make_shared<V2ProductReadOnlyProbeRegistry>(core->stateQueue()));
              }),
              Code::replay);
    EXPECT_EQ(core->retirementProbe(), probe);
    EXPECT_TRUE(probe->retirementReady());
  });
  // The probe keeps to the same queue rule as the core: the question answered inside the queue a
  // moment ago is refused from this thread.
  EXPECT_THROW(probe->retirementReady(), DispatchError);
}

TEST(BrokerCoreInstall, TheLiveLifetimeMustBeTheCurrentAnchorsAndTheOnlyOne) {
  CoreHarness harness;
  const auto anchor = harness.bindSessionWithAnchor();
  const auto& core = harness.core();
  harness.onQueue([&] {
    const auto lifetime =
        testing::LiveLifetimeProbe::unobserved(core, anchor);
    // A null lifetime is a replay here, while the registry and the probe answer null with
    // invalidRequest.
    EXPECT_EQ(brokerErrorOf([&] { core->installLiveLifetime(nullptr, *anchor); }), Code::replay);

    core->installLiveLifetime(lifetime, *anchor);
    EXPECT_EQ(core->liveLifetime(), lifetime);
    // Made for the same current anchor, so the occupied place is the one thing that speaks against
    // it.
    const auto second = testing::LiveLifetimeProbe::unobserved(core, anchor);
    EXPECT_EQ(brokerErrorOf([&] { core->installLiveLifetime(second, *anchor); }), Code::replay);
    EXPECT_EQ(core->liveLifetime(), lifetime);

    // A new anchor in the session: the old lifetime is not its lifetime.
    EXPECT_EQ(core->detachLiveLifetime(), lifetime);
    Session& session = *core_test::stateOf(*core).active;
    // Equal values in a new object: a lifetime is bound to the anchor object it was made for, not
    // to the anchor's content.
    session.effectAnchor = core->makeEffectAnchor(anchor->binding(), anchor->sessionID(),
                                                  anchor->connectionID(), kFormDigest,
                                                  anchor->ledgerDigest(), anchor->sequence());
    EXPECT_EQ(brokerErrorOf([&] { core->installLiveLifetime(lifetime, *session.effectAnchor); }),
              Code::replay);
    // And the old anchor is no longer current at all.
    const LogCapture quiet;
    EXPECT_EQ(brokerErrorOf([&] { core->installLiveLifetime(lifetime, *anchor); }), Code::replay);
    // The refused attempts must not have filled the empty place.
    EXPECT_EQ(core->liveLifetime(), nullptr);
  });
}

// ---- Append source observations and evidence slots -------------------------

TEST(BrokerCoreAppend, ResetClearsPendingSourceEvidenceAndNothingElse) {
  CoreHarness harness;
  const auto anchor = harness.bindSessionWithAnchor();
  const auto coordinator = harness.eligibleCoordinator(*anchor);
  const Uuid append = Uuid::random();
  harness.onQueue([&] {
    V2BrokerCore& core = *harness.core();
    const auto lifetime =
        testing::LiveLifetimeProbe::unobserved(harness.core(), anchor);
    core.installLiveLifetime(lifetime, *anchor);
    // Runs twice, with an operation and then without one. The state is filled again in each round,
    // since the first reset has emptied it.
    for (const std::optional<Uuid>& operation : {std::optional<Uuid>(append), std::optional<Uuid>()}) {
      V2BrokerCore::State& state = core_test::stateOf(core);
      state.coordinator = coordinator;
      state.appendOwnersClosed = state.appendSourceAfterComplete = state.appendHostSourceComplete =
          true;
      // Filled with values of the real session, though the reset does not look at them: it has to
      // clear the challenge whatever it holds.
      state.sourceChallenge = V2BrokerCore::SourceChallenge{
          Uuid::random(), "SOURCE_AFTER", harness.connectionID(), harness.sessionID(),
          anchor->ledgerDigest(), anchor->sequence()};
      state.delegatedSourceEvidence = V2BrokerCore::DelegatedSourceEvidence{};
      state.delegatedSourceAfterEvidence = V2BrokerSourceAfterObservation{};
      state.delegatedHostReturnSourceEvidence = V2BrokerSourceAfterObservation{};
      state.sourceAfterProducerPID = 4343;
      // Not part of the source evidence. It is set so that a reset that cleared too much would be
      // noticed.
      state.cancelRequested = true;

      core.resetAppendSourceObservations(operation);

      // The reset works on the state in place, so the reference taken before it shows the result.
      // In the second round the empty operation must replace the one set in the first.
      EXPECT_EQ(state.appendSourceObservationOperation, operation);
      EXPECT_FALSE(state.appendOwnersClosed || state.appendSourceAfterComplete ||
                   state.appendHostSourceComplete);
      EXPECT_FALSE(state.sourceChallenge || state.delegatedSourceEvidence ||
                   state.delegatedSourceAfterEvidence || state.delegatedHostReturnSourceEvidence ||
                   state.sourceAfterProducerPID);
      // From here on come the things that must survive: session and anchor, coordinator, cancel
      // request and lifetime.
      EXPECT_TRUE(state.active && state.active->effectAnchor == anchor);
      EXPECT_EQ(state.coordinator, coordinator);
      EXPECT_TRUE(state.cancelRequested);
      EXPECT_EQ(core.liveLifetime(), lifetime);
    }
    // Taken out while still on the queue, before the lifetime and the harness go out of scope.
    core.detachLiveLifetime();
  });
}

TEST(BrokerCoreEvidenceSlot, TakesBeforeAndAfterEvidenceOnlyInTheirTurn) {
  // The first three members are the inputs, the last two the expected answers for the two
  // purposes. Three facts give 2 x 2 x 2 = 8 rows, so the table is complete.
  struct Row {
    bool beforePending, beforeQualified, afterPresent, before, after;
  };
  // Every combination of the three facts, with the two answers.
  const std::vector<Row> rows = {
      {false, false, false, true, false}, {false, false, true, false, false},
      {false, true, false, false, true},  {false, true, true, false, false},
      {true, false, false, false, false}, {true, false, true, false, false},
      {true, true, false, false, false},  {true, true, true, false, false},
  };
  for (const Row& row : rows) {
    // The answer depends on the arguments alone, so neither a core nor its queue is needed here.
    const auto available = [&](std::string_view purpose) {
      return V2BrokerCore::sourceEvidenceSlotAvailable(purpose, row.beforePending,
                                                       row.beforeQualified, row.afterPresent);
    };
    // A bool prints as 0 or 1, so "010" in a failure means: nothing pending, before evidence
    // qualified, no after evidence.
    const std::string facts = std::to_string(row.beforePending) + std::to_string(row.beforeQualified) +
                              std::to_string(row.afterPresent);
    // SOURCE_BEFORE is open for "000" alone and SOURCE_AFTER for "010" alone. Once after evidence
    // is present, or while before evidence is pending, neither is taken.
    EXPECT_EQ(available("SOURCE_BEFORE"), row.before) << facts;
    EXPECT_EQ(available("SOURCE_AFTER"), row.after) << facts;
    // The purpose has to match exactly. Other case, a trailing space, an empty text and a
    // different purpose are refused whatever the facts are.
    for (const std::string_view other :
         {"SOURCE_HOST_RETURN", "source_before", "Source_After", "SOURCE_BEFORE ", ""}) {
      EXPECT_FALSE(available(other)) << facts << " " << other;
    }
  }
}

}  // namespace
}  // namespace morve
