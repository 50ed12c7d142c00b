#include "core/append/append_orphan_cleanup.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/append/append_dispatcher.h"
#include "core/append/append_phase_transport.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace morve {

namespace {

std::function<double()> uptimeOr(std::function<double()> clock) {
  if (clock) return clock;
  return [] { return uptimeSeconds(); };
}

// The error's own text: a family error's case name.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

// The cleanup goes on past a step that fails; the daemon's log keeps why.
void logIgnored(std::string_view step, const std::exception& error) {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "append");
  log.error("APPEND_ORPHAN_CLEANUP " + std::string(step) + " failed: " + error.what());
}

}  // namespace

AppendOrphanCleanup::AppendOrphanCleanup(std::shared_ptr<AppendDispatcher> dispatcher,
                                         std::shared_ptr<SerialQueue> queue,
                                         std::shared_ptr<AppendPhaseTransport> transport,
                                         AppendOrphanCleanupSteps steps, AppendOrphanCleanupPace pace)
    : dispatcher_(std::move(dispatcher)),
      queue_(std::move(queue)),
      transport_(std::move(transport)),
      steps_(std::move(steps)),
      uptime_(uptimeOr(std::move(pace.uptime))),
      tick_(pace.tick),
      deadline_(pace.returnDeadlineSeconds),
      started_(uptime_()) {}

AppendOrphanCleanup::~AppendOrphanCleanup() = default;

void AppendOrphanCleanup::start() {
  if (begun_) return;
  begun_ = true;
  try {
    dispatcher_->failure(std::string(kOwnerLostReason));
  } catch (const std::exception& error) {
    logIgnored("failure record", error);
  }
  try {
    if (transport_) (void)transport_->cancelActiveConsumer(dispatcher_->binding());
  } catch (const std::exception& error) {
    logIgnored("consumer cancel", error);
  }
  timer_ = std::make_unique<DispatchTimer>(queue_, [self = shared_from_this()] { self->tick(); });
  timer_->startRepeating(std::chrono::nanoseconds::zero(), tick_);
}

void AppendOrphanCleanup::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

bool AppendOrphanCleanup::closeAndRelease() {
  if (closed_) return true;
  try {
    if (dispatcher_->snapshot().cleanup != AppendDispatcher::cleanupClosed) dispatcher_->closeMaster();
    steps_.releaseContext();
  } catch (...) {
    return false;
  }
  closed_ = true;
  return true;
}

void AppendOrphanCleanup::tick() {
  if (finished_ || !closeAndRelease()) return;
  std::exception_ptr failure;
  try {
    if (!steps_.observeReturn()) {
      // Strictly more than the deadline ends the wait.
      if (uptime_() - started_ <= deadline_) return;
      recordReturnFailure(std::string(kTimeout));
    }
    steps_.persist();
    finish();
    return;
  } catch (...) {
    failure = std::current_exception();
  }
  recordReturnFailure(describe(failure));
  try {
    steps_.persist();
  } catch (...) {
    return;
  }
  finish();
}

void AppendOrphanCleanup::recordReturnFailure(const std::string& reason) {
  if (lastReturnFailure_ == reason) return;
  lastReturnFailure_ = reason;
  try {
    dispatcher_->returnFailure(reason);
  } catch (const std::exception& error) {
    logIgnored("return failure record", error);
  }
}

void AppendOrphanCleanup::finish() {
  finished_ = true;
  // The handler may end its own timer; the object lives on in its holder.
  timer_.reset();
}

}  // namespace morve
