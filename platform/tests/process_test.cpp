#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares the pidfd functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/privileged.h"
#include "platform/unique_fd.h"

extern char** environ;

// The test program doubles as the child that reports what it sees: started
// with MORVE_PROCESS_TEST_HELPER in its environment, it does that one job
// before main runs and ends.
namespace {

void writeText(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(1, text.data() + done, text.size() - done);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

// One line per open descriptor: "<number> <link target>".
void listDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) ::_exit(3);
  const int own = ::dirfd(folder);
  std::string lines;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int number = std::atoi(entry->d_name);
    if (number == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) ::_exit(4);
    lines += std::to_string(number) + " " + target + "\n";
  }
  ::closedir(folder);
  writeText(lines);
}

void printEnvironment() {
  std::string lines;
  for (char** entry = environ; *entry != nullptr; ++entry) lines += std::string(*entry) + "\n";
  writeText(lines);
}

[[noreturn]] void ignoreTerminationAndWait() {
  ::signal(SIGTERM, SIG_IGN);
  writeText("ready\n");
  for (;;) ::pause();
}

// Starts "sleep" guarded by the parent-death signal, reports its pid and
// waits to be killed.
[[noreturn]] void startGuardedSleep() {
  morve::SpawnRequest request{.arguments = {"sleep", "60"},
                              .environment = morve::minimalEnvironment(),
                              .descriptors = {},
                              .killWhenParentDies = true};
  morve::ChildProcess child = morve::ChildProcess::spawn("/bin/sleep", request);
  writeText(std::to_string(child.pid()) + "\n");
  for (;;) ::pause();
}

// Prints "<process id> <process group id>".
[[noreturn]] void printProcessGroup() {
  writeText(std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + "\n");
  ::_exit(0);
}

__attribute__((constructor)) void runAsTestHelper() {
  const char* mode = std::getenv("MORVE_PROCESS_TEST_HELPER");
  if (mode == nullptr) return;
  const std::string_view job = mode;
  if (job == "list-descriptors") listDescriptors();
  if (job == "print-environment") printEnvironment();
  if (job == "ignore-termination") ignoreTerminationAndWait();
  if (job == "guarded-sleep") startGuardedSleep();
  if (job == "print-process-group") printProcessGroup();
  ::_exit(0);
}

}  // namespace

namespace morve {
namespace {

using std::chrono::milliseconds;

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(count));
  }
}

std::string readLine(int fd) {
  std::string line;
  char character;
  while (::read(fd, &character, 1) == 1 && character != '\n') line += character;
  return line;
}

std::string ownProgram() {
  char path[4096] = {};
  if (::readlink("/proc/self/exe", path, sizeof path - 1) < 0) throw std::runtime_error("readlink failed");
  return path;
}

std::vector<std::string> helperEnvironment(std::string_view job) {
  return {"PATH=/usr/bin:/bin", "MORVE_PROCESS_TEST_HELPER=" + std::string(job)};
}

std::map<int, std::string> parseDescriptorList(const std::string& text) {
  std::map<int, std::string> descriptors;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t blank = line.find(' ');
    descriptors[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
    start = end + 1;
  }
  return descriptors;
}

std::string linkTarget(int fd) {
  char target[512] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::readlink(link.c_str(), target, sizeof target - 1) < 0) throw std::runtime_error("readlink failed");
  return target;
}

enum class StartKind { posixSpawn, forkWithParentDeathSignal, executableDescriptor };

