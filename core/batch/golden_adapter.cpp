/*
 * Carries orders from the scheduler to a port that works on single targets, and events about that
 * work back to the scheduler. Outward, advance, cancel, cancelTarget and invalidate ask the
 * scheduler and dispatch the actions it answers with. Inward, receive checks an event against its
 * route, the ids already seen and the job's state; deliver then passes it on and dispatches
 * whatever follows. These entry points take lock_, and dispatch, refuse and deliver rely on it
 * being held.
 */
#include "core/batch/golden_adapter.h"

#include <algorithm>
#include <utility>

#include "platform/uuid.h"

namespace morve {

namespace {

// Tells which job states an event type may arrive in. An unknown type fits none, so receive
// refuses it, and the last branch of deliver is left with progress events alone.
bool stateAdmits(std::string_view type, JobState state) {
  if (type == kWriterEvent) return state == JobState::active;
  if (type == kVerifyEvent) return state == JobState::verifying;
  // A return is also admitted in recoveryRequired, so a job in recovery can still have its target
  // returned.
  if (type == kReturnEvent) return state == JobState::returning || state == JobState::recoveryRequired;
  if (type == kFatalEvent || type == kProgressEvent) {
    return state == JobState::active || state == JobState::verifying;
  }
  return false;
}

}  // namespace

GoldenLunket::GoldenLunket(std::shared_ptr<SerialScheduler> scheduler,
                           std::shared_ptr<GoldenSingleTargetPort> port)
    : scheduler_(std::move(scheduler)), port_(std::move(port)) {
  for (const TargetGrant& grant : scheduler_->grants()) {
    // Every granted job gets a random token of its own, which an event must repeat. The route is
    // kept twice: in the map for lookup by operationId, and in the list in the order of the
    // grants.
    AdapterRoute route{grant.key, Uuid::random().uppercase()};
    routes_.emplace(grant.key.operationId, route);
    routeList_.push_back(std::move(route));
  }
}

// Runs with lock_ held, including the calls into the port. An action that cannot be matched is
// counted and skipped, and the ones after it still run.
void GoldenLunket::dispatch(const std::vector<SchedulerAction>& actions) {
  const BatchSpec& spec = scheduler_->spec();
  for (const SchedulerAction& action : actions) {
    const auto job = std::find_if(spec.jobs.begin(), spec.jobs.end(), [&](const JobSpec& candidate) {
      return candidate.operationId == action.key.operationId;
    });
    const auto route = routes_.find(action.key.operationId);
    // The lookups go by operationId alone, so the full key is compared as well: an action for
    // another attempt of the same job does not reach the port.
    if (job == spec.jobs.end() || route == routes_.end() || route->second.key != action.key) {
      ++rejected_;
      continue;
    }
    const GoldenSingleTargetContext context{job->operationId, action.handleId, job->target,
                                            spec.filesystem,  spec.volumeLabelPolicy, job->prepEvidence};
    if (action.type == kStartGoldenAction) {
      port_->startWriter(context);
    } else if (action.type == kStartVerifierAction) {
      port_->startVerifier(context);
    } else if (action.type == kCancelGoldenAction) {
      port_->cancel(context);
    } else if (action.type == kReturnTargetAction || action.type == kReleaseCaptureAction) {
      // Returning a target and releasing a capture are the same call for the port.
      port_->release(context);
    } else {
      ++rejected_;
    }
  }
}

void GoldenLunket::advance(const TargetIdentity& observation, std::string_view providerEpoch, double now) {
  const std::lock_guard guard(lock_);
  dispatch(scheduler_->activate(observation, providerEpoch, now));
}

void GoldenLunket::cancel(double now) {
  const std::lock_guard guard(lock_);
  dispatch(scheduler_->cancel(now));
}

void GoldenLunket::cancelTarget(const CallbackKey& key, double now) {
  const std::lock_guard guard(lock_);
  dispatch(scheduler_->cancelTarget(key, now));
}

void GoldenLunket::invalidate(const CallbackKey& key, std::string_view reason, FailureScope scope, double now) {
  const std::lock_guard guard(lock_);
  dispatch(scheduler_->invalidated(key, reason, scope, now));
}

// Takes no lock itself, because the overload it calls does; locking here too would lock twice.
// Without a stated scope the failure counts as shared.
void GoldenLunket::invalidate(const CallbackKey& key, std::string_view reason, double now) {
  invalidate(key, reason, FailureScope::shared, now);
}

AdapterDelivery GoldenLunket::refuse(std::string_view code) {
  ++rejected_;
  lastRejection_ = std::string(code);
  return {};
}

AdapterDelivery GoldenLunket::receive(const AdapterEvent& event, double now) {
  const std::lock_guard guard(lock_);
  // Clears the code of the previous event, so that an event which goes through leaves none behind.
  lastRejection_.reset();
  const auto route = routes_.find(event.key.operationId);
  if (route == routes_.end()) return refuse(kAdapterRoute);
  // The checks run from route to state, and the first that fails gives the code. An event with a
  // known operationId but another attemptId stops here, before its token is looked at.
  if (route->second.key != event.key) return refuse(kAdapterKey);
  if (route->second.routeToken != event.routeToken) return refuse(kAdapterRouteToken);
  if (event.eventId.empty()) return refuse(kAdapterEventEmpty);
  if (seen_.contains(event.eventId)) return refuse(kAdapterEventReplay);
  // The job pointer below leads into this local snapshot, which therefore has to live until
  // deliver has returned.
  const SchedulerSnapshot snapshot = scheduler_->snapshot();
  const JobRecord* job = snapshot.job(event.key.operationId);
  if (job == nullptr) return refuse(kAdapterJob);
  if (!stateAdmits(event.type, job->state)) return refuse(kAdapterJobState);
  return deliver(event, *job, now);
}

AdapterDelivery GoldenLunket::deliver(const AdapterEvent& event, const JobRecord& job, double now) {
  // The scheduler wants exactly the next sequence; taking it from the
  // snapshot means only a caller driving the scheduler directly in between
  // can make it stale, and then the scheduler refuses and counts it.
  const std::uint64_t sequence = job.lastSequence + 1;
  SchedulerAnswer answer;
  if (event.type == kWriterEvent) {
    // A missing proof is refused before the event id is recorded, so the same id can be sent again
    // with the proof attached.
    if (!event.writer) return refuse(kAdapterWriterProof);
    answer = scheduler_->writerFinished(event.key, sequence, *event.writer, now);
  } else if (event.type == kVerifyEvent) {
    if (!event.verifier) return refuse(kAdapterVerifierProof);
    answer = scheduler_->verified(event.key, sequence, *event.verifier, now);
  } else if (event.type == kFatalEvent) {
    // A fatal event without a reason is reported as kGoldenFatal, and its failure has shared
    // scope.
    answer = scheduler_->failed(event.key, sequence, event.reason.value_or(std::string(kGoldenFatal)),
                                FailureScope::shared, now);
  } else if (event.type == kReturnEvent) {
    if (!event.returned) {
      ++rejected_;
      return {};
    }
    ReturnDisposition disposition = scheduler_->returned(event.key, sequence, *event.returned, event.report, now);
    answer = SchedulerAnswer{disposition.accepted, std::move(disposition.actions)};
  } else {
    // Progress brings no actions, so the dispatch below has nothing to do.
    answer.accepted = scheduler_->progress(event.key, sequence, event.progress);
  }
  // The id is recorded once the scheduler has answered, even when it declined. Sending the same id
  // again is then a replay, so a new try needs a new id.
  seen_.insert(event.eventId);
  dispatch(answer.actions);
  // The first value says that the event reached the scheduler, the second whether the scheduler
  // accepted it.
  return AdapterDelivery{true, answer.accepted};
}

// Counts refused events and undeliverable actions together. An event the scheduler itself declined
// is not added here; it shows in the second value of the delivery.
std::int64_t GoldenLunket::rejectedEvents() const {
  const std::lock_guard guard(lock_);
  return rejected_;
}

std::optional<std::string> GoldenLunket::lastRejection() const {
  const std::lock_guard guard(lock_);
  return lastRejection_;
}

}  // namespace morve
