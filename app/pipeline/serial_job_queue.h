// One MORV job over several targets, strictly one after another: for each
// intent in order a preparation step gives a prepared target, a run step
// runs it, one report is kept, and the terminal and the policy decide
// whether the next intent may start. All state lives on one serial queue;
// steps answer on any thread, and an answer the queue no longer waits for
// is ignored. A job ends exactly once.
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/pipeline/serial_records.h"
#include "platform/dispatch.h"

namespace morve::app {

// Drives the job as a loop of callbacks: advance() asks for a preparation, prepared() checks it
// and starts the run, ran() stores the report, and afterTerminal() either moves the index on and
// calls advance() again or ends the job. Step callbacks do no work themselves but post to the
// serial queue, so the members need no lock. The stored completion doubles as the sign that the
// job is open: begin() sets it and end() clears it. Reports are added before the decision to go
// on, so the result includes the target that stopped the job.
template <typename Payload>
class RoroSerialMorvJobQueue : public std::enable_shared_from_this<RoroSerialMorvJobQueue<Payload>> {
  // Steers construction to create(), because the callbacks keep the queue alive through
  // shared_from_this().
  struct PrivateTag {};

 public:
  using Prepare = std::function<void(const RoroSerialTargetIntent&, RoroSerialCompletion<RoroSerialPreparation<Payload>>)>;
  using Run = std::function<void(const RoroSerialPrepared<Payload>&, std::function<void(RoroSerialTerminal)>)>;
  using Finished = std::function<void(RoroSerialJobResult)>;

  // A job must be enabled explicitly: with the default value it ends with featureDisabled before a
  // target is prepared.
  struct Settings {
    Uuid jobID = Uuid::random();
    std::optional<std::string> sourceSetReference;
    std::vector<RoroSerialTargetIntent> intents;
    bool enabled = false;
    RoroSerialQueuePolicy policy = RoroSerialQueuePolicy::conservative();
  };

  static std::shared_ptr<RoroSerialMorvJobQueue> create(Settings settings, Prepare prepare, Run run) {
    return std::make_shared<RoroSerialMorvJobQueue>(PrivateTag{}, std::move(settings), std::move(prepare), std::move(run));
  }

  RoroSerialMorvJobQueue(PrivateTag, Settings settings, Prepare prepare, Run run)
      : state_(SerialQueue::create("com.brindlemoss.morve.roro.serial-queue")),
        settings_(std::move(settings)),
        prepare_(std::move(prepare)),
        run_(std::move(run)) {}

  // Returns at once; `finished` is called on the queue at the job's end, or
  // at once with the reports so far when the queue was started before.
  void start(Finished finished) {
    // The lambda is mutable so that the completion can be moved on into begin().
    state_->async([self = this->shared_from_this(), finished = std::move(finished)]() mutable {
      self->begin(std::move(finished));
    });
  }

  void snapshot(std::function<void(RoroSerialJobSnapshot)> completion) {
    state_->async([self = this->shared_from_this(), completion = std::move(completion)] { completion(self->describe()); });
  }

 private:
  enum class Phase { idle, preparing, running };

  void begin(Finished finished) {
    // A second start answers its own caller only; the first caller's completion and the running
    // job stay untouched.
    if (started_) {
      finished(RoroSerialJobResult{reports_, RoroSerialQueueErrorCode::invalidTargetSet});
      return;
    }
    started_ = true;
    finished_ = std::move(finished);
    if (!settings_.enabled) return end(RoroSerialQueueErrorCode::featureDisabled);
    if (!validTargetSet(settings_.intents)) return end(RoroSerialQueueErrorCode::invalidTargetSet);
    advance();
  }

  void advance() {
    // Reached when each intent has ended in a way that let the job go on; no blocker means the job
    // is complete.
    if (nextIndex_ >= settings_.intents.size()) return end(std::nullopt);
    phase_ = Phase::preparing;
    const RoroSerialTargetIntent intent = settings_.intents[nextIndex_];
    prepare_(intent, [self = this->shared_from_this(), intent](RoroSerialStepResult<RoroSerialPreparation<Payload>> answer) {
      self->state_->async([self, intent, answer = std::move(answer)] { self->prepared(intent, answer); });
    });
  }