ChildProcess start(StartKind kind, SpawnRequest request) {
  switch (kind) {
    case StartKind::posixSpawn:
      return ChildProcess::spawn(ownProgram(), request);
    case StartKind::forkWithParentDeathSignal:
      request.killWhenParentDies = true;
      return ChildProcess::spawn(ownProgram(), request);
    case StartKind::executableDescriptor: {
      const UniqueFd executable(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
      return ChildProcess::spawnExecutable(executable.get(), request);
    }
  }
  throw std::logic_error("unknown start kind");
}

class ChildDescriptorTest : public ::testing::TestWithParam<StartKind> {};

TEST_P(ChildDescriptorTest, ChildSeesOnlyStandardAndMappedDescriptors) {
  Pipe output = makePipe();
  // Open without close-on-exec: a plain inherit would leak it.
  const UniqueFd stray(::open("/dev/zero", O_RDONLY));
  const UniqueFd first(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  const UniqueFd second(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stray && first && second);
  // Child 8 and 9 receive the parent's descriptors crosswise, and child 5
  // takes a number that one of the parent's descriptors may already hold.
  SpawnRequest request{.arguments = {"helper"},
                       .environment = helperEnvironment("list-descriptors"),
                       .descriptors = {{1, output.writeEnd.get()},
                                       {5, first.get()},
                                       {8, second.get()},
                                       {9, first.get()}}};
  ChildProcess child = start(GetParam(), request);
  output.writeEnd.reset();
  const std::map<int, std::string> seen = parseDescriptorList(readAll(output.readEnd.get()));
  EXPECT_TRUE(child.wait().succeeded());

  std::set<int> numbers;
  for (const auto& [number, target] : seen) numbers.insert(number);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 5, 8, 9}));
  EXPECT_EQ(seen.at(0), "/dev/null");
  EXPECT_EQ(seen.at(2), "/dev/null");
  EXPECT_EQ(seen.at(5), linkTarget(first.get()));
  EXPECT_EQ(seen.at(8), linkTarget(second.get()));
  EXPECT_EQ(seen.at(9), linkTarget(first.get()));
}

TEST_P(ChildDescriptorTest, EnvironmentHoldsTheGivenEntriesWithoutLoaderVariables) {
  Pipe output = makePipe();
  SpawnRequest request{.arguments = {"helper"},
                       .environment = {"PATH=/usr/bin:/bin", "LD_PRELOAD=/nonexistent/preload.so",
                                       "LD_LIBRARY_PATH=/nonexistent", "KEEP_LD_=yes",
                                       "MORVE_PROCESS_TEST_HELPER=print-environment"},
                       .descriptors = {{1, output.writeEnd.get()}}};
  ChildProcess child = start(GetParam(), request);
  output.writeEnd.reset();
  const std::string printed = readAll(output.readEnd.get());
  EXPECT_TRUE(child.wait().succeeded());
  EXPECT_EQ(printed, "PATH=/usr/bin:/bin\nKEEP_LD_=yes\nMORVE_PROCESS_TEST_HELPER=print-environment\n");
}

// A child asked to lead its own process group does, on every start path,
// so that a terminal's interrupt to our group does not reach it; otherwise
// it stays in ours.
TEST_P(ChildDescriptorTest, OnlyAChildAskedForItLeadsAProcessGroupOfItsOwn) {
  for (const bool own : {false, true}) {
    Pipe output = makePipe();
    SpawnRequest request{.arguments = {"helper"},
                         .environment = helperEnvironment("print-process-group"),
                         .descriptors = {{1, output.writeEnd.get()}},
                         .ownProcessGroup = own};
    ChildProcess child = start(GetParam(), request);
    output.writeEnd.reset();
    const std::string printed = readAll(output.readEnd.get());
    EXPECT_TRUE(child.wait().succeeded());
    const std::string expectedGroup = own ? std::to_string(child.pid()) : std::to_string(::getpgrp());
    EXPECT_EQ(printed, std::to_string(child.pid()) + " " + expectedGroup + "\n") << "own group: " << own;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStartPath, ChildDescriptorTest,
                         ::testing::Values(StartKind::posixSpawn, StartKind::forkWithParentDeathSignal,
                                           StartKind::executableDescriptor));

SpawnRequest sleepRequest(std::string seconds = "30") {
  return SpawnRequest{.arguments = {"sleep", seconds}, .environment = minimalEnvironment()};
}

// A pid that is no longer our child: reaped, and so never a zombie of ours.
bool isReaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildProcessTest, StopWaitsThenTerminatesThenKills) {
  {
    ChildProcess quick = ChildProcess::spawn("/bin/sh", {.arguments = {"sh", "-c", "exit 3"},
                                                         .environment = minimalEnvironment()});
    EXPECT_EQ(quick.stop(milliseconds(10000), milliseconds(10000)), ExitStatus::exited(3));
  }
  {
    ChildProcess sleeper = ChildProcess::spawn("/bin/sleep", sleepRequest());
    EXPECT_EQ(sleeper.stop(milliseconds(20), milliseconds(10000)), ExitStatus::signaled(SIGTERM));
    EXPECT_TRUE(isReaped(sleeper.pid()));
  }
  {
    Pipe output = makePipe();
    ChildProcess stubborn = ChildProcess::spawn(
        ownProgram(), {.arguments = {"helper"},
                       .environment = helperEnvironment("ignore-termination"),
                       .descriptors = {{1, output.writeEnd.get()}}});
    output.writeEnd.reset();
    ASSERT_EQ(readLine(output.readEnd.get()), "ready");
    EXPECT_EQ(stubborn.stop(milliseconds(20), milliseconds(100)), ExitStatus::signaled(SIGKILL));
    EXPECT_TRUE(isReaped(stubborn.pid()));
  }
}

