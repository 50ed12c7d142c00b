#include "runtime-client/append_physical_client.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/append/append_cancel_gate.h"
#include "core/model/broker_error.h"
#include "core/protocol/append_client_end.h"
#include "core/protocol/append_status_wait.h"
#include "core/protocol/client_result_line.h"
#include "platform/clock.h"
#include "platform/uuid.h"
#include "runtime-client/append_documents.h"
#include "runtime-client/carrier_launcher.h"
#include "runtime-client/helper_runs.h"
#include "runtime-client/json_text.h"
#include "runtime-client/source_reobservation.h"
#include "runtime-client/unavailable.h"

namespace morve::AppendPhysicalClient {

namespace {

namespace documents = AppendDocuments;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using AppendProgressRecord::Wait;

void printLine(const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::cout << line << '\n' << std::flush;
}

void errorLine(const std::string& line) { std::cerr << line << '\n' << std::flush; }

std::string shortestDecimal(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

std::string nowUtcMilliseconds() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return iso8601UtcMilliseconds(now);
}

class AppendRun {
 public:
  AppendRun(documents::AppendRunPlan plan, std::string session, BrokerConnection& proxy,
            const Environment& environment, const Limits& limits)
      : plan_(std::move(plan)), session_(std::move(session)), proxy_(proxy), environment_(environment),
        limits_(limits) {}

  void run() {
    try {
      drive();
    } catch (...) {
      // The run's own error stands whatever the terminal meets.
      if (!terminalPrinted_) deferredTerminal();
      throw;
    }
  }

 private:
  // ---- broker calls

  // The accepted reply, or nothing after the rejection line of a refusal;
  // `cause` says why there is none.
  std::optional<Json> attempt(std::string_view action, Json extra, milliseconds wait, std::string& cause) {
    const std::string request = sortedJsonText(documents::controlRequest(action, std::move(extra), plan_.context,
                                                                          session_));
    const BrokerControlOutcome outcome =
        proxy_.s4BridgeControl(ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), wait);
    documents::ControlReply read = documents::controlReply(outcome, action);
    if (read.rejection) errorLine(*read.rejection);
    if (read.daemonGone) daemonGone_ = true;
    if (!read.operationEnded.empty() && operationEnded_.empty()) {
      operationEnded_ = read.operationEnded;
      operationEndedCause_ = read.operationEndedCause;
    }
    cause = std::move(read.cause);
    return std::move(read.accepted);
  }

  Json call(std::string_view action, Json extra = Json::object()) {
    std::string cause;
    std::optional<Json> reply = attempt(action, std::move(extra), limits_.callWait, cause);
    if (!reply) unavailable("append " + cause);
    return std::move(*reply);
  }

