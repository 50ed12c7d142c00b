// The append run's sequencing against a broker that answers from recorded
// documents: the phases in order, each started, its carrier run and its
// retirement awaited; the host return, the receipt and the one terminal
// line. A run succeeds only for a completed append: a phase the broker did
// not accept, a carrier that failed, a phase never retired or a receipt
// that is not complete each end it with an error, after the deferred
// terminal has cancelled, cleaned up before the commit where a writer
// worked, closed and collected the receipt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "core/model/broker_error.h"
#include "core/protocol/append_client_end.h"
#include "core/protocol/append_status_wait.h"
#include "platform/unique_fd.h"
#include "runtime-client/append_physical_client.h"
#include "runtime-client/tests/append_fixture.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using namespace testing;
namespace documents = AppendDocuments;
using std::chrono::milliseconds;

class AppendRunTest : public AppendFixture {
 protected:
  void SetUp() override {
    AppendFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    script_->answer = [this](const Json& request) { return replyWith(answer(request)); };
    environment_.startCarrier = [this](std::string_view mode, const std::vector<std::string>& arguments) {
      carriers_.push_back({std::string(mode), arguments});
      launchedAt_[current_] = std::chrono::steady_clock::now();
      carrierRunning_ = true;
      const int status = carrierStatus.contains(current_) ? carrierStatus.at(current_) : 0;
      const std::string script =
          carrierScript.contains(current_) ? carrierScript.at(current_) : "exit " + std::to_string(status);
      ChildProcess carrier = ChildProcess::spawn("/bin/sh", {.arguments = {"sh", "-c", script}});
      carrierPids_.push_back(carrier.pid());
      return carrier;
    };
    environment_.reobserveAfterVerifier = [this](auto) { ++sourceChecks_; };
    environment_.reobserveAfterHostReturn = [this](auto) { ++sourceChecks_; };
  }

  // ---- the recorded broker: what it says after each phase's carrier

  // The phase's state after its carrier exits (retired unless set).
  std::map<int, Json> transportAfter;
  // Whether the broker accepts the phase's consumer (yes unless set).
  std::map<int, bool> accepts;
  std::map<int, int> carrierStatus;
  // The shell script a phase's carrier runs instead of exiting at once.
  std::map<int, std::string> carrierScript;
  // Called with each "progress" request that arrives while a carrier runs.
  std::function<void(int phase)> onProgressWhileRunning;
  // Called with each "cancel" request.
  std::function<void()> onCancel;
  std::string finalResult = "COMPLETE";
  bool cancelConfirmedBeforeVerifier = false;
  // The cancelled writer removed its own staging, as its transcript proves.
  bool writerCleanedUp = false;

  Json answer(const Json& request) {
    const std::string action = request.at("action").get<std::string>();
    actions_.push_back(action == "start" ? "start " + std::to_string(request.at("phase").get<int>()) : action);
    if (request.at("session") != kSession || request.at("context") != configuration_["s4_job_context"]) {
      return Json{{"accepted", false}, {"reason", "untrustedPeer"}};
    }
    if (action == "start") {
      current_ = request.at("phase").get<int>();
      preparations_.push_back(request.at("preparation"));
      live_.consumers.push_back(consumer(documents::phase(current_).id, false));
      return stateReply(live_, awaiting(current_));
    }
    if (action == "status") {
      carrierRunning_ = false;
      if (current_ < 0) return stateReply(live_, Json::object());
      if (current_ == 1 && (cancelConfirmedBeforeVerifier || writerCleanedUp)) live_.cancelRequested = true;
      if (current_ == 1 && writerCleanedUp) {
        live_.staging = {{"path", ".morve-append-" + kOperation},
                         {"cleanup", "PASS_OPERATION_STAGE_REMOVED"},
                         {"cleanupMethod", "SAME_WRITER_MOUNT"},
                         {"cleanupTranscriptSHA256", live_.consumers.back().transcriptSHA256.value()}};
      }
      live_.consumers.back().accepted = !accepts.contains(current_) || accepts.at(current_);
      if (!live_.consumers.back().accepted) {
        live_.finalResult = "FAILED_PRE_COMMIT";
        if (current_ == 1) live_.writerResult = "FAILED";
      }
      if (current_ == 3 && live_.consumers.back().accepted) {
        live_.commitState = AppendCommitState::commitDurable;
        live_.durability = true;
      }
      return stateReply(live_, transportAfter.contains(current_) ? transportAfter.at(current_) : retired(current_));
    }
    if (action == "progress") {
      progressCalls_.push_back({current_, carrierRunning_, std::chrono::steady_clock::now()});
      if (carrierRunning_ && onProgressWhileRunning) onProgressWhileRunning(current_);
      return Json{{"accepted", true}, {"epoch", "APPEND_SINGLE_NATIVE"}};
    }
    if (action == "timing") return Json{{"accepted", true}, {"timing", {{"schema", "append_recovery_timing_v1"}}}};
    if (action == "cancel" && onCancel) onCancel();
    if (action == "close") live_.cleanup = "NATIVE_OWNERS_CLOSED";
    if (action == "return") live_.hostReturn = "PASS_CANONICAL_60S";
    if (action == "receipt" && live_.finalResult == "RUNNING") live_.finalResult = finalResult;
    return stateReply(live_, Json::object());
  }