// The bound is only how long it may take: a busy machine reaps well within it.
TEST(ChildProcessTest, KillWithinKillsARunningChildAndLeavesAnEndedOneAsItEnded) {
  ChildProcess sleeper = ChildProcess::spawn("/bin/sleep", sleepRequest());
  EXPECT_EQ(sleeper.killWithin(milliseconds(60000)), ExitStatus::signaled(SIGKILL));
  EXPECT_TRUE(isReaped(sleeper.pid()));

  ChildProcess quick = ChildProcess::spawn("/bin/sh", {.arguments = {"sh", "-c", "exit 4"},
                                                       .environment = minimalEnvironment()});
  ASSERT_EQ(quick.wait(), ExitStatus::exited(4));
  EXPECT_EQ(quick.killWithin(milliseconds(0)), ExitStatus::exited(4));
}

TEST(ChildProcessTest, WaitWithDeadlineReturnsNothingWhileRunning) {
  ChildProcess child = ChildProcess::spawn("/bin/sleep", sleepRequest());
  EXPECT_EQ(child.waitFor(milliseconds(20)), std::nullopt);
  EXPECT_EQ(child.poll(), std::nullopt);
  EXPECT_TRUE(child.signal(SIGUSR1));
  EXPECT_EQ(child.wait(), ExitStatus::signaled(SIGUSR1));
  EXPECT_EQ(child.status(), ExitStatus::signaled(SIGUSR1));
  EXPECT_FALSE(child.signal(SIGKILL)) << "a reaped child takes no signal";
  EXPECT_EQ(describe(*child.status()), "signal SIGUSR1");
}

TEST(ChildProcessTest, OwnerKillsAndReapsARunningChild) {
  pid_t pid;
  {
    ChildProcess child = ChildProcess::spawn("/bin/sleep", sleepRequest());
    pid = child.pid();
    ChildProcess moved = std::move(child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(isReaped(pid));
}

TEST(ChildProcessTest, AReleasedChildIsLeftToTheCallerToReap) {
  pid_t pid;
  {
    ChildProcess child = ChildProcess::spawn("/bin/sh", {.arguments = {"sh", "-c", "exit 4"},
                                                         .environment = minimalEnvironment()});
    pid = child.release();
    EXPECT_EQ(child.release(), -1);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid) << "the owner reaped a child it had handed over";
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 4);
}

TEST(ChildProcessTest, AChildAskedToRunAsAUserHasOnlyThatUsersIds) {
  if (::geteuid() != 0) {
    MORVE_SKIP_PRIVILEGED() << "starting a child as another user needs root";
  }
  const std::string report = "echo $(id -u) $(id -g) $(id -G)";
  const UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shell.valid());
  for (const bool byDescriptor : {false, true}) {
    Pipe output = makePipe();
    const SpawnRequest request{.arguments = {"sh", "-c", report},
                               .environment = minimalEnvironment(),
                               .descriptors = {{1, output.writeEnd.get()}},
                               .runAs = ChildUser{65534, 65534}};
    ChildProcess child = byDescriptor ? ChildProcess::spawnExecutable(shell.get(), request)
                                      : ChildProcess::spawn("/bin/sh", request);
    output.writeEnd.reset();
    const std::string printed = readAll(output.readEnd.get());
    EXPECT_TRUE(child.wait().succeeded());
    EXPECT_EQ(printed, "65534 65534 65534\n") << "by descriptor: " << byDescriptor;
  }
}