  // A call whose failure the caller only notes: nothing for any failure.
  std::optional<Json> tryCall(std::string_view action, milliseconds wait) {
    try {
      std::string cause;
      return attempt(action, Json::object(), wait, cause);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::optional<Json> tryCall(std::string_view action) { return tryCall(action, limits_.callWait); }

  void timing(const std::string& event) {
    printLine("APPEND_CLIENT_TIMING event=" + event + " operation=" + plan_.operation +
              " uptime=" + shortestDecimal(uptimeSeconds()) + " utc=" + nowUtcMilliseconds());
  }

  void saveTiming() {
    const std::optional<Json> reply = tryCall("timing");
    if (!reply || !reply->contains("timing")) return;
    try {
      printLine("APPEND_RECOVERY_TIMING " + sortedJsonText(reply->at("timing")));
    } catch (const std::exception&) {
      // The timing record is diagnostics: a bad one never changes the run's end.
    }
  }

  // ---- the run

  void drive() {
    recoverEarlierAttempts();
    for (int index = 0; index < append_phase::kRunCount; ++index) {
      if (index == append_phase::kVerifier) cancelGate();
      const append_phase::Phase& facts = documents::phase(index);
      printLine(ClientResultLine::stage(facts.stage)
                    .with(ClientResultLine::kOperationKey, plan_.operation)
                    .with("attempt", plan_.binding.attempt)
                    .with("target_digest", plan_.binding.targetDigest)
                    .with("generation", plan_.binding.generation)
                    .with(ClientResultLine::kPhaseKey, std::to_string(index))
                    .with("phase_id", facts.id)
                    .text());
      printLine(ClientResultLine::phaseStart(plan_.operation, index));
      runPhase(index);
    }
    environment_.reobserveAfterVerifier(Clock::now() + limits_.sourceReobservation);
    sayReturning();
    call("close");
    hostReturnWait();
    environment_.reobserveAfterHostReturn(Clock::now() + limits_.sourceReobservation);
    const Json receipt = call("receipt");
    const auto report = receipt.find("report");
    if (report == receipt.end()) unavailable("append receipt without its report");
    const std::string text = sortedJsonText(*report);
    saveTiming();
    printLine(ClientResultLine::appendTerminal(text));
    terminalPrinted_ = true;
    if (!documents::appendCompleted(*report)) {
      const std::string* result = textMember(*report, "finalResult");
      unavailable("the append did not complete: its receipt's result is " +
                  (result != nullptr ? *result : std::string("missing")));
    }
  }

  void sayReturning() {
    if (returningSaid_) return;
    printLine(ClientResultLine::stage("HOST_RETURNING").with(ClientResultLine::kOperationKey, plan_.operation).text());
    returningSaid_ = true;
  }

  // Earlier attempts left their stages on this drive (the daemon read it in
  // their sealed reports): the cleanup brings the drive back before the
  // inspector reads it.
  void recoverEarlierAttempts() {
    const std::optional<std::vector<std::string>> earlier = documents::recoveryPending(call("status"));
    if (!earlier) return;
    printLine(ClientResultLine::phaseStart(plan_.operation, append_phase::kCleanup));
    runPhase(append_phase::kCleanup);
    const Json status = call("status");
    printLine(AppendClientRecovered{plan_.operation, *earlier, documents::recoveryReplayedJournal(status),
                                    documents::recoveryKeptCommits(status), documents::recoveryStagesNotFound(status),
                                    documents::recoveryFoldersLeftAlone(status)}
                  .line());
  }

  std::string filesystem() const {
    try {
      return AppendPrecommitCancelGate::filesystem(plan_.profileID, plan_.binding.profileDigest);
    } catch (const std::exception&) {
      throw AppendCancelGateError(AppendCancelGateErrorCode::binding);
    }
  }

  // A cancel the broker confirmed before the commit ends the run before the
  // staged verifier.
  void cancelGate() {
    const std::string system = filesystem();
    const Json status = call("status");
    if (AppendPrecommitCancelGate::skipStagedVerifier(status, plan_.context, plan_.binding.sourceDigest,
                                                      plan_.binding.profileDigest, system)) {
      timing("staged_verifier_skipped_confirmed_precommit_cancel");
      throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    }
  }

  void hostReturnWait() {
    const Waiting waiting(*this, "the drive's return to the host", Wait::hostReturn, limits_.hostReturn);
    while (!waiting.over()) {
      if (documents::hostReturnAccepted(call("return"), plan_)) return;
      waiting.pause(limits_.hostReturnPoll);
    }
    unavailable("append host return not proven within its limit");
  }

  // A bounded wait that says what it waits for, at its start and every
  // `waitingEvery` while it lasts: on standard error in words, and on
  // standard output as its record, which Marnock shows.
  class Waiting {
   public:
    Waiting(const AppendRun& run, std::string what, Wait wait, milliseconds limit)
        : run_(run), what_(std::move(what)), wait_(wait), started_(Clock::now()), deadline_(started_ + limit),
          limitSeconds_(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) {
      say();
    }
    bool over() const { return Clock::now() >= deadline_; }
    void pause(milliseconds pace) const {
      std::this_thread::sleep_for(std::min<milliseconds>(
          pace, std::chrono::duration_cast<milliseconds>(std::max(deadline_ - Clock::now(), Clock::duration::zero()))));
      if (Clock::now() >= nextSaid_) say();
    }

   private:
    void say() const {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
      errorLine("APPEND_CLIENT_WAITING for " + what_ + ": " + std::to_string(waited) + " s of at most " +
                std::to_string(limitSeconds_) + " s");
      printLine(AppendClientWait{run_.plan_.operation,
                                 {wait_, static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited)),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, limitSeconds_))}}
                    .line());
      nextSaid_ = Clock::now() + run_.limits_.waitingEvery;
    }
    const AppendRun& run_;
    const std::string what_;
    const Wait wait_;
    const Clock::time_point started_;
    const Clock::time_point deadline_;
    const std::int64_t limitSeconds_;
    mutable Clock::time_point nextSaid_;
  };

  // ---- one phase

  void runPhase(int index) {
    const append_phase::Phase& facts = documents::phase(index);
    const Json& entry = plan_.phases.at(static_cast<std::size_t>(index));
    const Json started = call("start", Json{{"phase", index}, {"preparation", entry}});
    relayProgress(index);
    const Json* transport = member(started, "transport");
    if (transport == nullptr) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
    const std::vector<std::string> arguments = documents::carrierArguments(entry, *transport, session_);

    const std::string number = std::to_string(index);
    timing("consumer_launch_phase_" + number);
    ChildProcess carrier = environment_.startCarrier(append_phase::carrierMode(facts), arguments);
    const auto limit = Clock::now() + limits_.carrierRun;
    auto nextRelay = Clock::now() + limits_.progressEvery;
    while (!carrier.status() && Clock::now() < limit) {
      carrier.waitFor(limits_.carrierPoll);
      if (Clock::now() >= nextRelay) {
        relayProgress(index);
        nextRelay = Clock::now() + limits_.progressEvery;
      }
    }
    if (!carrier.status()) {
      // At its limit the carrier is asked through the broker to cancel,
      // never signalled, and given a bounded time to end.
      tryCall("cancel");
      const Waiting waiting(*this, "the carrier of phase " + std::string(facts.id) + " to end after its cancel",
                            Wait::machineEnd, limits_.carrierCancel);
      while (!carrier.status() && !waiting.over()) {
        carrier.waitFor(limits_.carrierPoll);
        if (!carrier.status()) waiting.pause(milliseconds(0));
      }
      if (!carrier.status()) endUnheededCarrier(carrier, facts.id);
      unavailable("append phase " + std::string(facts.id) + ": its carrier still runs at its limit");
    }
    timing("consumer_exit_phase_" + number);
    if (!carrier.status()->succeeded()) {
      tryCall("cancel");
      unavailable("append phase " + std::string(facts.id) + ": its carrier ended with " +
                  describe(*carrier.status()));
    }
    awaitRetirement(index, AppendStatusWait::revision(started));
  }

  // Only a carrier that did not end after its cancel is killed; one the
  // kernel cannot reap in time (held in a device's wait) is left behind
  // rather than waited for without end.
  void endUnheededCarrier(ChildProcess& carrier, std::string_view phase) const {
    errorLine("APPEND_CLIENT_CARRIER_KILLED phase=" + std::string(phase) + " pid=" + std::to_string(carrier.pid()) +
              ": it did not end within " + std::to_string(secondsOf(limits_.carrierCancel)) + " s of its cancel");
    if (carrier.killWithin(limits_.carrierKill)) return;
    errorLine("APPEND_CLIENT_CARRIER_UNREAPED phase=" + std::string(phase) + " pid=" + std::to_string(carrier.pid()) +
              ": still not ended " + std::to_string(secondsOf(limits_.carrierKill)) + " s after its kill");
    (void)carrier.release();
  }

  static std::int64_t secondsOf(milliseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
  }

  // Each status asks the broker to answer once the append's state moved on
  // from the revision last seen (`seen`, first the start's), or at the end
  // of a bounded wait. A reply that shows no revision, or the same one (the
  // wait ran out, or a broker that does not wait), is followed by the
  // retirement poll's pause.
  void awaitRetirement(int index, std::optional<std::uint64_t> seen) {
    const std::string id(documents::phase(index).id);
    const auto deadline = Clock::now() + limits_.retirement;
    while (Clock::now() < deadline) {
      const Json status = call("status", seen ? waitingStatus(*seen, deadline) : Json::object());
      switch (documents::phaseState(status, index)) {
        case documents::PhaseState::retired:
          relayProgress(index);
          return;
        case documents::PhaseState::awaiting: {
          const std::optional<std::uint64_t> shown = AppendStatusWait::revision(status);
          if (!shown || shown == seen) std::this_thread::sleep_for(limits_.retirementPoll);
          seen = shown;
          continue;
        }
        case documents::PhaseState::notAccepted:
          unavailable("append phase " + id + " retired without the broker accepting it");
        case documents::PhaseState::failed:
          unavailable("append phase " + id + " failed at the broker");
      }
    }
    unavailable("append phase " + id + " not retired within its limit");
  }

  Json waitingStatus(std::uint64_t seen, Clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return AppendStatusWait::members({.after = seen, .wait = std::min(limits_.statusWait, left)});
  }

  void relayProgress(int index) {
    if (!AppendVisualProgressSample::identity(index)) return;
    const std::optional<Json> reply = tryCall("progress", limits_.progressWait);
    if (!reply) return;
    std::optional<AppendVisualProgressSample> sample =
        documents::admissibleProgress(*reply, plan_.binding, index, lastSample_);
    if (!sample) return;
    printLine(sample->stdoutLine());
    lastSample_ = std::move(sample);
  }

  // ---- the deferred terminal

  void deferredTerminal() noexcept {
    try {
      terminal();
    } catch (...) {
      // Nothing the terminal meets changes how the run ends.
    }
  }

  void terminal() {
    if (daemonGone_) {
      daemonLost("end the append");
      return;
    }
    tryCall("cancel");
    const std::optional<Json> status = tryCall("status");
    if (!operationEnded_.empty()) {
      operationEndedLine("end the append");
      return;
    }
    // Sealed already: the receipt's report is the terminal, and nothing is
    // left to close or to wait for.
    if (const Json* report = status ? documents::sealedReport(*status) : nullptr) {
      printLine(ClientResultLine::appendTerminal(sortedJsonText(*report)));
      return;
    }
    if (status && documents::precommitWriterStopped(*status)) cleanupBeforeCommit(*status);
    try {
      environment_.reobserveAfterVerifier(Clock::now() + limits_.sourceReobservation);
    } catch (const std::exception&) {
      // The run already ended another way; this end only tidies up after it.
    }
    // The drive goes back to this computer on a failure too: said as the
    // run's own stage, so that nobody waits on a silent minute.
    sayReturning();
    if (!closeTarget()) return;
    const Waiting waiting(*this, "the drive's return to the host", Wait::hostReturn, limits_.hostReturn);
    while (!waiting.over()) {
      const std::optional<Json> reply = tryCall("return");
      if (!operationEnded_.empty()) {
        operationEndedLine("wait for the drive's return");
        return;
      }
      if (!reply) break;
      if (documents::canonicalHostReturn(*reply)) {
        try {
          environment_.reobserveAfterHostReturn(Clock::now() + limits_.sourceReobservation);
        } catch (const std::exception&) {
          // The run already ended another way; this end only tidies up after it.
        }
        break;
      }
      waiting.pause(limits_.hostReturnPoll);
    }
    const std::optional<Json> receipt = tryCall("receipt");
    if (!receipt) return;
    const auto report = receipt->find("report");
    if (report == receipt->end()) return;
    saveTiming();
    printLine(ClientResultLine::appendTerminal(sortedJsonText(*report)));
  }

  void cleanupBeforeCommit(const Json& status) {
    try {
      const std::string system = filesystem();
      if (AppendPrecommitCancelGate::sameWriterCleanupComplete(status, plan_.context, plan_.binding.sourceDigest,
                                                               plan_.binding.profileDigest, system)) {
        timing("separate_cleanup_skipped_bound_same_writer_proof");
      } else {
        // Said as a phase of its own, so that its machine's time is not
        // taken for the stopped phase's.
        printLine(ClientResultLine::phaseStart(plan_.operation, append_phase::kCleanup));
        runPhase(append_phase::kCleanup);
      }
    } catch (const std::exception&) {
      errorLine("APPEND_CLEANUP_DEFERRED exact native proof unavailable");
    }
  }

  // Asks again while the broker refuses the close (a phase still ends);
  // ends at once when the daemon's socket is gone.
  bool closeTarget() {
    if (daemonGone_) return daemonLost("close the drive");
    if (!operationEnded_.empty()) return operationEndedLine("close the drive");
    const Waiting waiting(*this, "the daemon to close the drive", Wait::driveClose, limits_.close);
    while (!waiting.over()) {
      if (tryCall("close")) return true;
      if (daemonGone_) return daemonLost("close the drive");
      if (!operationEnded_.empty()) return operationEndedLine("close the drive");
      waiting.pause(limits_.closePoll);
    }
    return false;
  }

  // The loss goes to standard output too, once: no terminal report will
  // say it.
  bool daemonLost(const std::string& step) {
    errorLine("APPEND_CLIENT_DAEMON_LOST the daemon's socket is gone: nobody is left to " + step);
    if (!endCausePrinted_) {
      printLine(AppendClientEnd{plan_.operation, std::string(AppendClientEnd::kDaemonLost)}.line());
      endCausePrinted_ = true;
    }
    return false;
  }

  // The cause goes to standard output too, once: no terminal report will
  // say it.
  bool operationEndedLine(const std::string& step) {
    errorLine("APPEND_CLIENT_OPERATION_ENDED " + operationEnded_ + ": the client does not " + step);
    if (!operationEndedCause_.empty() && !endCausePrinted_) {
      printLine(AppendClientEnd{plan_.operation, operationEndedCause_}.line());
      endCausePrinted_ = true;
    }
    return false;
  }

  const documents::AppendRunPlan plan_;
  const std::string session_;
  BrokerConnection& proxy_;
  const Environment& environment_;
  const Limits limits_;
  std::optional<AppendVisualProgressSample> lastSample_;
  bool terminalPrinted_ = false;
  // A call found the daemon's socket gone.
  bool daemonGone_ = false;
  // A refusal said the operation can go no further: why, and its word.
  std::string operationEnded_;
  std::string operationEndedCause_;
  bool returningSaid_ = false;
  bool endCausePrinted_ = false;
};

}  // namespace

