#include "runtime-client/physical_run.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "core/bridge/native_callback.h"
#include "core/model/broker_error.h"
#include "core/model/broker_error_reason.h"
#include "core/model/carrier_progress.h"
#include "core/native/authorized_open.h"
#include "core/protocol/cancel_request.h"
#include "core/protocol/client_result_line.h"
#include "core/scope/handoff_log.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_operation_records.h"
#include "platform/json_fields.h"
#include "platform/process.h"
#include "runtime-client/append_client_control.h"
#include "runtime-client/broker_steps.h"
#include "runtime-client/carrier_launcher.h"
#include "runtime-client/client_control.h"
#include "runtime-client/helper_runs.h"
#include "runtime-client/native_stage_watch.h"
#include "runtime-client/physical_alpha_controller.h"
#include "runtime-client/source_reobservation.h"
#include "runtime-client/unavailable.h"

namespace morve {

namespace {

namespace methods = V2AlphaBrokerXPC;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(V2BrokerErrorCode code) { throw V2BrokerError(code); }

std::string replyText(const V2AlphaBrokerReply& reply) {
  return "accepted=" + std::string(reply.accepted ? "true" : "false") + " reason=" + reply.reason +
         " phase=" + reply.phase;
}

PhysicalRunTimings& timings() {
  static PhysicalRunTimings current;
  return current;
}

void printLine(const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::cout << line << '\n' << std::flush;
}

bool relayed(std::string_view stage) {
  return stage == "FORMATTING" || stage == "COPYING" || stage == "VERIFYING" || stage == "HOST_RETURNING" ||
         stage == "CANCELLING";
}

// A counting signal a thread can wait on with a time limit.
class Signal {
 public:
  void raise() {
    std::lock_guard guard(lock_);
    raised_ = true;
    changed_.notify_all();
  }
  bool waitFor(milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return raised_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;
};

class PhysicalRun {
 public:
  PhysicalRun(const OperationConfiguration& configuration, const std::string& configPath,
              const V2AlphaBrokerReply& ready, BrokerConnection& proxy)
      : config_(configuration),
        configPath_(configPath),
        operation_(configuration.operation),
        ready_(ready),
        proxy_(proxy),
        jobFolder_(std::filesystem::path(configPath).parent_path()) {}

  ~PhysicalRun() { stopWatcher(); }

  void run() {
    guardEntry();
    try {
      drive();
    } catch (...) {
      stopCarriers();
      stopWatcher();
      failureReceipt();
      // An append's end, cancelled or not, is its own receipt's: there is
      // no durable MORV terminal to read.
      if (S4ClientControl::cancelled() && !S4ClientControl::appendMode()) {
        endCancelledAfterFailure(std::current_exception());
      }
      throw;
    }
    stopCarriers();
    stopWatcher();
    failureReceipt();
  }

 private:
  // ---- broker exchanges

  V2AlphaBrokerReply exchange(std::string_view method, const Json& record, milliseconds wait, int descriptor = -1) {
    const std::optional<V2AlphaBrokerReply> reply = stepReply(proxy_.call(method, record, wait, descriptor));
    if (!reply) unavailable("no reply to " + std::string(method));
    if (!reply->accepted && v2BrokerErrorCodeOf(reply->reason) == V2BrokerErrorCode::journalIO) {
      stateDiskFailed_ = true;
    }
    return *reply;
  }

  void exact(const V2AlphaBrokerReply& reply, std::string_view phase) const {
    if (!reply.accepted || reply.phase != phase || reply.trustClass != "PRODUCTION_TRUST" ||
        reply.sessionID != session_ || reply.physicalAuthority || reply.productionComplete || reply.ready) {
      unavailable("expected " + std::string(phase) + ", " + replyText(reply));
    }
  }

  // The sequence after `sequence`; a broker at the end of the range leaves
  // no next step.
  static std::int64_t next(std::int64_t sequence) {
    if (sequence == std::numeric_limits<std::int64_t>::max()) fail(V2BrokerErrorCode::replay);
    return sequence + 1;
  }

  V2AlphaBrokerRequest step(std::int64_t sequence, std::string phase, std::string state, std::string digest) const {
    return config_.request(sequence, std::move(phase), std::move(state), std::move(digest), session_);
  }

