// The start-up verdict: the review table, the product's programs and the
// broker found in /proc by their executables (real processes run from a
// bundle made here), the checks of the runtime client's slot documents, the
// cycle reset, and the committed observation every start checks.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/system/distribution_service.h"
#include "app/system/distribution_startup.h"
#include "app/system/roro_error.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;
namespace Startup = DistributionStartup;
using morve::testing::TemporaryFolder;

// Reduces a call to one word to compare: the failure's reason code, "json" for an error of the
// JSON library, or "accepted". Another exception type passes through and fails the test.
std::string reasonOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const DistributionServiceFailure& failure) {
    return failure.reasonCode();
  } catch (const nlohmann::json::exception&) {
    return "json";
  }
  return "accepted";
}

TEST(StartupReview, VerdictTable) {
  // Observed false with missing true is a broker known to be absent; both false, as in unreadable
  // below, is one about which nothing could be learned. The two must lead to different verdicts.
  const Startup::JobReading missing{false, true, false, false, "", std::nullopt};
  const Startup::JobReading running{true, false, true, true, "running", std::nullopt};
  const Startup::JobReading unreadable{false, false, false, false, "", std::nullopt};
  Startup::JobReading otherCopy = running;
  otherCopy.parentMatches = false;
  Startup::JobReading exited78 = running;
  exited78.lastExit = "78: EX_CONFIG";
  Startup::JobReading spawnScheduled = running;
  spawnScheduled.state = "spawn scheduled";
  spawnScheduled.lastExit = "(never exited)";
  Startup::JobReading stateless = running;
  stateless.state = "exited";
  struct Case {
    std::string name;
    int status;
    Startup::JobReading job;
    // Empty when the process table could not be read, which must not be taken for 0.
    std::optional<int> processes;
    std::string reason;
    bool admission;
  };
  // Four of the fifteen rows admit: nothing registered with nothing running (status 0 or 3, both
  // reported as SERVICE_NOT_REGISTERED), a broker scheduled for its first start, and a running
  // one. Where two reasons could apply, the rows fix which wins: status 2 gives
  // SERVICE_REQUIRES_APPROVAL whether or not a broker runs, and a remaining product program is
  // reported although the broker itself is running.
  const std::vector<Case> cases = {
      {"not registered, nothing runs", 0, missing, 0, "SERVICE_NOT_REGISTERED", true},
      {"not found, nothing runs", 3, missing, 0, "SERVICE_NOT_REGISTERED", true},
      {"enabled but no broker", 1, missing, 0, "SERVICE_BROKER_UNAVAILABLE", false},
      {"masked", 2, missing, 0, "SERVICE_REQUIRES_APPROVAL", false},
      {"unreadable status", -1, missing, 0, "SERVICE_STATE_UNKNOWN", false},
      {"process table unreadable", 1, running, std::nullopt, "SERVICE_OBSERVATION_UNAVAILABLE", false},
      {"job unreadable", 1, unreadable, 0, "SERVICE_OBSERVATION_UNAVAILABLE", false},
      {"a product program still runs", 1, running, 1, "NATIVE_RESIDUAL_UNCONFIRMED", false},
      {"broker runs while unregistered", 0, running, 0, "SERVICE_REGISTRATION_INCONSISTENT", false},
      {"broker runs while masked", 2, running, 0, "SERVICE_REQUIRES_APPROVAL", false},
      {"broker of another copy", 1, otherCopy, 0, "SERVICE_PARENT_UNRESOLVED", false},
      {"broker exited 78", 1, exited78, 0, "SERVICE_BROKER_START_FAILED", false},
      {"broker in an unknown state", 1, stateless, 0, "SERVICE_BROKER_START_FAILED", false},
      {"spawn scheduled, never exited", 1, spawnScheduled, 0, "BROKER_RESPONSE_NOT_YET_VERIFIED", true},
      {"running broker", 1, running, 0, "BROKER_RESPONSE_NOT_YET_VERIFIED", true},
  };
  for (const Case& c : cases) {
    const nlohmann::json review = Startup::evaluate(c.status, c.job, c.processes);
    EXPECT_EQ(review["reason_code"], c.reason) << c.name;
    EXPECT_EQ(review["may_enter_existing_admission"], c.admission) << c.name;
    // Fifteen fields whatever the verdict, so a field added to the review has to be counted here.
    EXPECT_EQ(review.size(), 15u) << c.name;
    EXPECT_EQ(review["schema"], "morve_startup_service_observation_v1");
  }
  EXPECT_EQ(Startup::evaluate(1, exited78, 0)["last_exit_78"], true);
  EXPECT_EQ(Startup::evaluate(1, stateless, 0)["job_state"], "UNKNOWN");
  EXPECT_TRUE(Startup::canRegisterMissing(Startup::evaluate(0, missing, 0)));
  EXPECT_FALSE(Startup::canRegisterMissing(Startup::evaluate(1, running, 0)));
  // The reason code alone is not enough; a review without the other fields must not lead to a
  // registration.
  EXPECT_FALSE(Startup::canRegisterMissing({{"reason_code", "SERVICE_NOT_REGISTERED"}}));
}

