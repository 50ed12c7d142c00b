// Starting runtime clients: their environment, the execution cycle and
// the cancel requests.
#include "coordinator/runtime_client_start.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "coordinator/coordinator_error.h"
#include "coordinator/printed_text.h"
#include "coordinator/running_jobs.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace fs = std::filesystem;

std::vector<std::string> passedEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  // MORVE_CARRIER_ACCEL=tcg chooses software emulation for the carriers the
  // clients start, where KVM opens but cannot boot a guest.
  for (const char* name : {"HOME", "MORVE_SYSROOT", "MORVE_LOG_DEBUG", "MORVE_GUEST_SILENCE_SECONDS",
                           "MORVE_CARRIER_ACCEL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

void writeCancelRequest(const fs::path& path, std::string_view text) {
  try {
    publishFile(path, asBytes(text), IfExists::replace, {.mode = 0600});
  } catch (const std::exception& error) {
    std::cerr << "MARNOCK_CANCEL_REQUEST_FAILED " << printable(path.string()) << ": " << printable(error.what()) << '\n'
              << std::flush;
  }
}

namespace {

std::optional<ExitStatus> tryExecutionCycle(const Bundle& bundle, const fs::path& logPath) {
  const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) throw hostCallError("open " + logPath.string(), errno);
  ChildProcess cycle = ChildProcess::spawn(bundle.runtimeClient,
                                           {.arguments = {bundle.runtimeClient, "--initialize-execution-cycle"},
                                            .environment = passedEnvironment(),
                                            .descriptors = {{1, log.get()}, {2, log.get()}},
                                            .ownProcessGroup = true});
  const std::optional<ExitStatus> status = cycle.waitFor(std::chrono::seconds(60));
  if (!status) cycle.stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
  return status;
}

}  // namespace

void beginExecutionCycle(const Bundle& bundle, const fs::path& work, std::string_view run, bool machineForm) {
  const fs::path logPath = work / "execution-cycle.log";
  std::optional<ExitStatus> status = tryExecutionCycle(bundle, logPath);
  std::string recoveryFailure;
  // An append whose client went away holds the service until it is
  // recovered, and the append's own recovery may have come before the
  // daemon sealed it. The daemon recovers the service only once the append
  // is sealed and only for its owner's user and session, so asking cannot
  // end another's work.
  if (status && !status->succeeded() && recoverOperationService(bundle, work, run, &recoveryFailure)) {
    status = tryExecutionCycle(bundle, logPath);
  }
  if (!status || !status->succeeded()) {
    // Whose work holds the daemon, in words, first, where the person reads;
    // the failure lines after it.
    std::cerr << printable(busyDaemonWords(runningJobs(bundle.runtimeClient), ::getuid())) << '\n';
    if (!recoveryFailure.empty()) std::cerr << recoveryFailure << '\n';
    std::cerr << std::flush;
    throw CoordinatorError(CoordinatorErrorCode::executionCycle,
                           "the daemon did not begin a new execution cycle (" +
                               (status ? describe(*status) : std::string("no answer within a minute")) + "; see " +
                               logPath.string() + ")");
  }
  std::cout << run << (machineForm ? ": the daemon began a new execution cycle\n" : ": the daemon is ready for this job\n")
            << std::flush;
}

namespace {

// The recovery's own bound (a lost client's cleanup gives the stick five
// minutes) and a margin for the daemon's answers.
constexpr std::chrono::seconds kRecoveryLimit{360};

// Copies each line the recovery says while it waits to `log`, and says on
// standard output what it waits for; ends when the recovery closes its
// standard error (it ended) or at `deadline`.
void relayRecoveryWaits(int errors, int log, std::chrono::steady_clock::time_point deadline, std::string_view run) {
  // The recovery's lines are short; a longer one is said only as far as
  // this.
  LineReader lines(4096);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{.fd = errors, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return;
    const ssize_t count = ::read(errors, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    (void)!::write(log, buffer, static_cast<std::size_t>(count));
    lines.append(buffer, static_cast<std::size_t>(count));
    for (;;) {
      std::optional<std::string> line = lines.next();
      if (!line && lines.overfull()) line = lines.cutLine();
      if (!line) break;
      constexpr std::string_view kWaiting = "SERVICE_RECOVERY_WAITING for ";
      if (line->starts_with(kWaiting)) {
        std::cout << run << ": the daemon's service recovery waits for "
                  << printable(line->substr(kWaiting.size())) << '\n'
                  << std::flush;
      }
    }
  }
}

}  // namespace

bool recoverOperationService(const Bundle& bundle, const fs::path& work, std::string_view run, std::string* failure) {
  const auto failed = [failure](const std::string& line) {
    if (failure != nullptr) {
      *failure = line;
    } else {
      std::cerr << line << '\n';
    }
    return false;
  };
  const fs::path logPath = work / "service-recovery.log";
  const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return failed("MARNOCK_SERVICE_RECOVERY_FAILED open " + logPath.string() + ": " + errnoDescription(errno));
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return failed("MARNOCK_SERVICE_RECOVERY_FAILED pipe: " + errnoDescription(errno));
  const UniqueFd errors(pipeEnds[0]);
  UniqueFd errorsWriter(pipeEnds[1]);
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryLimit;
  ChildProcess recovery = ChildProcess::spawn(bundle.runtimeClient,
                                              {.arguments = {bundle.runtimeClient, "--recover-operation-service"},
                                               .environment = passedEnvironment(),
                                               .descriptors = {{1, log.get()}, {2, errorsWriter.get()}},
                                               .ownProcessGroup = true});
  errorsWriter.reset();
  relayRecoveryWaits(errors.get(), log.get(), deadline, run);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const std::optional<ExitStatus> status = recovery.waitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) recovery.stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
  if (!status || !status->succeeded()) {
    return failed("MARNOCK_SERVICE_RECOVERY_FAILED " +
                  (status ? describe(*status) : "no answer within " + std::to_string(kRecoveryLimit.count()) + " s") +
                  "; see " + logPath.string());
  }
  std::cout << run << ": the daemon's service was recovered\n" << std::flush;
  return true;
}

}  // namespace morve::coordinator