  Json liveRequest() const {
    return V2AlphaSourceAfterPrepareRequest{operationUUID_.lowercase(), sessionUUID_.lowercase()}.record();
  }

  // ---- the run

  void guardEntry() {
    const std::optional<Uuid> operation = Uuid::parse(operation_);
    const std::optional<Uuid> session = ready_.sessionID ? Uuid::parse(*ready_.sessionID) : std::nullopt;
    if (!operation || !session || ready_.phase != "HUMAN_READY_PENDING" || ready_.trustClass != "PRODUCTION_TRUST" ||
        ready_.productionComplete || ready_.ready) {
      fail(V2BrokerErrorCode::untrustedPeer);
    }
    operationUUID_ = *operation;
    sessionUUID_ = *session;
    session_ = *ready_.sessionID;
  }

  void drive() {
    const Json& document = config_.document;
    V2SignedPhysicalAlphaController::confirmHumanReady(document, operationUUID_);
    if (S4ClientControl::appendMode()) stage("AUTHORIZING");
    lease_.emplace(S4ClientControl::batchAuthorization(document));

    const V2AlphaBrokerReply confirmed =
        exchange(methods::submit,
                 step(next(ready_.sequence), "HUMAN_READY_CONFIRMED", "HUMAN_READY_PENDING", ready_.journalDigest)
                     .record(),
                 timings().stepWait);
    exact(confirmed, "HUMAN_READY_CONFIRMED");
    const std::optional<std::string> locator = jsonText(document, "target_bsd_locator");
    if (!locator) fail(V2BrokerErrorCode::invalidRequest);
    locator_ = *locator;

    const Bytes form(lease_->externalForm().begin(), lease_->externalForm().end());
    V2AlphaBrokerAuthorizationHandoff marker{
        step(next(confirmed.sequence), "INSTALL_OPERATION_MARKER", "HUMAN_READY_CONFIRMED", confirmed.journalDigest),
        locator_, form};
    const V2AlphaBrokerReply installed =
        exchange(methods::installOperationMarker, marker.record(), timings().stepWait);
    exact(installed, "OPERATION_MARKER_INSTALLED");
    if (installed.sequence != next(confirmed.sequence) || installed.journalDigest != confirmed.journalDigest) {
      fail(V2BrokerErrorCode::journalMismatch);
    }
    V2AlphaBrokerAuthorizationHandoff authorization{
        step(next(confirmed.sequence), "AUTHORIZATION_HANDOFF", "HUMAN_READY_CONFIRMED", confirmed.journalDigest),
        locator_, form};
    const V2AlphaBrokerReply revalidated =
        exchange(methods::submitAuthorization, authorization.record(), timings().stepWait);
    exact(revalidated, "TARGET_REVALIDATED");

    S4ClientControl::bridge("register", document, operation_, session_, proxy_);
    stage("PREPARING");
    startWatcher();

    const V2AlphaBrokerReply captured = captureMaster(revalidated);
    if (!S4ClientControl::waitActivation(captured.record(), operation_, document, session_, proxy_)) {
      returnHandled_ = true;
      if (S4ClientControl::cancelled() && !S4ClientControl::appendMode()) endCancelled();
      return;
    }
    startWriter(captured);
    followCarriers();
    readTerminal();
  }