// Two copies of the product, each with the runtime client and the broker as
// copies of a program that waits; processes are started from either.
class RunningProducts : public ::testing::Test {
 protected:
  // Puts a copy of sleep in place of a product program. It has to be a copy: /proc shows the
  // resolved executable, so a link would appear under sleep's own path.
  fs::path place(const fs::path& bundle, const std::string& relative) const {
    const fs::path program = bundle / relative;
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  ChildProcess run(const fs::path& program) {
    SpawnRequest request;
    request.arguments = {program.filename().string(), "600"};
    request.environment = minimalEnvironment();
    // Keeps the sleepers from outliving a test that crashes before end().
    request.killWhenParentDies = true;
    return ChildProcess::spawn(program.string(), request);
  }

  // The wait after the kill makes sure the process is gone and reaped before the next count.
  static void end(ChildProcess& child) {
    child.signal(SIGKILL);
    child.wait();
  }

  std::string bundle() const { return (folder_.path() / "Ambrel.app").string(); }
  // Same bundle name in another folder, so only the full path tells the copies apart.
  std::string otherBundle() const { return (folder_.path() / "Other/Ambrel.app").string(); }

  TemporaryFolder folder_{"morve-startup"};
};

// Each process added differs in one point: the right program in another copy, a foreign program in
// this copy, then the right program in this copy, which alone raises the count to 1.
TEST_F(RunningProducts, ProductProgramsCountOnlyWhenRunFromThisBundle) {
  const std::string client = "Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath";
  const fs::path stray = place(otherBundle(), client);
  const fs::path ours = place(bundle(), client);
  const fs::path unrelated = place(bundle(), "Contents/MacOS/NotAProductProgram");
  EXPECT_EQ(Startup::countProductProcesses(bundle()), 0);

  ChildProcess strayClient = run(stray);
  ChildProcess unrelatedProgram = run(unrelated);
  EXPECT_EQ(Startup::countProductProcesses(bundle()), 0);
  ChildProcess ourClient = run(ours);
  EXPECT_EQ(Startup::countProductProcesses(bundle()), 1);
  // No broker runs here, yet the remaining client decides the reason, ahead of the missing broker.
  EXPECT_EQ(Startup::evaluate(1, Startup::readJob(bundle()), Startup::countProductProcesses(bundle()))["reason_code"],
            "NATIVE_RESIDUAL_UNCONFIRMED");
  for (ChildProcess* child : {&strayClient, &unrelatedProgram, &ourClient}) end(*child);
  EXPECT_EQ(Startup::countProductProcesses(bundle()), 0);
  // A process table that cannot be read gives no number rather than 0, which would read as nothing
  // running.
  EXPECT_EQ(Startup::countProductProcesses(bundle(), (folder_.path() / "no-proc").string()), std::nullopt);
}

TEST_F(RunningProducts, AProductProgramWhoseFileWasReplacedStillRuns) {
  const fs::path client = place(bundle(), "Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath");
  ChildProcess running = run(client);
  // Linux keeps a running program's deleted file and marks its /proc link with "(deleted)"; the
  // count has to recognise the path all the same.
  fs::remove(client);
  EXPECT_EQ(Startup::countProductProcesses(bundle()), 1);
  end(running);
}

// Starts the other copy's broker first: for this bundle the job must still read as missing, and
// only the broker under its own path changes that.
TEST_F(RunningProducts, OnlyThisBundlesBrokerIsTheJob) {
  const std::string broker(DistributionService::kBrokerRelative);
  EXPECT_TRUE(Startup::readJob(bundle()).missing);
  ChildProcess otherBroker = run(place(otherBundle(), broker));
  EXPECT_TRUE(Startup::readJob(bundle()).missing);
  ChildProcess ourBroker = run(place(bundle(), broker));
  const Startup::JobReading ours = Startup::readJob(bundle());
  EXPECT_TRUE(ours.observed && ours.parentMatches && ours.programMatches);
  EXPECT_FALSE(ours.missing);
  // The count is taken while the broker runs, and the verdict is not NATIVE_RESIDUAL_UNCONFIRMED,
  // so the broker itself is not counted among the product's programs.
  EXPECT_EQ(Startup::evaluate(1, ours, Startup::countProductProcesses(bundle()))["reason_code"], "BROKER_RESPONSE_NOT_YET_VERIFIED");
  end(otherBroker);
  end(ourBroker);
  const Startup::JobReading unreadable = Startup::readJob(bundle(), (folder_.path() / "no-proc").string());
  EXPECT_FALSE(unreadable.observed || unreadable.missing);
}

// The epoch of the observations, which a cycle proof has to repeat as its previousEpoch.
constexpr const char* kEpoch = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A valid idle document of four ready slots. The change is applied last, so a case spoils one
// point and a refusal can be put down to it.
nlohmann::json observation(const std::function<void(nlohmann::json&)>& change = {}) {
  nlohmann::json document = {{"schema", "morve_service_observation_v1"}, {"signedTransport", true}, {"slots", 4},
                             {"serviceIdentity", "Quenlow"}, {"clientIdentity", "com.brindlemoss.qel-dcp-morve.roro.Runtime"},
                             {"physicalEffects", false}, {"epoch", kEpoch}, {"slotStates", nlohmann::json::array()}};
  for (int slot = 0; slot < 4; ++slot) {
    document["slotStates"].push_back({{"slot", slot}, {"ready", true}, {"cycleResetNeeded", false}, {"active", false},
                                      {"orphaned", false}, {"lifetime", false}, {"coordinator", false}});
  }
  if (change) change(document);
  return document;
}

TEST(SlotDocuments, ObservationChecks) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string valid;  // "idle", "busy" or a failure
    bool needsReset;
  };
  // Idle or busy and the need for a reset are separate answers: a set reset flag leaves the
  // document idle but asks for a reset, an active slot means busy with a reset, and a slot not
  // ready means busy without one. The duplicated row still has four entries, numbered 0, 1, 2, 0.
  // The 8,193 byte row is padded with spaces, which JSON allows, so it is refused for its length
  // alone.
  const std::vector<Case> cases = {
      {"idle", observation().dump(), "idle", false},
      {"reset flag only", observation([](auto& d) { d["slotStates"][2]["cycleResetNeeded"] = true; }).dump(), "idle", true},
      {"active slot", observation([](auto& d) { d["slotStates"][1]["active"] = true; }).dump(), "busy", true},
      {"slot not ready", observation([](auto& d) { d["slotStates"][0]["ready"] = false; }).dump(), "busy", false},
      {"duplicated slot", observation([](auto& d) { d["slotStates"][3]["slot"] = 0; }).dump(), "SERVICE_CLOSURE_QUERY_FAILED", false},
      {"reset flag absent", observation([](auto& d) { d["slotStates"][3].erase("cycleResetNeeded"); }).dump(),
       "SERVICE_CLOSURE_QUERY_FAILED", false},
      {"three slots", observation([](auto& d) { d["slotStates"].erase(3); }).dump(), "SERVICE_CLOSURE_QUERY_FAILED", false},
      {"unsigned", observation([](auto& d) { d["signedTransport"] = false; }).dump(), "SERVICE_CLOSURE_QUERY_FAILED", false},
      {"bad epoch", observation([](auto& d) { d["epoch"] = "epoch"; }).dump(), "SERVICE_CLOSURE_QUERY_FAILED", false},
      {"8,193 bytes", observation().dump() + std::string(8193 - observation().dump().size(), ' '), "SERVICE_CLOSURE_QUERY_FAILED",
       false},
      {"not JSON", "{", "json", false},
  };
  for (const Case& c : cases) {
    std::string valid;
    const std::string failure = reasonOf([&] { valid = Startup::validateObservation(c.bytes) ? "idle" : "busy"; });
    EXPECT_EQ(failure == "accepted" ? valid : failure, c.valid) << c.name;
    if (failure == "accepted") EXPECT_EQ(Startup::observationNeedsReset(c.bytes), c.needsReset) << c.name;
  }
}

