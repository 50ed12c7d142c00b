// The product's jobs that run on this computer now, as its process table
// shows them to every user (what "ps" shows): each runtime client of the
// installed bundle that runs a MORV job or an append, its user and its
// start. It tells a person whose work keeps the daemon from beginning a
// new execution cycle; nothing the daemon keeps to itself is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::coordinator {

struct RunningJob {
  std::string operation;           // "MORV" or "APPEND"
  std::string user;                // the login name, or the uid in decimal
  uid_t uid = 0;
  std::uint64_t startedSeconds = 0;  // since the epoch; the earliest client's
  std::string batch;               // from the job's folder ("operation-<batch>"), or empty
  std::size_t targets = 0;         // runtime clients of the job (one per target)
};

// The jobs whose runtime client is `runtimeClient` (its path as each client
// was started with it), one per batch, earliest first. Processes that end
// while they are read are left out.
std::vector<RunningJob> runningJobs(std::string_view runtimeClient);

// The job of one runtime client's command line (its arguments, program
// path first), or nothing when it runs no MORV job or append of
// `runtimeClient`.
std::optional<RunningJob> jobOfCommandLine(const std::vector<std::string>& arguments, std::string_view runtimeClient);

// "Another job is running on this computer: a MORV by nobody on 2 drives,
// started 2026-12-29 19:02:11 GMT (batch 5e0c…). Wait until it ends, or cancel
// it, then start again." `self` is the asking user, named "you".
std::string busyDaemonWords(const std::vector<RunningJob>& jobs, uid_t self);

}  // namespace morve::coordinator
