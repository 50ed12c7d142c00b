// Starting runtime clients: their environment, the execution cycle and
// the cancel requests.
#include "coordinator/runtime_client_start.h"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "coordinator/printed_text.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace fs = std::filesystem;

std::vector<std::string> passedEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const char* name : {"HOME", "MORVE_SYSROOT", "MORVE_LOG_DEBUG", "MORVE_GUEST_SILENCE_SECONDS", "ASAN_OPTIONS",
                           "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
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
  if (!log) throw std::runtime_error("open " + logPath.string() + ": " + errnoDescription(errno));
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

void beginExecutionCycle(const Bundle& bundle, const fs::path& work, std::string_view run) {
  const fs::path logPath = work / "execution-cycle.log";
  std::optional<ExitStatus> status = tryExecutionCycle(bundle, logPath);
  // An append whose client went away holds the service until it is
  // recovered, and the append's own recovery may have come before the
  // daemon sealed it. The daemon recovers the service only once the append
  // is sealed and only for its owner's user and session, so asking cannot
  // end another's work.
  if (status && !status->succeeded() && recoverOperationService(bundle, work, run)) {
    status = tryExecutionCycle(bundle, logPath);
  }
  if (!status || !status->succeeded()) {
    throw std::runtime_error("the daemon did not begin a new execution cycle (" +
                             (status ? describe(*status) : std::string("no answer within a minute")) + "; see " +
                             logPath.string() + ")");
  }
  std::cout << run << ": the daemon began a new execution cycle\n" << std::flush;
}

bool recoverOperationService(const Bundle& bundle, const fs::path& work, std::string_view run) {
  const fs::path logPath = work / "service-recovery.log";
  const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) {
    std::cerr << "MARNOCK_SERVICE_RECOVERY_FAILED open " << logPath.string() << ": " << errnoDescription(errno) << '\n';
    return false;
  }
  ChildProcess recovery = ChildProcess::spawn(bundle.runtimeClient,
                                              {.arguments = {bundle.runtimeClient, "--recover-operation-service"},
                                               .environment = passedEnvironment(),
                                               .descriptors = {{1, log.get()}, {2, log.get()}},
                                               .ownProcessGroup = true});
  const std::optional<ExitStatus> status = recovery.waitFor(std::chrono::seconds(60));
  if (!status) recovery.stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
  if (!status || !status->succeeded()) {
    std::cerr << "MARNOCK_SERVICE_RECOVERY_FAILED "
              << (status ? describe(*status) : std::string("no answer within a minute")) << "; see "
              << logPath.string() << '\n';
    return false;
  }
  std::cout << run << ": the daemon's service was recovered\n" << std::flush;
  return true;
}

}  // namespace morve::coordinator