// What the abandon step returns: a statement that the cycle of epoch `previous` stopped and a new
// epoch began.
nlohmann::json cycleProof(const std::string& previous) {
  return {{"schema", "morve_execution_cycle_v1"}, {"slots", 4}, {"cycleInitialized", true}, {"stopped", true},
          {"previousEpoch", previous}, {"epoch", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}, {"mediaWriteAuthorized", false}};
}

// The two counters show which step ran. A set reset flag without activity closes the idle cycle,
// an active slot abandons it, and a clean observation does neither; after a step, a new
// observation has to be clean.
TEST(SlotDocuments, CycleResetRunsTheRightStepAndNeedsACleanFollowUp) {
  int closed = 0;
  int abandoned = 0;
  const auto closeIdle = [&] { ++closed; };
  const auto abandonWith = [&](nlohmann::json proof) {
    return [&abandoned, proof] {
      ++abandoned;
      return proof.dump();
    };
  };
  const auto observeAs = [](nlohmann::json document) { return [document] { return document.dump(); }; };
  const std::string clean = observation().dump();
  const std::string resetOnly = observation([](auto& d) { d["slotStates"][0]["cycleResetNeeded"] = true; }).dump();
  const std::string active = observation([](auto& d) { d["slotStates"][1]["active"] = true; }).dump();

  // The pair holds the observation's bytes and whether a reset was done; a clean one comes back
  // unchanged.
  EXPECT_EQ(Startup::initializeObservedCycle(clean, closeIdle, abandonWith(cycleProof(kEpoch)), observeAs(observation())),
            std::make_pair(clean, false));
  EXPECT_EQ(closed + abandoned, 0);

  EXPECT_TRUE(Startup::initializeObservedCycle(resetOnly, closeIdle, abandonWith(cycleProof(kEpoch)), observeAs(observation())).second);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(abandoned, 0);

  EXPECT_TRUE(Startup::initializeObservedCycle(active, closeIdle, abandonWith(cycleProof(kEpoch)), observeAs(observation())).second);
  EXPECT_EQ(abandoned, 1);

  // The abandon step succeeds here, but the follow-up still shows the active slot.
  EXPECT_EQ(reasonOf([&] {
              Startup::initializeObservedCycle(active, closeIdle, abandonWith(cycleProof(kEpoch)), observeAs(nlohmann::json::parse(active)));
            }),
            "NATIVE_STOP_UNCONFIRMED");
  // The follow-up is clean, but the proof names another previous epoch than the observed kEpoch.
  EXPECT_EQ(reasonOf([&] {
              Startup::initializeObservedCycle(active, closeIdle, abandonWith(cycleProof("1a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d")),
                                               observeAs(observation()));
            }),
            "NATIVE_STOP_UNCONFIRMED");
}

