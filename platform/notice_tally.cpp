/*
 * Holds one record per user: when a notice was last told and how many were left out since.
 * notice() decides under the lock but builds and logs the line after releasing it, so a slow log
 * does not hold up other threads.
 */
#include "platform/notice_tally.h"

#include <string>

#include "platform/clock.h"

namespace morve {

namespace {

constexpr std::size_t kForgetAbove = 64;

}  // namespace

NoticeTally::NoticeTally(Logger log, std::chrono::milliseconds interval)
    : NoticeTally(std::move(log), interval, [] { return uptimeMilliseconds(); }) {}

NoticeTally::NoticeTally(Logger log, std::chrono::milliseconds interval, Clock now)
    : log_(std::move(log)),
      interval_(static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0))),
      now_(std::move(now)) {}

void NoticeTally::notice(uid_t user, std::string_view message) {
  const std::uint64_t now = now_();
  std::uint64_t leftOut = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto [entry, first] = told_.try_emplace(user, Told{.at = now});
    if (!first) {
      // With an interval of 60000, notices at 1000, 2000 and 61000 give one told, one counted and
      // one told with "1 more": a gap of exactly the interval is enough.
      if (now - entry->second.at < interval_) {
        ++entry->second.leftOut;
        return;
      }
      leftOut = entry->second.leftOut;
      entry->second = Told{.at = now};
    }
    if (told_.size() > kForgetAbove) forgetQuiet(now);
  }
  std::string line = std::string(message) + " (user " + std::to_string(user);
  if (leftOut != 0) {
    line += "; " + std::to_string(leftOut) + " more of this user's notices left out since the last one told";
  }
  log_.notice(line + ")");
}

void NoticeTally::forgetQuiet(std::uint64_t now) {
  for (auto entry = told_.begin(); entry != told_.end();) {
    // A user with notices left out is kept, or the count would be lost before it was told.
    entry = now - entry->second.at >= interval_ && entry->second.leftOut == 0 ? told_.erase(entry) : std::next(entry);
  }
}

}  // namespace morve