  // The broker refuses every close as unproven; everything else as ever.
  void refuseEveryClose() {
    script_->answer = [this](const Json& request) {
      if (request.at("action") == "close") {
        actions_.push_back("close");
        return replyWith(Json{{"accepted", false}, {"reason", "proof"}});
      }
      return replyWith(answer(request));
    };
  }

  // ---- the run

  // Runs the append with short limits, changed by `adjust`; its error, if
  // any, and its output.
  std::exception_ptr runAppend(const std::function<void(AppendPhysicalClient::Limits&)>& adjust = {}) {
    AppendPhysicalClient::Limits limits;
    limits.carrierPoll = milliseconds(5);
    // No relay while a carrier runs, however slowly the machine starts it:
    // the relays after the start and after the retirement are the ones
    // counted.
    limits.progressEvery = std::chrono::hours(1);
    limits.retirement = milliseconds(300);
    limits.retirementPoll = milliseconds(5);
    limits.hostReturn = milliseconds(300);
    limits.hostReturnPoll = milliseconds(5);
    limits.close = milliseconds(300);
    limits.closePoll = milliseconds(5);
    if (adjust) adjust(limits);
    ScriptedBroker broker(script_);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::exception_ptr failure;
    try {
      AppendPhysicalClient::run(configuration_, kOperation, kSession, broker, environment_, limits);
    } catch (...) {
      failure = std::current_exception();
    }
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return failure;
  }

  static void expectUnavailable(std::exception_ptr failure) {
    ASSERT_NE(failure, nullptr) << "the run succeeded";
    expectBrokerError([&] { std::rethrow_exception(failure); }, V2BrokerErrorCode::productionUnavailable);
  }

  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < out_.size()) {
      const std::size_t end = out_.find('\n', start);
      const std::string line = out_.substr(start, end - start);
      if (line.starts_with(prefix)) found.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return found;
  }

  std::string lastLine() const {
    const std::size_t end = out_.rfind('\n', out_.size() - 2);
    return out_.substr(end == std::string::npos ? 0 : end + 1, out_.size() - (end == std::string::npos ? 0 : end + 1) - 1);
  }

  bool sent(std::string_view action) const {
    return std::find(actions_.begin(), actions_.end(), action) != actions_.end();
  }

  struct Carrier {
    std::string mode;
    std::vector<std::string> arguments;
  };

  struct ProgressCall {
    int phase;
    bool carrierRunning;
    std::chrono::steady_clock::time_point at;
  };

  std::vector<ProgressCall> progressWhileRunning(int phase) const {
    std::vector<ProgressCall> found;
    for (const ProgressCall& call : progressCalls_) {
      if (call.phase == phase && call.carrierRunning) found.push_back(call);
    }
    return found;
  }

  AppendPhysicalClient::Environment environment_;
  AppendDispatchReport live_ = report();
  int current_ = -1;
  std::vector<std::string> actions_;
  std::vector<Json> preparations_;
  std::vector<Carrier> carriers_;
  int sourceChecks_ = 0;
  bool carrierRunning_ = false;
  std::map<int, std::chrono::steady_clock::time_point> launchedAt_;
  std::vector<ProgressCall> progressCalls_;
  std::vector<pid_t> carrierPids_;
  std::string out_;
  std::string err_;
};