TEST(StartupObservation, FailureIsMergedIntoWhatTheReviewFound) {
  // This review on its own would admit, so the false below shows that the failure overrides it
  // while job_observed is kept.
  const nlohmann::json review = Startup::evaluate(1, {true, false, true, true, "running", std::nullopt}, 0);
  const nlohmann::json failed = Startup::failureObservation(review, std::make_exception_ptr(DistributionServiceFailure::queryExit(3)));
  EXPECT_EQ(failed["reason_code"], "SERVICE_CLOSURE_QUERY_NONZERO");
  EXPECT_EQ(failed["query_reason"], "SERVICE_CLOSURE_QUERY_NONZERO");
  EXPECT_EQ(failed["runtime_query_exit"], 3);
  EXPECT_EQ(failed["may_enter_existing_admission"], false);
  EXPECT_EQ(failed["job_observed"], true);
  // With nothing to merge into, service_status falls back to -1, and an exception of another type
  // gives the general reason and no exit status.
  const nlohmann::json bare = Startup::failureObservation(nlohmann::json::object(), std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(bare["reason_code"], "SERVICE_OBSERVATION_UNAVAILABLE");
  EXPECT_EQ(bare["service_status"], -1);
  EXPECT_FALSE(bare.contains("runtime_query_exit"));
}

TEST(StartupObservation, AdmissionFollowsTheCommittedVerdictAndRefusesBeforeAny) {
  // The committed verdict outlives a single call, so the test clears it first and again at its
  // end.
  Startup::resetForTesting();
  EXPECT_EQ(reasonOf([] { Startup::requireStartupAdmission(); }), "SERVICE_OBSERVATION_UNAVAILABLE");
  EXPECT_EQ(Startup::startupSnapshot(), std::nullopt);

  const nlohmann::json admitted = {{"schema", "morve_startup_service_observation_v1"},
                                   {"reason_code", "BROKER_SIGNED_IDLE_OBSERVED"},
                                   {"may_enter_existing_admission", true}};
  // Five minutes is far beyond what a slow machine needs; the returned document is also the one
  // committed, as the next line shows.
  EXPECT_EQ(Startup::inspectStartupBounded(std::chrono::minutes(5), [&] { return admitted; }), admitted);
  EXPECT_EQ(reasonOf([] { Startup::requireStartupAdmission(); }), "accepted");

  nlohmann::json approval = admitted;
  approval["reason_code"] = "SERVICE_REQUIRES_APPROVAL";
  approval["may_enter_existing_admission"] = false;
  Startup::inspectStartupBounded(std::chrono::minutes(5), [&] { return approval; });
  EXPECT_EQ(reasonOf([] { Startup::requireStartupAdmission(); }), "SERVICE_REQUIRES_APPROVAL");

  // The inspection is held until its deadline has passed, whatever the machine's speed.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Both are captured by value, since the inspection goes on after the call with its 50 ms limit
  // has returned.
  const nlohmann::json late = Startup::inspectStartupBounded(std::chrono::milliseconds(50), [released, admitted] {
    released.wait();
    return admitted;
  });
  release->set_value();
  EXPECT_EQ(late["reason_code"], "SERVICE_STARTUP_QUERY_TIMEOUT");
  EXPECT_EQ(Startup::startupSnapshot(), late);
  EXPECT_EQ(reasonOf([] { Startup::requireStartupAdmission(); }), "SERVICE_STARTUP_QUERY_TIMEOUT");
  Startup::resetForTesting();
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

TEST(StartupObservation, StatusDocumentCarriesTheCommittedObservation) {
  Startup::resetForTesting();
  // The key is absent, not null, until an observation is committed; a bundle that does not exist
  // still gets a status document.
  EXPECT_FALSE(DistributionService::statusObject("/nonexistent/Ambrel.app").contains("startup_observation"));
  const nlohmann::json committed = Startup::inspectStartupBounded(std::chrono::minutes(5), [] {
    return nlohmann::json{{"schema", "morve_startup_service_observation_v1"}, {"reason_code", "SERVICE_NOT_REGISTERED"},
                          {"may_enter_existing_admission", false}};
  });
  EXPECT_EQ(DistributionService::statusObject("/nonexistent/Ambrel.app")["startup_observation"], committed);
  Startup::resetForTesting();
}

}  // namespace
}  // namespace morve::app
