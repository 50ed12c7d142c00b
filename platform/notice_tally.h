// Notices any local user can make happen as often as they like (a request
// not read, a reply not sent, a connection over their share): each user's
// are counted and told in the log at most once per interval, so that no one
// can flood the log, and the next one told says how many were left out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/log.h"

namespace morve {

class NoticeTally {
 public:
  // Milliseconds of system uptime.
  using Clock = std::function<std::uint64_t()>;

  NoticeTally(Logger log, std::chrono::milliseconds interval);
  NoticeTally(Logger log, std::chrono::milliseconds interval, Clock now);

  // Tells `message` about `user` at notice level, unless one was told about
  // that user less than the interval ago: then it is only counted. Safe
  // from any thread.
  void notice(uid_t user, std::string_view message);

 private:
  struct Told {
    std::uint64_t at = 0;
    std::uint64_t leftOut = 0;
  };
  // Users whose interval has passed with nothing left out are forgotten,
  // so that the tally stays as small as the users who flood it.
  void forgetQuiet(std::uint64_t now);

  Logger log_;
  std::uint64_t interval_;
  Clock now_;
  std::mutex mutex_;
  std::map<uid_t, Told> told_;
};

}  // namespace morve