TEST_F(AppendRunTest, ACompletedAppendRunsTheFivePhasesInOrderAndEndsWithItsTerminalLine) {
  ASSERT_EQ(runAppend(), nullptr) << err_;
  EXPECT_EQ(actions_, (std::vector<std::string>{
                          "status", "start 0", "status",                                 //
                          "start 1", "progress", "status", "progress",                   //
                          "status", "start 2", "progress", "status", "progress",         //
                          "start 3", "progress", "status", "progress",                   //
                          "start 4", "progress", "status", "progress",                   //
                          "close", "return", "receipt", "timing"}))
      << "phase 0 has no progress; every phase waits for its retirement";
  for (int index = 0; index < append_phase::kRunCount; ++index) {
    EXPECT_EQ(preparations_.at(static_cast<std::size_t>(index)), manifest_["phases"][index]);
    EXPECT_EQ(carriers_.at(static_cast<std::size_t>(index)).mode, append_phase::carrierMode(documents::phase(index)));
  }
  EXPECT_EQ(carriers_[1].arguments.front(), "--append-captured-vz");
  EXPECT_EQ(sourceChecks_, 2);
  const std::vector<std::string> stages = lines("RORO_MORV_STAGE=");
  ASSERT_EQ(stages.size(), 6u);
  EXPECT_EQ(stages[0], "RORO_MORV_STAGE=PREPARING operation=" + kOperation + " attempt=" + kAttempt +
                           " target_digest=" + digestOf('f', 64) + " generation=" + digestOf('9', 64) +
                           " phase=0 phase_id=INSPECTOR");
  EXPECT_TRUE(stages[4].starts_with("RORO_MORV_STAGE=FINAL_VERIFYING ")) << stages[4];
  EXPECT_TRUE(stages[4].ends_with(" phase=4 phase_id=FINAL_READ")) << stages[4];
  EXPECT_EQ(stages[5], "RORO_MORV_STAGE=HOST_RETURNING operation=" + kOperation);
  EXPECT_EQ(lines("APPEND_CLIENT_TIMING event=consumer_launch_phase_").size(), 5u);
  EXPECT_EQ(lines("APPEND_RECOVERY_TIMING ").size(), 1u);
  ASSERT_TRUE(lastLine().starts_with("APPEND_NATIVE_TERMINAL ")) << out_;
  EXPECT_EQ(Json::parse(lastLine().substr(23))["finalResult"], "COMPLETE");
  EXPECT_FALSE(sent("cancel"));
}

// The daemon found stages that earlier appends left on the drive: the
// cleanup phase runs first and the run says what it did, then the five run
// as ever. Without such stages no cleanup runs first.
TEST_F(AppendRunTest, EarlierAppendsTheDaemonNamesAreBroughtBackBeforeTheInspector) {
  const std::string earlier = "11111111-2222-4333-8444-555555555555";
  const std::string gone = "22222222-2222-4333-8444-555555555555";
  live_.staging["recoveryOf"] = earlier + " " + gone;
  script_->answer = [&](const Json& request) {
    const Json reply = answer(request);
    if (request.at("action") == "status" && current_ == 5 && !live_.staging.contains("recovery")) {
      live_.staging["recovery"] = "PASS_EARLIER_STAGES_REMOVED";
      live_.staging["recoveryJournal"] = "REPLAYED_BY_CLEANUP";
      live_.staging["recoveryKeptCommits"] = earlier;
      live_.staging["recoveryStagesNotFound"] = gone;
    }
    return replyWith(reply);
  };
  ASSERT_EQ(runAppend(), nullptr) << err_;
  ASSERT_GE(actions_.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(actions_.begin(), actions_.begin() + 4),
            (std::vector<std::string>{"status", "start 5", "status", "status"}));
  EXPECT_EQ(carriers_.front().mode, "write");
  const std::vector<std::string> recovered = {AppendClientRecovered{kOperation, {earlier, gone}, true, {earlier}, {gone}}.line()};
  EXPECT_EQ(lines("APPEND_CLIENT_RECOVERED "), recovered) << out_;
  EXPECT_LT(out_.find("APPEND_CLIENT_RECOVERED "), out_.find("APPEND_NATIVE_PHASE_START operation=" + kOperation +
                                                             " phase=0"));
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "start 5"), 1);
  EXPECT_TRUE(sent("start 4"));
}

