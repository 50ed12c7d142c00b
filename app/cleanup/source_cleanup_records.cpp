/*
 * Supplies the failure names, the facts about the system and the own process, and the budget that
 * limits a cleanup. A budget only moves from available to over: its deadline is fixed at
 * construction, and cancel, useUp and fail clear a flag that nothing here sets again.
 */
#include "app/cleanup/source_cleanup_records.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace morve::app {

const char* name(SourceCleanupFailure failure) {
  switch (failure) {
    case SourceCleanupFailure::unavailable: return "unavailable";
    case SourceCleanupFailure::malformed: return "malformed";
    case SourceCleanupFailure::limit: return "limit";
    case SourceCleanupFailure::expired: return "expired";
    case SourceCleanupFailure::unsupportedMapping: return "unsupportedMapping";
    case SourceCleanupFailure::incompleteDescriptor: return "incompleteDescriptor";
  }
  return "unavailable";
}

int currentOsMajor() {
  utsname names{};
  if (::uname(&names) != 0) return 0;
  // Reads the leading digits only, so "27.1.0" gives 27. A failed uname gives 0, which does not
  // match the required major.
  return std::atoi(names.release);
}

SourceCleanupSelf SourceCleanupSelf::current() { return {::getpid(), ::getuid(), ::geteuid()}; }

SourceCleanupBudget::SourceCleanupBudget(double seconds, Clock clock) : clock_(std::move(clock)) {
  // Not-a-number needs its own test, since it is not below 0 and std::min would pass it on.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  seconds = std::min(seconds, 2.0);
  std::lock_guard guard(lock_);
  deadline_ = clock_() + seconds;
}

bool SourceCleanupBudget::available() const {
  std::lock_guard guard(lock_);
  return availableLocked();
}

void SourceCleanupBudget::cancel() {
  std::lock_guard guard(lock_);
  active_ = false;
}

bool SourceCleanupBudget::useUp() {
  std::lock_guard guard(lock_);
  // Test and clearing share one lock, so of two callers at most one gets true.
  if (!availableLocked()) return false;
  active_ = false;
  return true;
}

void SourceCleanupBudget::fail(std::string cause) {
  std::lock_guard guard(lock_);
  active_ = false;
  failure_ = std::move(cause);
}

std::optional<std::string> SourceCleanupBudget::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

std::optional<std::int32_t> SourceCleanupBudget::withSignalPermission(
    const std::function<std::int32_t()>& body) const {
  std::lock_guard guard(lock_);
  if (!availableLocked()) return std::nullopt;
  // The lock is held while `body` runs, so a cancel from another thread waits for it and no body
  // starts after cancel has returned. `body` must not call this budget's locking methods, or it
  // would deadlock.
  return body();
}

double SourceCleanupBudget::uptimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace morve::app