  void prepared(const RoroSerialTargetIntent& intent, const RoroSerialStepResult<RoroSerialPreparation<Payload>>& answer) {
    // Drops an answer that comes after the job has ended or while no preparation is awaited, such
    // as a second answer during the run.
    if (!finished_ || phase_ != Phase::preparing) return;
    if (const auto* error = std::get_if<std::exception_ptr>(&answer)) {
      // No operation or token is known here, so the report carries only the target and the error
      // text.
      reports_.push_back({intent.id, std::nullopt, std::nullopt, std::nullopt, problemText(*error)});
      phase_ = Phase::idle;
      return end(RoroSerialQueueErrorCode::handoffRejected);
    }
    const auto& preparation = std::get<RoroSerialPreparation<Payload>>(answer);
    const RoroSerialPrepared<Payload>& prepared = preparation.prepared;
    // Checked before the cancellation below, so a cancelled target also uses up its operation and
    // token for the rest of the job.
    if (!acceptIdentity(prepared)) {
      reports_.push_back({intent.id, prepared.operation, prepared.targetToken, std::nullopt,
                          std::string(kDuplicateOrEmptyOperationIdentity)});
      phase_ = Phase::idle;
      return end(RoroSerialQueueErrorCode::duplicateOperationOrToken);
    }
    // The run step is skipped, and the cancellation goes through the same policy decision as a
    // finished run.
    if (preparation.kind == RoroSerialPreparation<Payload>::Kind::cancelledBeforeEffect) {
      phase_ = Phase::idle;
      const auto terminal = RoroSerialTerminal::destructiveConfirmationCancelledBeforeEffect();
      reports_.push_back({intent.id, prepared.operation, prepared.targetToken, terminal, std::nullopt});
      return afterTerminal(terminal);
    }
    phase_ = Phase::running;
    // The run step gets a reference into this shared copy, which stays in place until ran() or
    // end() releases it; snapshots read the operation and token from it meanwhile.
    activePrepared_ = std::make_shared<RoroSerialPrepared<Payload>>(prepared);
    run_(*activePrepared_, [self = this->shared_from_this(), intent, prepared](RoroSerialTerminal terminal) {
      self->state_->async([self, intent, prepared, terminal] { self->ran(intent, prepared, terminal); });
    });
  }

  // An empty token adds nothing; the operation is recorded before the token
  // is looked up, and the token only when the operation was new.
  bool acceptIdentity(const RoroSerialPrepared<Payload>& prepared) {
    if (prepared.targetToken.empty()) return false;
    // If operation A used token T, operation B with T is refused by the token set, though B itself
    // has been recorded by then.
    if (!operations_.insert(prepared.operation.lowercase()).second) return false;
    return tokens_.insert(prepared.targetToken).second;
  }

  void ran(const RoroSerialTargetIntent& intent, const RoroSerialPrepared<Payload>& prepared, RoroSerialTerminal terminal) {
    if (!finished_ || phase_ != Phase::running) return;
    phase_ = Phase::idle;
    activePrepared_.reset();
    reports_.push_back({intent.id, prepared.operation, prepared.targetToken, terminal, std::nullopt});
    afterTerminal(terminal);
  }

  void afterTerminal(const RoroSerialTerminal& terminal) {
    using Kind = RoroSerialTerminal::Kind;
    // Comes before the policy, so no policy setting can carry the job past an unsafe terminal.
    if (!terminal.safeToAdvance()) return end(RoroSerialQueueErrorCode::unsafePreviousTerminal);
    if (terminal.kind() != Kind::success) {
      // Both kinds of cancellation before any effect follow the rule for cancelled targets. With
      // three targets, a safe failure of the second and stopJob for failures, the job ends with
      // two reports and stoppedByPolicy.
      const RoroSerialContinuation rule =
          terminal.kind() == Kind::failed ? settings_.policy.afterSafeFailure : settings_.policy.afterCancelled;
      if (rule == RoroSerialContinuation::stopJob) return end(RoroSerialQueueErrorCode::stoppedByPolicy);
    }
    ++nextIndex_;
    advance();
  }