TEST_F(AppendRunTest, APhaseRetiredWithoutBeingAcceptedStopsTheRunAndIsNeverSuccess) {
  accepts[1] = false;
  transportAfter[1] = retired(1);
  expectUnavailable(runAppend());
  EXPECT_FALSE(sent("start 2")) << "no phase after a refused one";
  EXPECT_TRUE(sent("cancel"));
  // The writer worked and the broker stopped before the commit: the
  // cleanup phase runs before the target is closed and returned.
  EXPECT_TRUE(sent("start 5"));
  EXPECT_EQ(carriers_.back().mode, "write");
  EXPECT_TRUE(sent("close"));
  EXPECT_TRUE(sent("receipt"));
  ASSERT_TRUE(lastLine().starts_with("APPEND_NATIVE_TERMINAL ")) << out_;
  EXPECT_EQ(Json::parse(lastLine().substr(23))["finalResult"], "FAILED_PRE_COMMIT");
}

TEST_F(AppendRunTest, AReceiptThatIsNotCompleteEndsTheRunWithAnErrorAfterItsTerminalLine) {
  finalResult = "COMMITTED_RETURN_FAILED";
  expectUnavailable(runAppend());
  ASSERT_TRUE(lastLine().starts_with("APPEND_NATIVE_TERMINAL ")) << out_;
  EXPECT_EQ(lines("APPEND_NATIVE_TERMINAL ").size(), 1u) << "the deferred terminal stays disarmed";
  EXPECT_FALSE(sent("cancel"));
}

TEST_F(AppendRunTest, ACarrierThatFailsIsCancelledAndEndsTheRun) {
  carrierStatus[0] = 75;
  expectUnavailable(runAppend());
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "cancel"), 2) << "the phase's, then the terminal's";
  EXPECT_FALSE(sent("start 1"));
  EXPECT_FALSE(sent("start 5")) << "no writer worked on the target";
  EXPECT_TRUE(sent("receipt"));
}

TEST_F(AppendRunTest, TheRunsOwnLimitsAreThoseOfAnAppendPhase) {
  const AppendPhysicalClient::Limits limits;
  EXPECT_EQ(limits.carrierRun, std::chrono::hours(8)) << "28,800 s";
  EXPECT_EQ(limits.carrierPoll, milliseconds(250));
  EXPECT_EQ(limits.progressEvery, std::chrono::seconds(1));
  EXPECT_EQ(limits.progressWait, std::chrono::seconds(1));
  EXPECT_EQ(limits.retirement, std::chrono::seconds(30));
  EXPECT_EQ(limits.retirementPoll, milliseconds(50));
  EXPECT_EQ(limits.statusWait, AppendStatusWait::kLongestWait) << "each wait inside the call's own limit";
  EXPECT_LT(limits.statusWait, limits.callWait);
}

