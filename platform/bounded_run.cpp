/*
 * Runs one program as a child and gathers what it prints, all within one deadline. The run makes
 * two pipes, starts the child on their write ends, then polls the read ends until both streams
 * end, and only then collects the exit status. The total printed on standard output and the time
 * left are checked as the loop goes, and breaking either limit stops the child before the error is
 * thrown. A ProcessError raised on the way is turned into a BoundedRunError.
 */
#include "platform/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/errno_text.h"

extern char** environ;

namespace morve {

namespace {

// Both ends of one pipe, each closed by its owner, so an exception at a later step leaks no
// descriptor.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int fds[2];
  // O_CLOEXEC keeps other programs this process starts from inheriting a write end; a stray copy
  // would hold the stream open after the child is gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw BoundedRunError(BoundedRunErrorCode::pipeFailed, "pipe2: " + errnoDescription(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads what is ready on `fd` into `into` (keeping at most `cap` bytes, and
// counting all in `total`); false at the end of the stream.
bool readReady(int fd, std::string& into, std::size_t cap, std::size_t& total) {
  // Makes one successful read per call and then returns, since a second read on a drained pipe
  // could block past the caller's deadline. The loop only repeats a read that a signal
  // interrupted.
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw BoundedRunError(BoundedRunErrorCode::pipeFailed, "read: " + errnoDescription(errno));
    if (got == 0) return false;
    total += static_cast<std::size_t>(got);
    // With a cap of 10, 8 bytes kept and 5 just read, 2 are appended and the total still grows by
    // 5.
    if (into.size() < cap) into.append(chunk, std::min(static_cast<std::size_t>(got), cap - into.size()));
    return true;
  }
}

}  // namespace

const char* name(BoundedRunErrorCode code) {
  switch (code) {
    case BoundedRunErrorCode::launchFailed: return "launchFailed";
    case BoundedRunErrorCode::timedOut: return "timedOut";
    case BoundedRunErrorCode::outputTooLarge: return "outputTooLarge";
    case BoundedRunErrorCode::pipeFailed: return "pipeFailed";
  }
  return "unknown";
}

std::vector<std::string> cleanedEnvironment() {
  std::vector<std::string> environment;
  // Copies the entries, so later changes to the process's environment don't reach the list; a null
  // environ gives an empty one.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return withoutLoaderVariables(environment);
}

BoundedRunResult runBounded(const BoundedRunRequest& request) {
  Pipe output = makePipe();
  Pipe errors = makePipe();
  SpawnRequest spawn{.arguments = {request.program},
                     .environment = request.environment ? withoutLoaderVariables(*request.environment) : cleanedEnvironment(),
                     .descriptors = {{1, output.write.get()}, {2, errors.write.get()}},
                     .ownProcessGroup = request.ownProcessGroup,
                     .runAs = request.runAs};
  spawn.arguments.insert(spawn.arguments.end(), request.arguments.begin(), request.arguments.end());
  std::optional<ChildProcess> child;
  try {
    child.emplace(request.executableFd >= 0 ? ChildProcess::spawnExecutable(request.executableFd, spawn)
                                            : ChildProcess::spawn(request.program, spawn));
  } catch (const ProcessError& error) {
    throw BoundedRunError(BoundedRunErrorCode::launchFailed, request.program + ": " + error.what());
  }
  // The parent's own write ends must go once the child has its copies, or the reads below would
  // never see the end of a stream.
  output.write.reset();
  errors.write.reset();

  const pid_t group = child->pid();
  const auto stopChild = [&] {
    child->stop(std::chrono::milliseconds(0), std::chrono::seconds(1));
    // The group outlives its leader while a member is left; its number is
    // not given to a new process before the last member is gone.
    if (request.ownProcessGroup) ::kill(-group, SIGKILL);
  };
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(request.deadline.count());
  BoundedRunResult result{};
  std::size_t outputTotal = 0;
  std::size_t errorTotal = 0;
  bool outputOpen = true;
  bool errorsOpen = true;
  try {
    // Runs until both streams end, not until the child exits: a descendant still holding a write
    // end keeps it going up to the deadline.
    while (outputOpen || errorsOpen) {
      const std::uint64_t now = uptimeMilliseconds();
      if (now >= deadline) {
        stopChild();
        throw BoundedRunError(BoundedRunErrorCode::timedOut, request.program + " did not end within " +
                                                                 std::to_string(request.deadline.count()) + " ms");
      }
      // poll ignores a negative descriptor. An ended pipe left in the set would report POLLHUP at
      // once on each pass and turn the loop into a busy one.
      pollfd fds[2] = {{outputOpen ? output.read.get() : -1, POLLIN, 0}, {errorsOpen ? errors.read.get() : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::uint64_t>(deadline - now, 100)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw BoundedRunError(BoundedRunErrorCode::pipeFailed, "poll: " + errnoDescription(errno));
      if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        // The total decides, not the kept text: with a limit of 64, 64 bytes pass and the 65th
        // stops the child.
        outputOpen = readReady(output.read.get(), result.output, request.maxOutputBytes + 1, outputTotal);
        if (outputTotal > request.maxOutputBytes) {
          stopChild();
          throw BoundedRunError(BoundedRunErrorCode::outputTooLarge,
                                request.program + " printed more than " + std::to_string(request.maxOutputBytes) +
                                    " bytes");
        }
      }
      if (errorsOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        errorsOpen = readReady(errors.read.get(), result.errors, request.maxErrorBytes, errorTotal);
      }
    }
    // Both streams ended; the child may still be on its way out.
    const std::uint64_t now = uptimeMilliseconds();
    // A child may close both streams and run on, so it gets what remains of the deadline to exit.
    const std::optional<ExitStatus> status = child->waitUntil(std::max(now, deadline));
    if (!status) {
      stopChild();
      throw BoundedRunError(BoundedRunErrorCode::timedOut, request.program + " did not end within " +
                                                               std::to_string(request.deadline.count()) + " ms");
    }
    // A failing exit status is no error here; the caller judges it.
    result.status = *status;
    return result;
  } catch (const ProcessError& error) {
    throw BoundedRunError(BoundedRunErrorCode::pipeFailed, request.program + ": " + error.what());
  }
}

}  // namespace morve