  void end(std::optional<RoroSerialQueueErrorCode> blocker) {
    // The reports are copied and not moved, since later snapshots and a repeated start still read
    // them.
    RoroSerialJobResult result{reports_, blocker};
    lastResult_ = result;
    Finished finished = std::move(finished_);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly; the other
    // methods test it to see whether the job is open. It is cleared before the completion runs, so
    // the job already counts as ended then.
    finished_ = nullptr;
    activePrepared_.reset();
    if (finished) finished(std::move(result));
  }

  RoroSerialJobSnapshot describe() const {
    std::optional<std::string> current;
    // After the end no target is current, even though the index may still point at the one that
    // stopped the job.
    if (finished_ && nextIndex_ < settings_.intents.size()) current = settings_.intents[nextIndex_].id;
    RoroSerialJobSnapshot snapshot{settings_.jobID, settings_.sourceSetReference, {}, current, aggregate()};
    for (const RoroSerialTargetIntent& intent : settings_.intents) {
      snapshot.orderedTargets.push_back(describe(intent, current));
    }
    return snapshot;
  }

  RoroSerialTargetSnapshot describe(const RoroSerialTargetIntent& intent, const std::optional<std::string>& current) const {
    RoroSerialTargetSnapshot target;
    target.targetID = intent.id;
    target.selectionReference = intent.selectionReference;
    // Finding the first match is enough because begin() refuses a target set with repeated
    // identifiers.
    const auto report = std::find_if(reports_.begin(), reports_.end(),
                                     [&](const RoroSerialTargetReport& entry) { return entry.targetID == intent.id; });
    const RoroSerialPrepared<Payload>* active = current == intent.id ? activePrepared_.get() : nullptr;
    if (report != reports_.end()) {
      target.operation = report->operation;
      target.targetToken = report->targetToken;
      target.canonicalResult = report->terminal;
      target.hostReturned = report->terminal ? report->terminal->hostReturned() : std::nullopt;
      // A report without a terminal comes from a rejected preparation or a refused identity, and
      // is shown as failed.
      target.state = report->terminal ? stateOf(*report->terminal) : RoroSerialTargetState::failed;
    } else if (current == intent.id) {
      target.state = phase_ == Phase::running ? RoroSerialTargetState::running : RoroSerialTargetState::preparing;
    }
    if (report == reports_.end() && active != nullptr) {
      target.operation = active->operation;
      target.targetToken = active->targetToken;
    }
    return target;
  }

  static RoroSerialTargetState stateOf(const RoroSerialTerminal& terminal) {
    switch (terminal.kind()) {
      case RoroSerialTerminal::Kind::success: return RoroSerialTargetState::success;
      case RoroSerialTerminal::Kind::failed: return RoroSerialTargetState::failed;
      // Covers an ordinary cancellation and both cancellations before any effect.
      default: return RoroSerialTargetState::cancelled;
    }
  }

  RoroSerialAggregateState aggregate() const {
    if (!started_) return RoroSerialAggregateState::waiting;
    // The order matters: an open job has no last result yet and would otherwise be taken for
    // complete.
    if (finished_) return RoroSerialAggregateState::running;
    return lastResult_ && lastResult_->blocker ? RoroSerialAggregateState::stopped : RoroSerialAggregateState::complete;
  }

  std::shared_ptr<SerialQueue> state_;
  const Settings settings_;
  const Prepare prepare_;
  const Run run_;

  // Index of the target in progress; it moves on only after a terminal that lets the job continue.
  std::size_t nextIndex_ = 0;
  std::vector<RoroSerialTargetReport> reports_;
  std::set<std::string> operations_;
  std::set<std::string> tokens_;
  bool started_ = false;
  Phase phase_ = Phase::idle;
  Finished finished_;
  std::shared_ptr<RoroSerialPrepared<Payload>> activePrepared_;
  std::optional<RoroSerialJobResult> lastResult_;
};

}  // namespace morve::app
