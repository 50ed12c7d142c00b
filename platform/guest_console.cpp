/*
 * Recognizes the kernel's stall reports line by line and judges from them whether console output
 * shows progress. feed() cuts the arriving bytes into lines, keeping an unfinished one in
 * pending_, and judgeLine() sorts each whole line. The reporting_ state carries over from line to
 * line and from call to call, so the bytes must be fed in the order they came.
 */
#include "platform/guest_console.h"

#include <algorithm>

namespace morve {

const char* name(KernelStall stall) {
  switch (stall) {
    case KernelStall::softLockup: return "soft lockup";
    case KernelStall::rcuStall: return "RCU stall";
    case KernelStall::hungTask: return "hung task";
    case KernelStall::workqueueLockup: return "workqueue lockup";
  }
  return "unknown";
}

namespace {

// The length of the "[ seconds] " stamp at the start of `line`, or 0.
std::size_t stampLength(std::string_view line) {
  if (!line.starts_with('[')) return 0;
  const std::size_t end = line.find("] ");
  // For "[   12.345678] x" the bracket is found at 13 and the stamp is 15 long; "[] " has its
  // bracket at 1 and is refused, since it holds no time.
  if (end == std::string_view::npos || end < 2) return 0;
  if (line.substr(1, end - 1).find_first_not_of(" 0123456789.") != std::string_view::npos) return 0;
  return end + 2;
}

}  // namespace

bool kernelStamped(std::string_view line) { return stampLength(line) != 0; }

std::optional<KernelStall> kernelStallReport(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A line may come without a stamp and is then matched from its first character, but one that
  // opens with a bracket must carry a valid stamp.
  if (line.starts_with('[')) {
    const std::size_t stamp = stampLength(line);
    if (stamp == 0) return std::nullopt;
    line.remove_prefix(stamp);
  }
  if (line.starts_with("watchdog: BUG: soft lockup - CPU#")) return KernelStall::softLockup;
  if (line.starts_with("rcu: INFO: rcu_") &&
      (line.ends_with(" self-detected stall on CPU") || line.ends_with(" detected stalls on CPUs/tasks:"))) {
    return KernelStall::rcuStall;
  }
  if (line.starts_with("INFO: task ") && line.find(" blocked for more than ") != std::string_view::npos &&
      line.ends_with(" seconds.")) {
    return KernelStall::hungTask;
  }
  if (line.starts_with("BUG: workqueue lockup - pool")) return KernelStall::workqueueLockup;
  return std::nullopt;
}

bool GuestConsoleProgress::feed(std::string_view bytes) {
  bool progress = false;
  for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
    if (pending_.empty()) {
      // judgeLine() stands first so that it runs even when progress is already known: it updates
      // reporting_ and the first stall, which a short-circuit would skip.
      progress = judgeLine(bytes.substr(0, end)) || progress;
    } else {
      pending_.append(bytes.substr(0, end));
      progress = judgeLine(pending_) || progress;
      pending_.clear();
    }
  }
  // A line that never ends is no kernel report: keep only its start.
  pending_.append(bytes.substr(0, kLongestLine - std::min(kLongestLine, pending_.size())));
  // Here `bytes` is only the unfinished tail, and reporting_ is as the last whole line left it.
  return progress || (!bytes.empty() && !reporting_);
}

bool GuestConsoleProgress::judgeLine(std::string_view line) {
  if (const std::optional<KernelStall> stall = kernelStallReport(line)) {
    reporting_ = true;
    if (!firstStall_) {
      firstStall_ = stall;
      firstStallLine_ = std::string(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    }
    return false;
  }
  // A line without a stamp, even an empty one, ends the report; stamped lines after it count as
  // progress again.
  if (reporting_ && kernelStamped(line)) return false;
  reporting_ = false;
  return true;
}

}  // namespace morve
