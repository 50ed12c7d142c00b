// Creation of the batch engine, the lookups its operations share, and the
// transport failure. Stage receipts and callbacks are in bridge_stages.cpp,
// reports, cleanup receipts and returns in bridge_returns.cpp.
#include "core/bridge/native_serial_bridge.h"

#include <set>
#include <utility>

namespace morve {

namespace {

void requireBinding(bool condition) {
  if (!condition) throw S4ReceiptError(S4ReceiptErrorCode::binding);
}

// The contexts must describe the batch's jobs one to one, in job order.
const BatchSpec& requireContextsMatch(const BatchSpec& spec, const std::vector<S4JobContext>& contexts) {
  requireBinding(contexts.size() == spec.jobs.size());
  std::set<std::string> handles;
  for (std::size_t position = 0; position < contexts.size(); ++position) {
    requireBinding(contexts[position].slot == static_cast<std::int64_t>(position));
  }
  for (const S4JobContext& context : contexts) requireBinding(handles.insert(context.masterHandleId).second);
  for (std::size_t position = 0; position < contexts.size(); ++position) {
    const S4JobContext& context = contexts[position];
    const JobSpec& job = spec.jobs[position];
    requireBinding(context.key.batchId == spec.batchId && context.key.jobId == job.jobId &&
                   context.key.attemptId == job.attemptId && context.key.operationId == job.operationId &&
                   context.target == job.target);
  }
  return spec;
}

}  // namespace

S4NativeSerialBridge::S4NativeSerialBridge(const BatchSpec& spec, std::vector<S4JobContext> contexts,
                                           std::string epoch, std::shared_ptr<S4NativeCommandChannel> channel)
    : scheduler_(std::make_shared<SerialScheduler>(requireContextsMatch(spec, contexts))),
      port_(std::make_shared<S4PhysicalGoldenPort>(contexts, std::move(channel), spec.filesystem,
                                                   spec.volumeLabelPolicy, spec.executionPolicy == "Parallel")),
      adapter_(std::make_shared<GoldenLunket>(scheduler_, port_)),
      stages_(epoch, contexts),
      receipts_(epoch, contexts),
      lifetime_(contexts),
      epoch_(std::move(epoch)) {
  for (S4JobContext& context : contexts) {
    std::string operation = context.key.operationId;
    contexts_.emplace(std::move(operation), std::move(context));
  }
  for (const AdapterRoute& registration : adapter_->registrations()) {
    routes_.emplace(registration.key.operationId, registration);
  }
}

const S4JobContext* S4NativeSerialBridge::storedContext(std::string_view operationId) const {
  const auto found = contexts_.find(operationId);
  return found == contexts_.end() ? nullptr : &found->second;
}

const AdapterRoute* S4NativeSerialBridge::route(std::string_view operationId) const {
  const auto found = routes_.find(operationId);
  return found == routes_.end() ? nullptr : &found->second;
}

std::optional<JobRecord> S4NativeSerialBridge::jobRecord(std::string_view operationId) const {
  const SchedulerSnapshot snapshot = scheduler_->snapshot();
  const JobRecord* job = snapshot.job(operationId);
  if (job == nullptr) return std::nullopt;
  return *job;
}

std::string S4NativeSerialBridge::keptFailure(std::string_view operationId, std::string_view reason) const {
  const std::optional<JobRecord> job = jobRecord(operationId);
  const bool failedAlready = job && job->state == JobState::returning && job->outcome == Outcome::failed &&
                             job->reason && !job->reason->empty();
  return failedAlready ? *job->reason : std::string(reason);
}

// A reason of one target's class (its runtime client ended) stops that job
// alone where the batch allows it; any other stops the batch. A job that
// already failed, for a reason of its own or the batch's, keeps that reason:
// the lost channel only means that its return can no longer be proven, so
// the job stands in recovery instead of waiting in `returning` for good.
void S4NativeSerialBridge::transportFailed(const S4JobContext& context, std::string_view reason, double now) {
  const S4JobContext* stored = storedContext(context.key.operationId);
  requireBinding(stored != nullptr && *stored == context);
  const std::string why = keptFailure(context.key.operationId, reason);
  adapter_->invalidate(context.key, why, isTargetFailureClass(reason) ? FailureScope::target : FailureScope::shared,
                       now);
  const std::optional<JobRecord> after = jobRecord(context.key.operationId);
  if (after && after->state == JobState::returning) scheduler_->recoveryBlocked(context.key, why);
}

}  // namespace morve