  // The first bound advance, the session's descriptor, its lock proof and
  // its submission: the broker's "BATCH_MASTER_CAPTURED" reply.
  V2AlphaBrokerReply captureMaster(const V2AlphaBrokerReply& revalidated) {
    const Json request = step(next(revalidated.sequence), "ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE",
                              revalidated.journalDigest)
                             .record();
    std::optional<V2AlphaBrokerReply> unmounted;
    const auto deadline = Clock::now() + timings().firstAdvance;
    while (Clock::now() < deadline) {
      const V2AlphaBrokerReply reply = exchange(methods::requestBoundAdvance, request, timings().firstAdvance);
      if (reply.accepted) {
        exact(reply, "DA_UNMOUNTED_AWAITING_USER_AUTHOPEN");
        unmounted = reply;
        break;
      }
      if (v2BrokerErrorCodeOf(reply.reason) != V2BrokerErrorCode::outOfOrder) {
        std::cerr << "V2_SIGNED_CAPTURE_REJECT reason=" << reply.reason << '\n' << std::flush;
        unavailable("capture refused, " + replyText(reply));
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
    if (!unmounted) unavailable("capture still out of order at its time limit");

    const UniqueFd descriptor =
        V2SignedPhysicalAlphaController::sessionPhysicalFD(config_.document, *lease_, "write");
    AuthorizationExternalForm form{};
    std::memcpy(form.bytes, lease_->externalForm().data(), sizeof form.bytes);
    const std::string raw = "/dev/" + locator_;
    const std::uint64_t rdev = config_.document.at("target_identity").at("rawRdev").get<std::uint64_t>();
    const std::int32_t probe = v2_phaseb_session_exlock_probe(&form, raw.c_str(), raw.c_str(), descriptor.get(), rdev);
    std::memset(form.bytes, 0, sizeof form.bytes);
    if (probe != V2_PHASEB_AUTHOPEN_OK) fail(V2BrokerErrorCode::bindingDrift);
    const V2AlphaBrokerReply captured = exchange(
        methods::submitSessionWritableFD,
        step(next(unmounted->sequence), "SUBMIT_SESSION_WRITABLE_FD", "DA_UNMOUNTED", unmounted->journalDigest)
            .record(),
        timings().stepWait, descriptor.get());
    exact(captured, "BATCH_MASTER_CAPTURED");
    return captured;
  }

  // Starts the writer, then advances until the broker has lent it the
  // target. A writer whose advance fails is stopped on the way out.
  void startWriter(const V2AlphaBrokerReply& captured) {
    writer_.emplace(V2UserCarrierLauncher::launch(
        V2SignedPhysicalAlphaController::carrierTicket(config_.document, operationUUID_, sessionUUID_, "write"),
        runtimeAppURL()));
    const Json request = step(next(captured.sequence), "ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE",
                              captured.journalDigest)
                             .record();
    std::optional<V2AlphaBrokerReply> handedOff;
    const auto deadline = Clock::now() + timings().secondAdvance;
    while (Clock::now() < deadline) {
      const V2AlphaBrokerReply reply = exchange(methods::requestBoundAdvance, request, timings().secondAdvance);
      if (reply.accepted) {
        handedOff = reply;
        break;
      }
      if (v2BrokerErrorCodeOf(reply.reason) != V2BrokerErrorCode::outOfOrder) {
        unavailable("hand-off refused, " + replyText(reply));
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
    if (!handedOff) unavailable("hand-off still out of order at its time limit");
    h8Note("CLIENT_HANDOFF_REPLY", handedOff->accepted ? "accepted=true" : "accepted=false");
    exact(*handedOff, "CARRIER_HANDOFF_RECORDED");
  }

  // Polls the native stage once a second until one of `wanted` (the first
  // matching), failing on the recovery stage and at the deadline.
  std::string waitForStage(std::initializer_list<std::string_view> wanted, milliseconds limit) {
    return NativeStageWatch(proxy_, operationUUID_, sessionUUID_, session_, timings().stepWait)
        .waitFor(wanted, limit);
  }

  void followCarriers() {
    stage("FORMATTING");
    observeVisualProgress(*writer_);
    const std::string released = waitForStage(
        {"NATIVE_STAGE_WRITER_RELEASED", "NATIVE_STAGE_CANCELLED_WRITER_RELEASED"}, timings().releaseWait);
    // A cancel the broker bound while the writer ran (or just after it) ends
    // the write: the broker releases the writer as cancelled and lends no
    // verifier the target.
    if (released == "NATIVE_STAGE_CANCELLED_WRITER_RELEASED" || S4ClientControl::cancelled()) finishCancelled();
    try {
      S4ClientControl::nativeBarrier("writer", config_.document, operation_, session_, proxy_);
      stage("VERIFYING");
      verifier_.emplace(V2UserCarrierLauncher::launch(
          V2SignedPhysicalAlphaController::carrierTicket(config_.document, operationUUID_, sessionUUID_, "verify"),
          runtimeAppURL()));
      if (verifier_->pid() == writer_->pid()) fail(V2BrokerErrorCode::replay);
      observeVisualProgress(*verifier_);
    } catch (const std::exception&) {
      // A verifier the broker drained for a cancel fails; the write ends as
      // cancelled all the same.
      if (!S4ClientControl::cancelled()) throw;
      finishCancelled();
    }
    const std::string verified = waitForStage(
        {"NATIVE_STAGE_VERIFIER_RELEASED", "NATIVE_STAGE_CANCELLED_WRITER_RELEASED"}, timings().releaseWait);
    // A verifier stopped by a cancel proves nothing: there is no verify
    // proof for the slot's barrier.
    if (verified == "NATIVE_STAGE_CANCELLED_WRITER_RELEASED" || S4ClientControl::cancelled()) finishCancelled();
    S4ClientControl::nativeBarrier("verify", config_.document, operation_, session_, proxy_);
    reobserveSourceAndReturn();
  }

  // The end of a run the broker cancelled after its writer started: once the
  // carriers are released (the writer as cancelled, or the verifier), the
  // source checks that the broker finishes every operation on, the broker's
  // cancel terminal with its CANCELLED line, and then, on the way out, the
  // slot's (cancel) return, whose receipt the broker gives only after that
  // terminal.
  [[noreturn]] void finishCancelled() {
    S4ClientControl::setCancelled(true);
    waitForStage({"NATIVE_STAGE_CANCELLED_WRITER_RELEASED", "NATIVE_STAGE_VERIFIER_RELEASED"},
                 timings().releaseWait);
    reobserveSourceAndReturn();
    endCancelled();
  }

  // The source checked after the carriers and after the target's return to
  // the host: the broker finishes an operation, cancelled or not, only on
  // both reports.
  void reobserveSourceAndReturn() {
    const auto ended = [this] { return operationEnded(); };
    V2SignedSourceAfterOrchestrator::reobserveAfterVerifier(
        proxy_, runtimeAppURL(), configPath_, operationUUID_, sessionUUID_,
        std::chrono::steady_clock::now() + timings().sourceAfterVerifier, ended);
    stage("HOST_RETURNING");
    // The broker's minute starts at the release, which its stage shows.
    lastStage_.clear();
    const auto released = [this] { return lastStage_ == "NATIVE_STAGE_DA_RELEASED"; };
    V2SignedSourceAfterOrchestrator::reobserveAfterHostReturn(
        proxy_, runtimeAppURL(), configPath_, operationUUID_, sessionUUID_,
        std::chrono::steady_clock::now() + timings().sourceAfterHostReturn, ended, released);
  }

  // Whether the broker has already ended this operation: its live session
  // is gone (the stage read is refused) or needs recovery. The reason is the
  // batch's failure reason for this slot when the broker has one, else what
  // the stage read said. Nothing while the operation goes on, or when the
  // broker did not answer (the caller's own limit then holds).
  std::optional<std::string> operationEnded() {
    const std::optional<V2AlphaBrokerReply> reply =
        stepReply(proxy_.call(methods::readNativeStage, liveRequest(), timings().stepWait, -1));
    if (!reply) return std::nullopt;
    if (reply->accepted) lastStage_ = reply->phase;
    if (reply->accepted && reply->phase != "NATIVE_STAGE_RECOVERY_REQUIRED") return std::nullopt;
    std::string reason = reply->accepted ? reply->phase : reply->reason;
    if (!S4ClientControl::context().empty()) {
      try {
        const Json status = S4ClientControl::bridge("status", config_.document, operation_, session_, proxy_);
        const auto failure = status.find("nativeFailureReason");
        if (failure != status.end() && failure->is_string()) reason = failure->get<std::string>();
      } catch (const std::exception& error) {
        // The stage read's reason then stands for the batch's.
        std::cerr << "S4B_ENDED_STATUS_UNAVAILABLE operation=" << operation_ << " reason=" << error.what() << '\n'
                  << std::flush;
      }
    }
    return reason;
  }

  // The durable terminal, read until it is durable: the accepted reply.
  V2AlphaBrokerReply durableTerminal() {
    const Json request =
        config_.request(1, "READ_DURABLE_TERMINAL", "SOURCE_FROZEN", std::string(64, 'd'), std::nullopt).record();
    // The broker writes the terminal only once its host-return window (a
    // minute of samples, longer on a busy machine) has closed, and the host
    // return's source report may reach it well before that: past its minute
    // the wait goes on while the broker still runs the operation, up to the
    // host return's own limit beyond it.
    const auto deadline = Clock::now() + timings().terminalWait;
    const auto outerDeadline = deadline + timings().sourceAfterHostReturn;
    std::string last = "noReply";
    bool ended = false;
    for (;;) {
      const V2AlphaBrokerReply reply = exchange(methods::readDurableTerminal, request, timings().stepWait);
      if (reply.accepted) {
        if (reply.sessionID || reply.trustClass != "PRODUCTION_TRUST") terminalRejected(reply.trustClass);
        return reply;
      }
      last = reply.reason;
      // outOfOrder: the operation has no terminal yet; anything else (a
      // journal that fails its chain included) is final.
      if (v2BrokerErrorCodeOf(reply.reason) != V2BrokerErrorCode::outOfOrder) terminalRejected(reply.reason);
      // An operation the broker has ended gets one more read, for the
      // terminal it may have written meanwhile.
      if (ended) break;
      const auto now = Clock::now();
      if (now >= outerDeadline) break;
      if (now >= deadline) ended = operationEnded().has_value();
      if (!ended) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    terminalRejected(last);
  }

  // The terminal read failed: the reason on standard error, as the one-shot
  // read-back says it.
  [[noreturn]] static void terminalRejected(const std::string& reason) {
    std::cerr << "V2_SIGNED_TERMINAL_READBACK_REJECT " << reason << '\n' << std::flush;
    unavailable("terminal read-back: " + reason);
  }

  static bool cancelledTerminal(const V2AlphaBrokerReply& reply) {
    return reply.phase == "LIVE_CANCELLED_TERMINAL" && !reply.productionComplete && !reply.ready;
  }

  void readTerminal() {
    const V2AlphaBrokerReply terminal = durableTerminal();
    if (terminal.phase == "LIVE_SUCCESS_TERMINAL" && terminal.productionComplete && terminal.ready) {
      S4ClientControl::nativeSuccessReturn(config_.document, operation_, session_, proxy_);
      returnHandled_ = true;
      printLine(ClientResultLine::passed(operation_));
      return;
    }
    if (cancelledTerminal(terminal)) endCancelled(terminal);
    terminalRejected(terminal.phase);
  }

  // A cancelled run says so once, on the broker's durable word: the
  // CANCELLED line, then an end that is not success.
  [[noreturn]] void endCancelled(std::optional<V2AlphaBrokerReply> terminal = std::nullopt) {
    if (!terminal) terminal = durableTerminal();
    if (!cancelledTerminal(*terminal)) terminalRejected(terminal->phase);
    printLine(ClientResultLine::cancelled(operation_));
    throw V2PhysicalRunCancelled();
  }

  // A failure after the broker accepted a cancel is the cancel's end when
  // the broker's journal says so; otherwise the failure stands.
  void endCancelledAfterFailure(std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const V2PhysicalRunCancelled&) {
      return;
    } catch (...) {
      // Any other failure: the journal decides whether the cancel ended it.
    }
    try {
      endCancelled();
    } catch (const V2PhysicalRunCancelled&) {
      throw;
    } catch (...) {
      // The journal does not say cancelled: the caller rethrows the failure.
    }
  }

  // ---- relays

  void stage(const std::string& name) {
    if (name == "CANCELLING") S4ClientControl::setCancelled(true);
    // A cancelled job takes no later stage: its host return is the
    // cancel's, shown here but not relayed.
    const bool cancelledReturn = name == "HOST_RETURNING" && S4ClientControl::cancelled();
    if (relayed(name) && !cancelledReturn) {
      try {
        S4ClientControl::callback("stage", name);
      } catch (const std::exception& error) {
        relayFailed("stage", error);
      }
    }
    printLine(ClientResultLine::stage(name).with(ClientResultLine::kOperationKey, operation_).text());
  }

  void observeVisualProgress(ChildProcess& child) {
    Signal stop;
    Signal done;
    std::thread poller([&] {
      pollProgress(stop);
      done.raise();
    });
    std::exception_ptr failure;
    try {
      V2SignedPhysicalAlphaController::waitForChild(child, Clock::now() + timings().carrierWait);
    } catch (...) {
      failure = std::current_exception();
    }
    stop.raise();
    done.waitFor(milliseconds(6000));
    poller.join();
    if (failure) std::rethrow_exception(failure);
  }

  void pollProgress(Signal& stop) {
    std::string lastStage;
    std::uint64_t lastReported = 0;
    while (!stop.waitFor(timings().progressPoll)) {
      const std::optional<V2AlphaVisualProgressReply> progress =
          progressReply(proxy_.call(methods::readGuestVisualProgress, liveRequest(), milliseconds(5000), -1));
      // The broker's "WAITING" and "PREPARING" are no progress to relay.
      const std::optional<CarrierProgress::Stage> shown =
          progress ? CarrierProgress::stageOfWord(progress->stage) : std::nullopt;
      const std::optional<CarrierProgress::Sample> sample =
          shown ? CarrierProgress::Sample::ofStage(*shown, progress->completedBytes, progress->totalBytes)
                : std::nullopt;
      if (!sample) continue;
      if (progress->stage != lastStage) {
        stage(progress->stage);
        lastStage = progress->stage;
        lastReported = 0;
      } else if (progress->completedBytes <= lastReported) {
        continue;
      }
      printLine(ClientResultLine::progress(progress->stage, progress->completedBytes, progress->totalBytes)
                    .with(ClientResultLine::kOperationKey, operation_)
                    .text());
      try {
        S4ClientControl::callback("progress", std::nullopt, sample->toJson());
      } catch (const std::exception& error) {
        relayFailed("progress", error);
      }
      lastReported = progress->completedBytes;
    }
  }

  void startWatcher() {
    watcher_ = std::thread([this] { watchForCancel(); });
  }

  // The watcher lives as long as the run: it is stopped (and waited for)
  // before the run's broker connection goes away.
  void stopWatcher() {
    watcherStop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  void watchForCancel() {
    CancelRequest::JobRequest request = CancelRequest::readJobRequest(jobFolder_, operation_);
    while (request.reading == CancelRequest::Reading::absent) {
      if (watcherStop_) return;
      std::this_thread::sleep_for(timings().cancelPoll);
      request = CancelRequest::readJobRequest(jobFolder_, operation_);
    }
    if (request.reading != CancelRequest::Reading::accepted) {
      if (request.error != 0) {
        std::cerr << "RORO_MORV_CANCEL_UNREADABLE operation=" << operation_ << " reason=" << request.cause() << '\n'
                  << std::flush;
      }
      rejectCancel();
      return;
    }
    if (S4ClientControl::appendMode()) {
      forwardAppendCancel();
      return;
    }
    const std::optional<V2AlphaBrokerReply> reply =
        stepReply(proxy_.call(methods::requestCancellation, liveRequest(), milliseconds(30'000), -1));
    // Only a cancel the broker bound marks the run cancelled: a refused one
    // leaves the run to end as whatever it is.
    if (reply && reply->accepted && reply->phase == "CANCEL_REQUESTED" && reply->sessionID == session_ &&
        !reply->productionComplete && !reply->ready) {
      stage("CANCELLING");
      return;
    }
    rejectCancel();
  }

  // A relay the coordinator did not get: the run goes on, but its stage or
  // progress is missing there. Said once per kind and reason, not per tick.
  void relayFailed(std::string_view kind, const std::exception& error) {
    std::string line = "RORO_MORV_RELAY_FAILED kind=" + std::string(kind) + " operation=" + operation_ +
                       " reason=" + error.what();
    std::lock_guard guard(relayFailureLock_);
    if (!reportedRelayFailures_.insert(line).second) return;
    std::cerr << line << '\n' << std::flush;
  }

  // An append is cancelled at the broker's append control; the run learns
  // of it from the phases the broker then fails or refuses.
  void forwardAppendCancel() {
    const bool taken = AppendClientControl::forwardCancel(config_.document, session_, proxy_,
                                                          [this] { return watcherStop_.load(); }, timings().cancelPoll);
    if (taken) {
      stage("CANCELLING");
    } else {
      rejectCancel();
    }
  }

  void rejectCancel() { printLine(ClientResultLine::cancelRejected(operation_)); }

  // ---- the end

  // No carrier outlives the run: one still running is asked to stop, then
  // killed.
  void stopCarriers() {
    for (std::optional<ChildProcess>* carrier : {&writer_, &verifier_}) {
      if (*carrier && !(*carrier)->status()) (*carrier)->stop(milliseconds(0), milliseconds(5000));
    }
  }

  void failureReceipt() {
    if (returnHandled_ || S4ClientControl::context().empty()) return;
    std::optional<S4ClientControl::FailureCause> cause;
    // In a Parallel batch the broker may not have judged this slot's
    // failure yet when the client hears of it (its return monitor looks once
    // a second): a failure it ties to this target must not become the
    // client's failure of the whole batch, so the client asks again for a
    // short while.
    const bool parallel = S4ClientControl::batchIsParallel(config_.document);
    const auto verdictBy = Clock::now() + timings().brokerVerdictWait;
    for (;;) {
      try {
        const Json status = S4ClientControl::bridge("status", config_.document, operation_, session_, proxy_);
        const auto scope = status.find("nativeFailureScope");
        const auto text = status.find("nativeFailureReason");
        if (scope != status.end() && scope->is_string() && text != status.end() && text->is_string()) {
          cause = S4ClientControl::FailureCause{text->get<std::string>(), *scope == "shared"};
        }
      } catch (const std::exception& error) {
        // The return then goes without the target's own reason.
        std::cerr << "S4B_FAILURE_STATUS_UNAVAILABLE reason=" << error.what() << '\n' << std::flush;
        break;
      }
      if (cause || !parallel || stateDiskFailed_ || S4ClientControl::cancelled() || Clock::now() >= verdictBy) break;
      std::this_thread::sleep_for(timings().cancelPoll);
    }
    // The broker named no failure of its own, but refused a step of this
    // run because it could not write its journal: its state disk failed.
    if (!cause && stateDiskFailed_) cause = S4ClientControl::FailureCause{std::string(kJournalIoFailure), false};
    // A failure without a known cause may be the source changing under the
    // copy (the read-back then disagrees with the DCP frozen before it):
    // the source is looked at once more, read-only, to say so.
    if (!S4ClientControl::failureCause() && !S4ClientControl::cancelled()) {
      V2SignedSourceAfterOrchestrator::noteWhetherTheSourceChanged(configPath_);
    }
    try {
      S4ClientControl::failureReturn(config_.document, operation_, session_, proxy_, cause);
      returnHandled_ = true;
    } catch (const std::exception&) {
      std::cerr << "S4B_FAILURE_RECEIPT_UNAVAILABLE RECOVERY_REQUIRED\n" << std::flush;
    }
  }

  std::mutex relayFailureLock_;
  std::set<std::string> reportedRelayFailures_;
  const OperationConfiguration& config_;
  const std::string configPath_;
  const std::string operation_;
  const V2AlphaBrokerReply ready_;
  BrokerConnection& proxy_;
  const std::filesystem::path jobFolder_;
  Uuid operationUUID_;
  Uuid sessionUUID_;
  std::string session_;
  std::string locator_;
  std::optional<AuthorizationLease> lease_;
  bool returnHandled_ = false;
  // A step of this run was refused because the broker could not write its
  // journal.
  std::atomic<bool> stateDiskFailed_{false};
  std::optional<ChildProcess> writer_;
  std::optional<ChildProcess> verifier_;
  // The phase the last stage read of operationEnded() answered.
  std::string lastStage_;
  std::thread watcher_;
  std::atomic<bool> watcherStop_{false};
};

}  // namespace

const PhysicalRunTimings& physicalRunTimings() { return timings(); }
void setPhysicalRunTimings(const PhysicalRunTimings& value) { timings() = value; }

void continueFirstPhysicalAlpha(const OperationConfiguration& configuration, const std::string& configPath,
                                const V2AlphaBrokerReply& ready, BrokerConnection& proxy) {
  PhysicalRun(configuration, configPath, ready, proxy).run();
}

}  // namespace morve