TEST(ChildProcessTest, RefusesMalformedRequests) {
  const UniqueFd open(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int closedDescriptor = 900;
  ::close(closedDescriptor);
  const std::vector<std::pair<std::string, SpawnRequest>> cases = {
      {"no arguments", {.arguments = {}, .environment = minimalEnvironment()}},
      {"child below 0", {.arguments = {"x"}, .descriptors = {{-1, open.get()}}}},
      {"child above the highest", {.arguments = {"x"}, .descriptors = {{kHighestChildDescriptor + 1, open.get()}}}},
      {"child mapped twice", {.arguments = {"x"}, .descriptors = {{4, open.get()}, {4, open.get()}}}},
      {"closed parent descriptor", {.arguments = {"x"}, .descriptors = {{3, closedDescriptor}}}},
      {"entry without value", {.arguments = {"x"}, .environment = {"PATH"}}},
      {"NUL in argument", {.arguments = {std::string("a\0b", 3)}}},
  };
  for (const auto& [label, request] : cases) {
    try {
      ChildProcess::spawn("/bin/true", request);
      ADD_FAILURE() << label << ": started";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.code(), ProcessErrorCode::invalidRequest) << label << ": " << error.what();
    }
  }
  try {
    ChildProcess::spawn("bin/true", {.arguments = {"true"}});
    ADD_FAILURE() << "relative path started";
  } catch (const ProcessError& error) {
    EXPECT_EQ(error.code(), ProcessErrorCode::invalidRequest);
  }
}

TEST(ChildProcessTest, ReportsAProgramThatCannotRun) {
  const UniqueFd textFile(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  struct Attempt {
    std::string label;
    std::function<void()> start;
    std::string errnoName;
  };
  const std::vector<Attempt> attempts = {
      {"missing path", [] { ChildProcess::spawn("/nonexistent/program", {.arguments = {"p"}}); }, "ENOENT"},
      {"missing path, forked",
       [] { ChildProcess::spawn("/nonexistent/program", {.arguments = {"p"}, .killWhenParentDies = true}); },
       "ENOENT"},
      {"descriptor of a file without execute permission",
       [&] { ChildProcess::spawnExecutable(textFile.get(), {.arguments = {"p"}}); }, "EACCES"},
  };
  for (const Attempt& attempt : attempts) {
    try {
      attempt.start();
      ADD_FAILURE() << attempt.label << ": started";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.code(), ProcessErrorCode::spawnFailed) << attempt.label;
      EXPECT_NE(std::string(error.what()).find(attempt.errnoName), std::string::npos) << error.what();
      // Both start paths reap the child that failed to run.
      EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << attempt.label;
    }
  }
}

TEST(ChildProcessTest, ChildEndsWhenItsGuardingParentDies) {
  Pipe output = makePipe();
  ChildProcess guardian = ChildProcess::spawn(ownProgram(), {.arguments = {"helper"},
                                                             .environment = helperEnvironment("guarded-sleep"),
                                                             .descriptors = {{1, output.writeEnd.get()}}});
  output.writeEnd.reset();
  const pid_t guarded = std::stoi(readLine(output.readEnd.get()));
  const UniqueFd guardedPidfd(::pidfd_open(guarded, 0));
  ASSERT_TRUE(guardedPidfd) << std::strerror(errno);
  pollfd beforeDeath{.fd = guardedPidfd.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&beforeDeath, 1, 0), 0) << "the guarded child must run while its parent lives";

  EXPECT_TRUE(guardian.signal(SIGKILL));
  guardian.wait();
  pollfd afterDeath{.fd = guardedPidfd.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&afterDeath, 1, 10000), 1) << "the guarded child outlived its parent";
}

TEST(ChildProcessTest, HelpersBuildAndScrubEnvironments) {
  EXPECT_EQ(minimalEnvironment(), std::vector<std::string>{"PATH=/usr/bin:/bin"});
  const std::vector<std::string> environment = {"LD_AUDIT=x", "HOME=/root", "LD_=y", "XLD_PRELOAD=z"};
  EXPECT_EQ(withoutLoaderVariables(environment), (std::vector<std::string>{"HOME=/root", "XLD_PRELOAD=z"}));
  EXPECT_EQ(describe(ExitStatus::exited(0)), "exit status 0");
  EXPECT_TRUE(ExitStatus::exited(0).succeeded());
  EXPECT_FALSE(ExitStatus::signaled(0).succeeded());
}

}  // namespace
}  // namespace morve
