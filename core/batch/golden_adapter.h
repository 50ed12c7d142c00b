// The adapter between one batch's scheduler and a single-target port. Down,
// it runs the scheduler operations that yield actions and turns each action
// into at most one port call. Up, it admits an event for a job only under
// the job's route and route token, with a fresh event identifier and the job
// in a state that fits the event, and feeds it to the scheduler.
//
// One recursive lock is held around every scheduler call and every port
// call, so the lock order is adapter, then scheduler; a port that calls back
// into the adapter on the same thread does not deadlock. The adapter reads
// no clock and keeps nothing on disk: a new adapter for the same batch has
// new route tokens and an empty replay set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/golden_adapter_records.h"
#include "core/batch/serial_scheduler.h"

namespace morve {

// The refusal codes of `receive`, in the order of its tests.
inline constexpr std::string_view kAdapterRoute = "ADAPTER_ROUTE";
inline constexpr std::string_view kAdapterKey = "ADAPTER_KEY";
inline constexpr std::string_view kAdapterRouteToken = "ADAPTER_ROUTE_TOKEN";
inline constexpr std::string_view kAdapterEventEmpty = "ADAPTER_EVENT_EMPTY";
inline constexpr std::string_view kAdapterEventReplay = "ADAPTER_EVENT_REPLAY";
inline constexpr std::string_view kAdapterJob = "ADAPTER_JOB";
inline constexpr std::string_view kAdapterJobState = "ADAPTER_JOB_STATE";
inline constexpr std::string_view kAdapterWriterProof = "ADAPTER_WRITER_PROOF";
inline constexpr std::string_view kAdapterVerifierProof = "ADAPTER_VERIFIER_PROOF";
// The failure reason of a "fatal" event that carries none.
inline constexpr std::string_view kGoldenFatal = "GOLDEN_FATAL";

// The single-target side of a batch. Each operation acts on the context's
// target and cannot fail towards the adapter: a port keeps its own refusals
// (a context it does not know, a repeated start) to itself.
class GoldenSingleTargetPort {
 public:
  virtual ~GoldenSingleTargetPort() = default;
  virtual void startWriter(const GoldenSingleTargetContext& context) noexcept = 0;
  virtual void startVerifier(const GoldenSingleTargetContext& context) noexcept = 0;
  virtual void cancel(const GoldenSingleTargetContext& context) noexcept = 0;
  // Hands the target back to the host: after a verified run ("returnTarget")
  // and when a stopped job gives up its capture ("releaseCapture").
  virtual void release(const GoldenSingleTargetContext& context) noexcept = 0;
};

// What became of one event handed to `receive`. The two answers are kept
// apart on purpose: an event can reach the scheduler and still not be taken
// (a barrier with a flag missing stops the batch instead; a stale sequence
// is refused), so `delivered` must never stand for `accepted`.
struct AdapterDelivery {
  // The event passed every test of the adapter and reached the scheduler;
  // its identifier is spent. False: refused by the adapter, with the code in
  // `lastRejection()` (none for a "return" event without its proof).
  bool delivered = false;
  // The scheduler took the event: a writer barrier or verification proof
  // moved the job on, a failure was recorded against the job, a progress
  // value or host return was accepted.
  bool accepted = false;
};

class GoldenLunket {
 public:
  // Makes one route per grant of the scheduler, each with a new token.
  GoldenLunket(std::shared_ptr<SerialScheduler> scheduler, std::shared_ptr<GoldenSingleTargetPort> port);

  GoldenLunket(const GoldenLunket&) = delete;
  GoldenLunket& operator=(const GoldenLunket&) = delete;

  // One route per job, in job order; the same list on every call.
  const std::vector<AdapterRoute>& registrations() const { return routeList_; }

  // Activation, then dispatch. The scheduler's SchedulerError passes through
  // unchanged and nothing is dispatched.
  void advance(const TargetIdentity& observation, std::string_view providerEpoch, double now);
  void cancel(double now);
  void cancelTarget(const CallbackKey& key, double now);
  void invalidate(const CallbackKey& key, std::string_view reason, FailureScope scope, double now);
  void invalidate(const CallbackKey& key, std::string_view reason, double now);

  // Admits one event; never throws.
  AdapterDelivery receive(const AdapterEvent& event, double now);

  // Refused actions plus refused events.
  std::int64_t rejectedEvents() const;
  // The code of the most recent `receive` refusal, cleared by every call.
  std::optional<std::string> lastRejection() const;
  const std::shared_ptr<SerialScheduler>& scheduler() const { return scheduler_; }

 private:
  AdapterDelivery refuse(std::string_view code);
  void dispatch(const std::vector<SchedulerAction>& actions);
  AdapterDelivery deliver(const AdapterEvent& event, const JobRecord& job, double now);

  const std::shared_ptr<SerialScheduler> scheduler_;
  const std::shared_ptr<GoldenSingleTargetPort> port_;
  mutable std::recursive_mutex lock_;
  std::vector<AdapterRoute> routeList_;
  std::map<std::string, AdapterRoute, std::less<>> routes_;
  std::set<std::string, std::less<>> seen_;
  std::int64_t rejected_ = 0;
  std::optional<std::string> lastRejection_;
};

}  // namespace morve
