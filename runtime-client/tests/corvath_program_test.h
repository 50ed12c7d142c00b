// Runs the Corvath program as a real child and collects what it prints.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::testing {

// Starts a program with its standard output and error on two pipes, reads both to their end, and
// only then waits for the child and records its status. The pipes must be drained before the wait,
// since a child blocked on a full pipe never exits.
struct CorvathRun {
  // Stays -1 when the pipes cannot be created.
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drainPipe(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// `program` with `arguments` after its name, the environment `environment`
// and, when `controlFd` is given, that descriptor as the child's 3.
inline CorvathRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             std::vector<std::string> environment = {}, int controlFd = -1) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
  SpawnRequest request;
  request.arguments.push_back("Corvath");
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  environment.push_back("PATH=/usr/bin:/bin");
  request.environment = environment;
  request.descriptors = {{1, outWrite.get()}, {2, errWrite.get()}};
  if (controlFd >= 0) request.descriptors.push_back({3, controlFd});
  ChildProcess child = ChildProcess::spawn(program, request);
  // The parent's write ends must close before draining, or the reads would never see end of file.
  outWrite.reset();
  errWrite.reset();
  CorvathRun run;
  // A second thread empties standard error, so a child filling that pipe cannot stall while
  // standard output is read.
  std::thread errors([&] { run.err = drainPipe(errRead.get()); });
  run.out = drainPipe(outRead.get());
  errors.join();
  const ExitStatus status = child.wait();
  // An exit with 3 gives 3; any other ending with value 9 gives 137.
  run.status = status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
  return run;
}

}  // namespace morve::testing
