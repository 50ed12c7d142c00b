// A phase transport that admits whatever it is asked to and records it: the
// test says whether a phase is active and what the status and progress are,
// and runs the phase itself when it needs a retired transcript.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/append/append_phase_transport.h"
#include "core/model/broker_error.h"

namespace morve::append_test {

class FakePhaseTransport : public AppendPhaseTransport {
 public:
  struct Start {
    Json request;
    std::optional<Bytes> baseline;
    std::uint64_t rdev = 0;
  };

  void start(const std::shared_ptr<V2BrokerCore>&, const std::shared_ptr<AppendDispatcher>&,
             const AppendDispatchBinding&, const V2ValidatedPeer&, const Json& request, const Bytes&,
             const std::optional<Bytes>& baseline, std::uint64_t rdev, bool, AppendPhaseRetiredHook) override {
    if (duringStart) duringStart();
    const std::lock_guard guard(mutex_);
    starts.push_back({request, baseline, rdev});
  }
  AppendPhaseStatus status() const override {
    const std::lock_guard guard(mutex_);
    return phaseStatus;
  }
  std::uint64_t revision() const override { return phaseRevision; }
  std::optional<AppendVisualProgressSample> visualProgress() const override {
    const std::lock_guard guard(mutex_);
    return progress;
  }
  bool cancelActiveConsumer(const AppendDispatchBinding&) override {
    ++cancels;
    if (cancelFails) throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
    return active;
  }
  bool recoveryReady() const override { return !active; }
  void completeRecovery() override {
    if (active) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    ++recoveries;
  }

  std::vector<Start> startsSeen() const {
    const std::lock_guard guard(mutex_);
    return starts;
  }

  // Runs inside every start, before it is recorded.
  std::function<void()> duringStart;
  std::atomic<bool> active = false;
  std::atomic<bool> cancelFails = false;
  std::atomic<int> cancels = 0;
  std::atomic<int> recoveries = 0;
  std::atomic<std::uint64_t> phaseRevision = 0;
  AppendPhaseStatus phaseStatus;
  std::optional<AppendVisualProgressSample> progress;

 private:
  mutable std::mutex mutex_;
  std::vector<Start> starts;
};

}  // namespace morve::append_test