// While a carrier runs its phase's progress is fetched once per interval,
// the first one interval after the launch; a phase without a progress
// identity makes no call however long its carrier runs. The writer's
// carrier ends only once the third relay has reached the broker, so the
// test needs no time window.
TEST_F(AppendRunTest, ProgressIsRelayedOncePerIntervalWhileACarrierRuns) {
  const milliseconds every(40);
  const std::string release = configFolder_ + "/release-writer";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Held open for both ends, so that neither the carrier's open nor ours waits.
  const UniqueFd fifo(::open(release.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid());
  carrierScript[0] = "sleep 0.3";
  carrierScript[1] = "read line < '" + release + "'";
  onProgressWhileRunning = [&](int phase) {
    if (phase == 1 && progressWhileRunning(1).size() == 3) ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
  };
  ASSERT_EQ(runAppend([&](AppendPhysicalClient::Limits& limits) { limits.progressEvery = every; }), nullptr) << err_;

  EXPECT_TRUE(progressWhileRunning(0).empty()) << "the inspector has no progress to relay";
  for (const ProgressCall& call : progressCalls_) EXPECT_NE(call.phase, 0);
  const std::vector<ProgressCall> relayed = progressWhileRunning(1);
  ASSERT_GE(relayed.size(), 3u);
  EXPECT_GE(relayed.front().at - launchedAt_.at(1), every) << "the first relay waits one interval after the launch";
  for (std::size_t index = 1; index < relayed.size(); ++index) {
    EXPECT_GE(relayed[index].at - relayed[index - 1].at, every) << "relay " << index << " came early";
  }
  // Around the carrier's run: one relay after the start, one after the retirement.
  const auto ofPhase = [&](int phase, bool running) {
    return std::count_if(progressCalls_.begin(), progressCalls_.end(),
                         [&](const ProgressCall& call) { return call.phase == phase && call.carrierRunning == running; });
  };
  EXPECT_EQ(ofPhase(1, false), 2);
}

// A carrier still running at its (here lowered) run limit: the phase asks
// the broker to cancel without waiting for any "status", never records the
// carrier's exit, and ends the run unavailable before any later phase.
TEST_F(AppendRunTest, ACarrierPastItsRunLimitIsCancelledThroughTheBrokerAndEndsThePhase) {
  carrierScript[0] = "exec sleep 600";
  expectUnavailable(runAppend([](AppendPhysicalClient::Limits& limits) {
    limits.carrierRun = milliseconds(50);
    limits.carrierCancel = milliseconds(50);
  }));
  ASSERT_GE(actions_.size(), 3u);
  EXPECT_EQ(actions_[0], "status") << "whether earlier appends are to be brought back";
  EXPECT_EQ(actions_[1], "start 0");
  EXPECT_EQ(actions_[2], "cancel") << "the phase's own cancel comes first, before any status";
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "cancel"), 2) << "the phase's, then the terminal's";
  EXPECT_FALSE(sent("start 1"));
  EXPECT_EQ(lines("APPEND_CLIENT_TIMING event=consumer_launch_phase_0 ").size(), 1u);
  EXPECT_TRUE(lines("APPEND_CLIENT_TIMING event=consumer_exit_phase_0").empty()) << "the carrier never exited";
  EXPECT_TRUE(sent("close"));
  EXPECT_TRUE(sent("receipt"));
}