Environment installedEnvironment(BrokerConnection& proxy, const std::string& configPath, std::string_view operation,
                                 std::string_view session) {
  const std::optional<Uuid> operationUUID = Uuid::parse(operation);
  const std::optional<Uuid> sessionUUID = Uuid::parse(session);
  if (!operationUUID || !sessionUUID) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  Environment environment;
  environment.startCarrier = [](std::string_view mode, const std::vector<std::string>& arguments) {
    return V2UserCarrierLauncher::launchAppendPhase(runtimeAppURL(), mode, arguments);
  };
  environment.reobserveAfterVerifier = [&proxy, configPath, operation = *operationUUID,
                                        session = *sessionUUID](Clock::time_point deadline) {
    V2SignedSourceAfterOrchestrator::reobserveAfterVerifier(proxy, runtimeAppURL(), configPath, operation, session,
                                                            deadline);
  };
  environment.reobserveAfterHostReturn = [&proxy, configPath, operation = *operationUUID,
                                          session = *sessionUUID](Clock::time_point deadline) {
    V2SignedSourceAfterOrchestrator::reobserveAfterHostReturn(proxy, runtimeAppURL(), configPath, operation, session,
                                                              deadline);
  };
  return environment;
}

void run(const Json& configuration, std::string_view operation, std::string_view session, BrokerConnection& proxy,
         const Environment& environment, const Limits& limits) {
  documents::AppendRunPlan plan = documents::prepareRun(configuration, operation);
  AppendRun(std::move(plan), std::string(session), proxy, environment, limits).run();
}

}  // namespace morve::AppendPhysicalClient
