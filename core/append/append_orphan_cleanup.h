// Finishes an append whose owning client went away: marks it failed, asks
// the running phase's guest to stop, closes the broker's master descriptor,
// releases the broker's append context, waits for the drive to come back to
// the host and writes the cleanup receipt and report. It writes nothing to
// the target; the failure reason says that its staging area needs looking
// at.
//
// Every step runs on the broker core's state queue, driven by a repeating
// timer (first tick at once). A step that cannot be done yet is tried again
// at the next tick; nothing thrown by the steps escapes a tick.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.h"

namespace morve {

class AppendDispatcher;
class AppendPhaseTransport;

// What binds the cleanup to the broker's state; each may throw.
struct AppendOrphanCleanupSteps {
  // Releases the broker's append context (after the master was closed).
  std::function<void()> releaseContext;
  // One host-return observation: true once the return is proven (or was
  // sealed failed before, as for a drive that was pulled out).
  std::function<bool()> observeReturn;
  // Writes the cleanup receipt and report.
  std::function<void()> persist;
};

// The clock and the pace; the system's uptime, one second and five minutes
// unless a test sets its own.
struct AppendOrphanCleanupPace {
  std::function<double()> uptime;
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  double returnDeadlineSeconds = 300;
};

class AppendOrphanCleanup : public std::enable_shared_from_this<AppendOrphanCleanup> {
 public:
  static constexpr std::string_view kOwnerLostReason = "APP_OWNER_LOST_STAGING_REQUIRES_INSPECTION";
  static constexpr std::string_view kTimeout = "TIMEOUT";

  // Records the uptime now as the start of the return deadline; starts
  // nothing.
  AppendOrphanCleanup(std::shared_ptr<AppendDispatcher> dispatcher, std::shared_ptr<SerialQueue> queue,
                      std::shared_ptr<AppendPhaseTransport> transport, AppendOrphanCleanupSteps steps,
                      AppendOrphanCleanupPace pace = {});
  ~AppendOrphanCleanup();
  AppendOrphanCleanup(const AppendOrphanCleanup&) = delete;
  AppendOrphanCleanup& operator=(const AppendOrphanCleanup&) = delete;

  // Records the owner-lost failure, asks the transport to cancel the active
  // consumer (its answer and its error are ignored) and starts the ticks. A
  // second call does nothing. The running timer keeps the object alive
  // until the cleanup finished or stop() was called.
  void start();
  // Stops the ticks for good (service recovery). On the queue.
  void stop();

  // On the queue: the receipt was written and the ticks ended.
  bool finished() const { return finished_; }
  // On the queue: the master was closed and the context released.
  bool closed() const { return closed_; }

 private:
  void tick();
  // The first steps, once: false while they cannot be done yet.
  bool closeAndRelease();
  // Records `reason` as the return failure unless it is the one recorded
  // last: a persist that keeps failing for the same reason does not add a
  // diagnostic every second.
  void recordReturnFailure(const std::string& reason);
  void finish();

  const std::shared_ptr<AppendDispatcher> dispatcher_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<AppendPhaseTransport> transport_;
  const AppendOrphanCleanupSteps steps_;
  const std::function<double()> uptime_;
  const std::chrono::nanoseconds tick_;
  const double deadline_;
  const double started_;
  std::unique_ptr<DispatchTimer> timer_;
  bool begun_ = false;
  bool closed_ = false;
  bool finished_ = false;
  std::optional<std::string> lastReturnFailure_;
};

}  // namespace morve