// At its run limit (lowered to a second) the carrier is asked through the
// broker to cancel and given its cancel wait, saying so; one that heeds the
// cancel ends by itself and is never killed, one that does not is killed
// only once that wait is over, and reaped. Neither case depends on how fast
// the machine is: the heeding carrier ends when the cancel reaches it, long
// before its wait would be over, and the other's wait is meant to run out.
TEST_F(AppendRunTest, ACarrierAtItsRunLimitIsKilledOnlyWhenItDoesNotEndAfterItsCancel) {
  const std::string release = configFolder_ + "/release-inspector";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const UniqueFd fifo(::open(release.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid());
  struct Case {
    const char* name;
    std::string script;
    milliseconds cancelWait;
    bool killed;
  };
  const Case cases[] = {
      {"heeds the cancel", "read line < '" + release + "'", std::chrono::minutes(10), false},
      {"ignores the cancel", "exec sleep 600", std::chrono::seconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.clear();
    live_ = report();
    current_ = -1;
    carrierPids_.clear();
    carrierScript[0] = c.script;
    onCancel = [&] {
      if (!c.killed) ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
    };
    expectUnavailable(runAppend([&](AppendPhysicalClient::Limits& limits) {
      limits.carrierRun = std::chrono::seconds(1);
      limits.carrierCancel = c.cancelWait;
      limits.carrierKill = std::chrono::minutes(1);
    }));
    ASSERT_GE(actions_.size(), 3u);
    EXPECT_EQ(actions_[2], "cancel") << "the carrier's cancel goes through the broker first";
    EXPECT_FALSE(sent("start 1"));
    const std::size_t waiting = err_.find("APPEND_CLIENT_WAITING for the carrier of phase INSPECTOR to end after its cancel");
    EXPECT_NE(waiting, std::string::npos) << err_;
    const std::size_t killed = err_.find("APPEND_CLIENT_CARRIER_KILLED phase=INSPECTOR");
    EXPECT_EQ(killed != std::string::npos, c.killed) << err_;
    if (c.killed) EXPECT_LT(waiting, killed) << "killed only after the cancel's wait";
    EXPECT_EQ(err_.find("APPEND_CLIENT_CARRIER_UNREAPED"), std::string::npos) << err_;
    ASSERT_EQ(carrierPids_.size(), 1u);
    EXPECT_TRUE(::waitpid(carrierPids_.front(), nullptr, WNOHANG) < 0 && errno == ECHILD) << "the carrier is reaped";
  }
}

TEST_F(AppendRunTest, APhaseTheBrokerFailsOrNeverRetiresEndsTheRunAtItsLimit) {
  for (const Json& after : {failedPhase("PHASE_FAILED"), awaiting(0)}) {
    SCOPED_TRACE(after.dump());
    actions_.clear();
    live_ = report();
    current_ = -1;
    transportAfter[0] = after;
    expectUnavailable(runAppend());
    EXPECT_FALSE(sent("start 1"));
    EXPECT_TRUE(sent("close"));
  }
}

TEST_F(AppendRunTest, ACancelConfirmedBeforeTheCommitSkipsTheVerifier) {
  cancelConfirmedBeforeVerifier = true;
  const std::exception_ptr failure = runAppend();
  expectBrokerError([&] { std::rethrow_exception(failure); }, V2BrokerErrorCode::outOfOrder);
  EXPECT_FALSE(sent("start 2"));
  EXPECT_TRUE(lines("RORO_MORV_STAGE=VERIFYING").empty());
  EXPECT_EQ(lines("APPEND_CLIENT_TIMING event=staged_verifier_skipped_confirmed_precommit_cancel").size(), 1u);
  EXPECT_TRUE(sent("cancel"));
}

TEST_F(AppendRunTest, AWriterThatProvedItsOwnCleanupIsNotFollowedByTheCleanupPhase) {
  writerCleanedUp = true;
  accepts[1] = false;
  expectUnavailable(runAppend());
  EXPECT_FALSE(sent("start 5"));
  EXPECT_EQ(lines("APPEND_CLIENT_TIMING event=separate_cleanup_skipped_bound_same_writer_proof").size(), 1u);
  EXPECT_TRUE(sent("receipt"));
}

TEST_F(AppendRunTest, ACleanupThatCannotBeDecidedIsReportedAndTheTargetStillReturned) {
  accepts[1] = false;
  configuration_["profile_id"] = "PROFILE_UNKNOWN";
  expectUnavailable(runAppend());
  EXPECT_NE(err_.find("APPEND_CLEANUP_DEFERRED exact native proof unavailable\n"), std::string::npos) << err_;
  EXPECT_FALSE(sent("start 5"));
  EXPECT_TRUE(sent("close"));
  EXPECT_TRUE(sent("receipt"));
}

TEST_F(AppendRunTest, ATargetThatCannotBeClosedGetsNoReturnAndNoReceipt) {
  carrierStatus[0] = 1;
  refuseEveryClose();
  expectUnavailable(runAppend());
  EXPECT_GE(std::count(actions_.begin(), actions_.end(), "close"), 2) << "the close is asked again";
  EXPECT_FALSE(sent("return"));
  EXPECT_FALSE(sent("receipt"));
  EXPECT_TRUE(lines("APPEND_NATIVE_TERMINAL ").empty());
}

// The daemon goes away while the writer runs: every later call meets a
// dead socket, so the run ends at once, asking for no close again, and says
// so; a close the broker only refuses is asked again, saying what it waits
// for.
TEST_F(AppendRunTest, ADaemonGoneEndsTheRunAtOnceAndAWaitSaysWhatItWaitsFor) {
  bool gone = false;
  script_->answer = [&](const Json& request) {
    if (gone) {
      actions_.push_back(request.at("action").get<std::string>());
      return BrokerControlOutcome{BrokerCallEnd::transportFailure, {}, "connection reset by peer"};
    }
    if (request.at("action") == "start" && request.at("phase") == 1) gone = true;
    return replyWith(answer(request));
  };
  carrierStatus[1] = 1;
  expectUnavailable(runAppend());
  EXPECT_LE(std::count(actions_.begin(), actions_.end(), "close"), 0) << "no close asked of a daemon that is gone";
  EXPECT_FALSE(sent("return"));
  EXPECT_NE(err_.find("APPEND_CLIENT_DAEMON_LOST the daemon's socket is gone"), std::string::npos) << err_;

  // A broker that only refuses the close: asked again, and the wait is said.
  actions_.clear();
  live_ = report();
  current_ = -1;
  carrierStatus.clear();
  carrierStatus[0] = 1;
  refuseEveryClose();
  expectUnavailable(runAppend());
  EXPECT_GE(std::count(actions_.begin(), actions_.end(), "close"), 2);
  EXPECT_NE(err_.find("APPEND_CLIENT_WAITING for the daemon to close the drive: 0 s of at most 0 s"),
            std::string::npos)
      << err_;
}

// The daemon said the operation goes no further: the client ends at once
// instead of asking for a close and a return nobody can give.
TEST_F(AppendRunTest, ADaemonThatSaidTheOperationEndedEndsTheRunAtOnce) {
  // The state disk refuses the append's files from the writer on.
  bool full = false;
  script_->answer = [&](const Json& request) {
    if (request.at("action") == "start" && request.at("phase") == 1) full = true;
    if (full && request.at("action") != "start") {
      actions_.push_back(request.at("action").get<std::string>());
      return replyWith(Json{{"accepted", false}, {"reason", "journalIO"}});
    }
    return replyWith(answer(request));
  };
  carrierStatus[1] = 1;
  expectUnavailable(runAppend([](AppendPhysicalClient::Limits& limits) { limits.close = std::chrono::hours(1); }));
  EXPECT_FALSE(sent("close")) << "no close asked once the daemon said the operation ended";
  EXPECT_FALSE(sent("return"));
  EXPECT_NE(err_.find("APPEND_CLIENT_OPERATION_ENDED the daemon cannot write the append's state "
                      "(JOURNAL_IO_FAILURE): the client does not end the append"),
            std::string::npos)
      << err_;
  // Marnock reads the cause on standard output, once.
  EXPECT_EQ(lines("APPEND_CLIENT_ENDED "),
            std::vector<std::string>{"APPEND_CLIENT_ENDED operation=" + kOperation + " cause=JOURNAL_IO_FAILURE"})
      << out_;

  // Sealed already (its receipt in the report): that report is the
  // terminal, and nothing is closed or awaited.
  actions_.clear();
  live_ = report();
  current_ = -1;
  carrierStatus.clear();
  carrierStatus[1] = 1;
  script_->answer = [&](const Json& request) {
    if (request.at("action") == "status" && current_ == 1) {
      actions_.push_back("status");
      AppendDispatchReport sealed = live_;
      sealed.finalResult = "FAILED_PRE_COMMIT";
      AppendDispatchReceipt receipt;
      receipt.schema = AppendDispatchReceipt::kSchema;
      receipt.receiptId = Uuid::random().lowercase();
      receipt.binding = sealed.binding;
      receipt.terminalReason = "FAILED_PRE_COMMIT";
      sealed.receipt = receipt;
      return replyWith(stateReply(sealed, retired(1)));
    }
    return replyWith(answer(request));
  };
  expectUnavailable(runAppend());
  EXPECT_FALSE(sent("close"));
  EXPECT_FALSE(sent("return"));
  ASSERT_EQ(lines("APPEND_NATIVE_TERMINAL ").size(), 1u) << out_;
  EXPECT_NE(lines("APPEND_NATIVE_TERMINAL ").front().find("\"terminalReason\":\"FAILED_PRE_COMMIT\""),
            std::string::npos);
}

TEST_F(AppendRunTest, ARunOutOfFormCallsNoBroker) {
  manifest_["phases"].erase(5);
  writeManifest();
  expectBrokerError([&] { std::rethrow_exception(runAppend()); }, V2BrokerErrorCode::invalidRequest);
  EXPECT_TRUE(actions_.empty());
  EXPECT_EQ(out_, "");
}

TEST_F(AppendRunTest, ARefusedCallWritesItsRejectionLine) {
  script_->answer = [this](const Json& request) {
    if (request.at("action") == "start") return replyWith(Json{{"accepted", false}, {"reason", "outOfOrder"}});
    return replyWith(answer(request));
  };
  expectUnavailable(runAppend());
  EXPECT_NE(err_.find("APPEND_ROOT_REJECT action=start reason=outOfOrder\n"), std::string::npos) << err_;
}

// The retirement wait: each status names the revision the client last saw
// (first the start's) and a wait inside the retirement's limit, so that the
// broker answers it on the state's change; a reply with a revision it has
// not seen is followed at once by a status waiting on that one. A broker
// whose replies show no revision is asked as before, with plain statuses.
TEST_F(AppendRunTest, EachRetirementStatusWaitsOnTheRevisionLastSeen) {
  struct Reply {
    bool retired;
    std::optional<std::uint64_t> revision;
  };
  const struct {
    const char* label;
    std::optional<std::uint64_t> started;
    std::vector<Reply> replies;
    std::vector<std::optional<std::uint64_t>> seen;
  } cases[] = {
      {"answered by the retirement", 5, {{true, 6}}, {5}},
      {"the wait ran out first", 5, {{false, 5}, {true, 6}}, {5, 5}},
      {"another change before the retirement", 5, {{false, 6}, {true, 7}}, {5, 6}},
      {"a broker that shows no revision", std::nullopt, {{false, std::nullopt}, {true, std::nullopt}},
       {std::nullopt, std::nullopt}},
      {"a revision first shown by a status", std::nullopt, {{false, 8}, {true, 9}}, {std::nullopt, 8}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    actions_.clear();
    current_ = -1;
    live_ = report();
    // The statuses of each phase between its start and its retirement.
    std::map<int, std::vector<Json>> asked;
    bool retiring = false;
    script_->answer = [&](const Json& request) {
      Json reply = answer(request);
      const std::string action = request.at("action").get<std::string>();
      if (action == "start") {
        retiring = true;
        if (row.started) reply["revision"] = *row.started;
      }
      if (action != "status" || !retiring) return replyWith(reply);
      std::vector<Json>& statuses = asked[current_];
      statuses.push_back(request);
      const Reply& scripted = row.replies.at(std::min(statuses.size(), row.replies.size()) - 1);
      reply["transport"] = scripted.retired ? retired(current_) : awaiting(current_);
      if (scripted.revision) reply["revision"] = *scripted.revision;
      retiring = !scripted.retired;
      return replyWith(reply);
    };
    ASSERT_EQ(runAppend(), nullptr) << err_;
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(append_phase::kRunCount));
    for (const auto& [phase, statuses] : asked) {
      SCOPED_TRACE("phase " + std::to_string(phase));
      ASSERT_EQ(statuses.size(), row.seen.size());
      for (std::size_t index = 0; index < statuses.size(); ++index) {
        const std::optional<AppendStatusWait::Request> wait = AppendStatusWait::read(statuses[index]);
        ASSERT_EQ(wait.has_value(), row.seen[index].has_value()) << statuses[index].dump();
        if (!wait) continue;
        EXPECT_EQ(wait->after, *row.seen[index]);
        EXPECT_LE(wait->wait, milliseconds(300)) << "inside the retirement's limit";
      }
    }
  }
}

}  // namespace
}  // namespace morve
