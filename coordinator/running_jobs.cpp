/*
 * Finds the product's running jobs by scanning /proc and puts them into words for the person who
 * has to wait. Each process's command line is read and matched against the runtime client's path;
 * a match counts as a job with one target, and matches with the same operation, user and batch are
 * merged. The result is a snapshot: nothing is kept between calls, and a process may end at any
 * moment while it is read. busyDaemonWords lists the jobs in the order it is given, so the sort in
 * runningJobs decides who is named first.
 */
#include "coordinator/running_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <tuple>

#include "platform/clock.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace {

constexpr std::size_t kMaxCommandLineBytes = 65536;

// The arguments of process `pid` from /proc/<pid>/cmdline; empty when it
// cannot be read (the process ended, or it is a kernel thread).
std::vector<std::string> commandLineOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // An overlong command line is given up whole, not cut; the empty result then fails the
    // argument count in jobOfCommandLine.
    if (text.size() > kMaxCommandLineBytes) return {};
  }
  std::vector<std::string> arguments;
  // Each argument ends with a NUL, so "client\0--s4-job\0/x\0" gives three arguments and no empty
  // fourth. Text without a final NUL still yields its last argument.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

std::string userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A uid without an entry returns 0 with `found` null, so both are tested; an entry too large for
  // the buffer also falls back to the number.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// In the reports' one timestamp form.
std::string localTimeText(std::uint64_t seconds) {
  // A time that cannot be formatted costs only its own words, not the whole message.
  try {
    return localTimestamp(static_cast<std::time_t>(seconds));
  } catch (const std::exception&) {
    return "at an unknown time";
  }
}

}  // namespace

std::optional<RunningJob> jobOfCommandLine(const std::vector<std::string>& arguments, std::string_view runtimeClient) {
  // The count and the path must match exactly. The same client started with just
  // "--initialize-execution-cycle" has two arguments and is therefore no job.
  if (arguments.size() != 3 || arguments[0] != runtimeClient) return std::nullopt;
  RunningJob job;
  if (arguments[1] == "--s4-job") {
    job.operation = "MORV";
  } else if (arguments[1] == "--append-single") {
    job.operation = "APPEND";
  } else {
    return std::nullopt;
  }
  // The path is only split, not looked up on disk. "/s/operation-5e0c/slot" gives the batch
  // "5e0c"; if several components carry the prefix, the last one wins, and with none the batch
  // stays empty.
  for (const auto& component : std::filesystem::path(arguments[2])) {
    const std::string name = component.string();
    if (name.starts_with("operation-")) job.batch = name.substr(std::string_view("operation-").size());
  }
  job.targets = 1;
  return job;
}

std::vector<RunningJob> runningJobs(std::string_view runtimeClient) {
  std::map<std::tuple<std::string, uid_t, std::string>, RunningJob> jobs;
  DIR* const processes = ::opendir("/proc");
  if (processes == nullptr) return {};
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view name = entry->d_name;
    // Only names made of digits are processes; the test also keeps std::stol from throwing on
    // entries such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    std::optional<RunningJob> job = jobOfCommandLine(commandLineOf(pid), runtimeClient);
    if (!job) continue;
    try {
      job->uid = processUsers(pid).realUid;
      job->startedSeconds = processStartTime(pid).seconds;
    } catch (const std::exception&) {
      continue;  // it ended while it was read
    }
    // Two clients of one user in batch "5e0c" share a key and become one job with two targets.
    // Without a batch the process number takes its place, so unrelated clients are not merged.
    const auto key = std::make_tuple(job->operation, job->uid, job->batch.empty() ? std::string(name) : job->batch);
    const auto [at, added] = jobs.try_emplace(key, *job);
    if (!added) {
      at->second.targets += 1;
      // /proc order says nothing about age, so the earliest start is kept whichever client was met
      // first.
      at->second.startedSeconds = std::min(at->second.startedSeconds, job->startedSeconds);
    }
  }
  ::closedir(processes);
  std::vector<RunningJob> all;
  for (auto& [key, job] : jobs) {
    // Looked up once for each merged job, not for each process.
    job.user = userName(job.uid);
    all.push_back(std::move(job));
  }
  // The map is ordered by its key, not by time. Jobs that started in the same second have no fixed
  // order among themselves.
  std::sort(all.begin(), all.end(),
            [](const RunningJob& a, const RunningJob& b) { return a.startedSeconds < b.startedSeconds; });
  return all;
}

std::string busyDaemonWords(const std::vector<RunningJob>& jobs, uid_t self) {
  if (jobs.empty()) {
    return "The daemon did not begin a new job, and no other job of this product runs on this computer: the "
           "last one may still be giving its drives back (try again in a minute), or the daemon is not running.";
  }
  std::string text = jobs.size() == 1 ? "Another job is running on this computer: "
                                      : "Other jobs are running on this computer: ";
  for (std::size_t n = 0; n < jobs.size(); ++n) {
    const RunningJob& job = jobs[n];
    // Three jobs read "A, B and C": a comma before the second, "and" before the last.
    if (n > 0) text += n + 1 == jobs.size() ? " and " : ", ";
    text += (job.operation == "APPEND" ? "an APPEND by " : "a MORV by ") +
            (job.uid == self ? "you (" + job.user + ")" : job.user);
    // The number of drives is given for MORV jobs only.
    if (job.operation == "MORV") {
      text += " on " + std::to_string(job.targets) + (job.targets == 1 ? " drive" : " drives");
    }
    text += ", started " + localTimeText(job.startedSeconds);
    if (!job.batch.empty()) text += " (batch " + job.batch + ")";
  }
  return text + ". The daemon runs one job at a time: wait until " + (jobs.size() == 1 ? "it ends" : "they end") +
         ", or cancel " + (jobs.size() == 1 ? "it" : "them") + ", then start again.";
}

}  // namespace morve::coordinator
