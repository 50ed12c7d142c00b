#include "core/native/exit_watch.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/native/native.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/testing/privileged.h"
#include "platform/unique_fd.h"

namespace {

using morve::ChildProcess;
using morve::UniqueFd;

constexpr const char* kOperation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

v2_carrier_binding binding() {
  v2_carrier_binding b{};
  setText(b.operation_uuid, kOperation);
  setText(b.target_digest, std::string(64, 'a'));
  setText(b.generation_digest, std::string(64, 'b'));
  return b;
}

v2_carrier_binding changed(const std::function<void(v2_carrier_binding&)>& change) {
  v2_carrier_binding b = binding();
  change(b);
  return b;
}

struct BindingCase {
  const char* behaviour;
  v2_carrier_binding value;
};

// Each is invalid or names another operation, target or generation.
std::vector<BindingCase> otherBindings() {
  return {
      {"other operation", changed([](auto& b) { b.operation_uuid[35] = '2'; })},
      {"other target", changed([](auto& b) { b.target_digest[0] = 'c'; })},
      {"other generation only", changed([](auto& b) { b.generation_digest[63] = 'c'; })},
      {"uppercase target digest", changed([](auto& b) { setText(b.target_digest, std::string(64, 'A')); })},
      {"generation of 63 characters", changed([](auto& b) { b.generation_digest[63] = 0; })},
      {"operation of 35 characters", changed([](auto& b) { b.operation_uuid[35] = 0; })},
      {"operation without terminator", changed([](auto& b) { b.operation_uuid[36] = 'x'; })},
      {"target without terminator", changed([](auto& b) { b.target_digest[64] = 'a'; })},
  };
}

// A process to watch: runs until killed.
ChildProcess startSleeper() {
  morve::SpawnRequest request;
  request.arguments = {"sleep", "600"};
  request.environment = morve::minimalEnvironment();
  return ChildProcess::spawn("/bin/sleep", request);
}

// A pid that names no process: a child that has been reaped.
pid_t vanishedPid() {
  ChildProcess child = startSleeper();
  const pid_t pid = child.pid();
  child.signal(SIGKILL);
  child.wait();
  return pid;
}

void endProcess(ChildProcess& child) {
  child.signal(SIGKILL);
  child.wait();
}

// Runs `body` in a forked child and returns its exit status: 0 when every
// check held, otherwise the number of the first that failed.
int inForkedChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------
// Bindings

TEST(CarrierBindingTest, AcceptsOnlyExactFields) {
  const v2_carrier_binding valid = binding();
  EXPECT_TRUE(v2_carrier_binding_valid(&valid));
  EXPECT_FALSE(v2_carrier_binding_valid(nullptr));
  for (const BindingCase& c : otherBindings()) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_FALSE(v2_carrier_binding_equal(&valid, &c.value));
  }
  const v2_carrier_binding invalidCases[] = {
      changed([](auto& b) { setText(b.target_digest, std::string(64, 'A')); }),
      changed([](auto& b) { b.generation_digest[10] = 'g'; }),
      changed([](auto& b) { b.generation_digest[63] = 0; }),
      changed([](auto& b) { b.operation_uuid[35] = 0; }),
      changed([](auto& b) { b.operation_uuid[36] = 'x'; }),
      changed([](auto& b) { b.target_digest[64] = 'a'; }),
      v2_carrier_binding{},
  };
  for (const v2_carrier_binding& invalid : invalidCases) {
    EXPECT_FALSE(v2_carrier_binding_valid(&invalid));
    EXPECT_FALSE(v2_carrier_binding_equal(&invalid, &invalid));
  }
}

// ---------------------------------------------------------------------------
// Exit watches

TEST(PeerExitWatchTest, ObservesTheExitOfTheWatchedProcessForGood) {
  ChildProcess child = startSleeper();
  v2_peer_exit_watch* watch = nullptr;
  ASSERT_EQ(v2_peer_exit_watch_create(child.pid(), &watch), V2_EXIT_WATCH_CREATED);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_ALIVE);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_ALIVE);

  endProcess(child);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_EXITED);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_EXITED);

  v2_peer_exit_watch_destroy(&watch);
  EXPECT_EQ(watch, nullptr);
}

TEST(PeerExitWatchTest, SeesTheExitOfAProcessThatIsNotItsChild) {
  // The watched process is a grandchild: its end is seen without reaping it.
  UniqueFd readEnd;
  UniqueFd writeEnd;
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  morve::SpawnRequest request;
  request.arguments = {"sh", "-c", "sleep 600 & echo $!"};
  request.environment = morve::minimalEnvironment();
  request.descriptors = {{.childFd = 1, .parentFd = writeEnd.get()}};
  ChildProcess shell = ChildProcess::spawn("/bin/sh", request);
  writeEnd.reset();
  char text[32] = {};
  ASSERT_GT(::read(readEnd.get(), text, sizeof text - 1), 0);
  ASSERT_TRUE(shell.wait().succeeded());
  const pid_t grandchild = static_cast<pid_t>(std::atoi(text));
  ASSERT_GT(grandchild, 1);

  v2_peer_exit_watch* watch = nullptr;
  ASSERT_EQ(v2_peer_exit_watch_create(grandchild, &watch), V2_EXIT_WATCH_CREATED);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_ALIVE);
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  int polled = V2_EXIT_WATCH_ALIVE;
  for (int attempt = 0; attempt < 5000 && polled == V2_EXIT_WATCH_ALIVE; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    polled = v2_peer_exit_watch_poll(watch);
  }
  EXPECT_EQ(polled, V2_EXIT_WATCH_EXITED);
  v2_peer_exit_watch_destroy(&watch);
}

TEST(PeerExitWatchTest, RefusesPidsThatNameNoWatchableProcess) {
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"init", 1}, {"zero", 0}, {"negative", -7}, {"vanished", vanishedPid()}};
  for (const auto& [behaviour, pid] : cases) {
    SCOPED_TRACE(behaviour);
    long placeholder = 0;
    auto* watch = reinterpret_cast<v2_peer_exit_watch*>(&placeholder);
    EXPECT_EQ(v2_peer_exit_watch_create(pid, &watch), V2_EXIT_WATCH_ERROR);
    EXPECT_EQ(watch, nullptr);
  }
  ChildProcess child = startSleeper();
  EXPECT_EQ(v2_peer_exit_watch_create(child.pid(), nullptr), V2_EXIT_WATCH_ERROR);
}

TEST(PeerExitWatchTest, PinnedWatchRefusesAProcessWithAnotherStartTime) {
  ChildProcess child = startSleeper();
  const std::uint64_t startTicks = morve::processStartTicks(child.pid());

  v2_peer_exit_watch* watch = nullptr;
  EXPECT_EQ(v2_peer_exit_watch_create_pinned(child.pid(), startTicks + 1, &watch), V2_EXIT_WATCH_ERROR);
  EXPECT_EQ(watch, nullptr);
  EXPECT_EQ(v2_peer_exit_watch_create_pinned(child.pid(), startTicks - 1, &watch), V2_EXIT_WATCH_ERROR);
  EXPECT_EQ(watch, nullptr);

  ASSERT_EQ(v2_peer_exit_watch_create_pinned(child.pid(), startTicks, &watch), V2_EXIT_WATCH_CREATED);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_ALIVE);
  v2_peer_exit_watch_destroy(&watch);
}

TEST(PeerExitWatchTest, RefusesFreedAndForeignWatchesAndFreesOnlyOnce) {
  ChildProcess child = startSleeper();
  v2_peer_exit_watch* watch = nullptr;
  ASSERT_EQ(v2_peer_exit_watch_create(child.pid(), &watch), V2_EXIT_WATCH_CREATED);
  v2_peer_exit_watch* const stale = watch;

  v2_peer_exit_watch_destroy(&watch);
  EXPECT_EQ(watch, nullptr);
  v2_peer_exit_watch_destroy(&watch);
  v2_peer_exit_watch_destroy(nullptr);

  EXPECT_EQ(v2_peer_exit_watch_poll(stale), V2_EXIT_WATCH_ERROR);
  EXPECT_EQ(v2_peer_exit_watch_poll(nullptr), V2_EXIT_WATCH_ERROR);
  v2_peer_exit_watch* copy = stale;
  v2_peer_exit_watch_destroy(&copy);
  EXPECT_EQ(copy, stale);  // not ours to clear: it names nothing we hold

  long notAWatch = 0;
  auto* foreign = reinterpret_cast<v2_peer_exit_watch*>(&notAWatch);
  EXPECT_EQ(v2_peer_exit_watch_poll(foreign), V2_EXIT_WATCH_ERROR);
  v2_peer_exit_watch_destroy(&foreign);
  EXPECT_EQ(notAWatch, 0);
}

TEST(PeerExitWatchTest, DestroysAWatchWhoseProcessHasExited) {
  ChildProcess child = startSleeper();
  v2_peer_exit_watch* watch = nullptr;
  ASSERT_EQ(v2_peer_exit_watch_create(child.pid(), &watch), V2_EXIT_WATCH_CREATED);
  endProcess(child);
  v2_peer_exit_watch_destroy(&watch);
  EXPECT_EQ(watch, nullptr);
}

// ---------------------------------------------------------------------------
// Remote carrier records

TEST(RemoteCarrierTest, KeepsTheRecordUntilTheCarrierExitIsObserved) {
  ChildProcess carrier = startSleeper();
  const v2_carrier_binding bound = binding();
  v2_remote_carrier* record = nullptr;
  {
    morve::LogCapture log;
    ASSERT_EQ(v2_remote_carrier_create(carrier.pid(), &bound, &record), V2_REMOTE_CARRIER_CREATED);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"H8_REMOTE_OWNER watch_rc=0 peer_pid=" +
                                                       std::to_string(carrier.pid())});
  }
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(v2_remote_carrier_poll(record, &bound), V2_REMOTE_CARRIER_RUNNING);
  EXPECT_FALSE(v2_remote_carrier_exit_observed(record, &bound));

  v2_remote_carrier* const held = record;
  EXPECT_EQ(v2_remote_carrier_release(&record, &bound), V2_REMOTE_CARRIER_REFUSED);
  EXPECT_EQ(record, held);
  EXPECT_EQ(v2_remote_carrier_poll(record, &bound), V2_REMOTE_CARRIER_RUNNING);

  endProcess(carrier);
  EXPECT_TRUE(v2_remote_carrier_exit_observed(record, &bound));
  EXPECT_EQ(v2_remote_carrier_poll(record, &bound), V2_REMOTE_CARRIER_EXITED);
  EXPECT_EQ(v2_remote_carrier_release(&record, &bound), V2_REMOTE_CARRIER_RELEASED);
  EXPECT_EQ(record, nullptr);

  EXPECT_EQ(v2_remote_carrier_poll(held, &bound), V2_REMOTE_CARRIER_INVALID);
  v2_remote_carrier* stale = held;
  EXPECT_EQ(v2_remote_carrier_release(&stale, &bound), V2_REMOTE_CARRIER_REFUSED);
  EXPECT_EQ(v2_remote_carrier_release(&record, &bound), V2_REMOTE_CARRIER_REFUSED);
  EXPECT_EQ(v2_remote_carrier_release(nullptr, &bound), V2_REMOTE_CARRIER_REFUSED);
}

TEST(RemoteCarrierTest, AnswersOnlyToItsOwnOperationTargetAndGeneration) {
  ChildProcess carrier = startSleeper();
  const v2_carrier_binding bound = binding();
  v2_remote_carrier* record = nullptr;
  ASSERT_EQ(v2_remote_carrier_create(carrier.pid(), &bound, &record), V2_REMOTE_CARRIER_CREATED);
  endProcess(carrier);

  for (const BindingCase& c : otherBindings()) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(v2_remote_carrier_poll(record, &c.value), V2_REMOTE_CARRIER_INVALID);
    EXPECT_FALSE(v2_remote_carrier_exit_observed(record, &c.value));
    v2_remote_carrier* place = record;
    EXPECT_EQ(v2_remote_carrier_release(&place, &c.value), V2_REMOTE_CARRIER_REFUSED);
    EXPECT_EQ(place, record);
  }
  EXPECT_EQ(v2_remote_carrier_poll(record, nullptr), V2_REMOTE_CARRIER_INVALID);
  EXPECT_EQ(v2_remote_carrier_release(&record, &bound), V2_REMOTE_CARRIER_RELEASED);
}

TEST(RemoteCarrierTest, RefusesToRecordWhatItCannotWatch) {
  const v2_carrier_binding bound = binding();
  const v2_carrier_binding invalid = changed([](auto& b) { b.target_digest[3] = 'F'; });
  ChildProcess carrier = startSleeper();
  const pid_t gone = vanishedPid();

  v2_remote_carrier* record = nullptr;
  EXPECT_EQ(v2_remote_carrier_create(carrier.pid(), &bound, nullptr), V2_REMOTE_CARRIER_INVALID);
  EXPECT_EQ(v2_remote_carrier_create(carrier.pid(), nullptr, &record), V2_REMOTE_CARRIER_INVALID);
  EXPECT_EQ(v2_remote_carrier_create(carrier.pid(), &invalid, &record), V2_REMOTE_CARRIER_INVALID);
  EXPECT_EQ(v2_remote_carrier_create(1, &bound, &record), V2_REMOTE_CARRIER_INVALID);
  EXPECT_EQ(record, nullptr);

  morve::LogCapture log;
  EXPECT_EQ(v2_remote_carrier_create(gone, &bound, &record), V2_REMOTE_CARRIER_INVALID);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"H8_REMOTE_OWNER watch_rc=2 peer_pid=" + std::to_string(gone)});
}

// Descriptor numbers of this process's pidfds.
std::set<int> openPidfds() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string() == "anon_inode:[pidfd]") found.insert(std::stoi(entry.path().filename()));
  }
  return found;
}

TEST(RemoteCarrierTest, ReleasesARecordWhoseWatchBrokeWithoutCallingItAnExit) {
  ChildProcess carrier = startSleeper();
  const v2_carrier_binding bound = binding();
  const std::set<int> before = openPidfds();
  v2_remote_carrier* record = nullptr;
  ASSERT_EQ(v2_remote_carrier_create(carrier.pid(), &bound, &record), V2_REMOTE_CARRIER_CREATED);
  std::vector<int> added;
  for (int fd : openPidfds()) {
    if (!before.contains(fd)) added.push_back(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(::close(added[0]), 0);  // the fault: the watch's descriptor closed behind its back

  EXPECT_EQ(v2_remote_carrier_poll(record, &bound), V2_REMOTE_CARRIER_INVALID);
  EXPECT_FALSE(v2_remote_carrier_exit_observed(record, &bound));
  v2_remote_carrier* const held = record;
  EXPECT_EQ(v2_remote_carrier_release(&record, &bound), V2_REMOTE_CARRIER_REFUSED);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(v2_remote_carrier_poll(held, &bound), V2_REMOTE_CARRIER_INVALID);
}

// ---------------------------------------------------------------------------
// Handles after fork

TEST(ExitWatchForkTest, RefusesEveryCallFromAForkedChildOnItsParentsHandles) {
  ChildProcess carrier = startSleeper();
  const v2_carrier_binding bound = binding();
  v2_peer_exit_watch* watch = nullptr;
  v2_remote_carrier* record = nullptr;
  ASSERT_EQ(v2_peer_exit_watch_create(carrier.pid(), &watch), V2_EXIT_WATCH_CREATED);
  ASSERT_EQ(v2_remote_carrier_create(carrier.pid(), &bound, &record), V2_REMOTE_CARRIER_CREATED);

  const int failedCheck = inForkedChild([&] {
    if (v2_peer_exit_watch_poll(watch) != V2_EXIT_WATCH_ERROR) return 1;
    v2_peer_exit_watch* watchCopy = watch;
    v2_peer_exit_watch_destroy(&watchCopy);
    if (watchCopy != watch) return 2;
    if (v2_remote_carrier_poll(record, &bound) != V2_REMOTE_CARRIER_INVALID) return 3;
    v2_remote_carrier* recordCopy = record;
    if (v2_remote_carrier_release(&recordCopy, &bound) != V2_REMOTE_CARRIER_REFUSED) return 4;
    if (recordCopy != record) return 5;
    // The child's own handles work.
    v2_peer_exit_watch* own = nullptr;
    if (v2_peer_exit_watch_create(carrier.pid(), &own) != V2_EXIT_WATCH_CREATED) return 6;
    if (v2_peer_exit_watch_poll(own) != V2_EXIT_WATCH_ALIVE) return 7;
    v2_peer_exit_watch_destroy(&own);
    return own == nullptr ? 0 : 8;
  });
  EXPECT_EQ(failedCheck, 0);

  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_ALIVE);
  EXPECT_EQ(v2_remote_carrier_poll(record, &bound), V2_REMOTE_CARRIER_RUNNING);
  endProcess(carrier);
  EXPECT_EQ(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_EXITED);
  EXPECT_EQ(v2_remote_carrier_release(&record, &bound), V2_REMOTE_CARRIER_RELEASED);
  v2_peer_exit_watch_destroy(&watch);
}

// ---------------------------------------------------------------------------
// Spawned carrier records

// A carrier never runs as root, so these run in a forked child that is not
// root (the test process drops to "nobody" first when it is root). The child
// writes what went wrong to a pipe; an empty text means every check held.
std::string failureOutsideRoot(const std::function<std::string()>& scenario) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    readEnd.reset();
    std::string failure;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      failure = "could not drop root";
    } else {
      failure = scenario();
    }
    (void)!::write(writeEnd.get(), failure.data(), failure.size());
    ::_exit(0);
  }
  writeEnd.reset();
  std::string failure;
  char buffer[512];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) failure.append(buffer, n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (the scenario process did not end normally)";
  return failure;
}

// Polls until the child is no longer running; bounded so a hung child fails
// the test instead of hanging it.
int32_t pollUntilEnded(v2_spawned_carrier* record, const v2_carrier_binding& bound) {
  int32_t polled = v2_carrier_poll(record, &bound);
  for (int attempt = 0; attempt < 10000 && polled == V2_CARRIER_RUNNING; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    polled = v2_carrier_poll(record, &bound);
  }
  return polled;
}

std::string check(bool holds, const std::string& what) { return holds ? "" : what + "; "; }

std::vector<const char*> shell(const char* script) { return {"sh", "-c", script, nullptr}; }

TEST(SpawnedCarrierTest, RefusesToStartACarrierAsRoot) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root";
  const v2_carrier_binding bound = binding();
  const auto argv = shell("exit 0");
  long placeholder = 0;
  auto* record = reinterpret_cast<v2_spawned_carrier*>(&placeholder);
  EXPECT_EQ(v2_carrier_spawn_child("/bin/sh", argv.data(), &bound, &record), V2_CARRIER_REFUSED);
  EXPECT_EQ(record, nullptr);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD) << "a child process was started";
}

struct EndingCase {
  const char* script;
  int32_t polled;
  bool confirmed;
  bool observed;
};

TEST(SpawnedCarrierTest, ReportsHowTheCarrierEndedAndReleasesItOnlyThen) {
  const std::string failure = failureOutsideRoot([] {
    const v2_carrier_binding bound = binding();
    const std::vector<EndingCase> cases = {
        {"exit 0", V2_CARRIER_EXITED_ZERO, true, true},
        {"exit 3", V2_CARRIER_EXITED_OTHERWISE, false, true},
        {"kill -KILL $$", V2_CARRIER_EXITED_OTHERWISE, false, true},
    };
    std::string failures;
    for (const EndingCase& c : cases) {
      const std::string label = std::string(c.script) + ": ";
      const auto argv = shell(c.script);
      v2_spawned_carrier* record = nullptr;
      const int32_t started = v2_carrier_spawn_child("/bin/sh", argv.data(), &bound, &record);
      failures += check(started == V2_CARRIER_STARTED && record != nullptr, label + "not started");
      if (record == nullptr) continue;
      failures += check(pollUntilEnded(record, bound) == c.polled, label + "wrong poll result");
      failures += check(v2_carrier_poll(record, &bound) == c.polled, label + "result not kept");
      failures += check(v2_carrier_exit_confirmed(record, &bound) == c.confirmed, label + "confirmed wrong");
      failures += check(v2_carrier_exit_observed(record, &bound) == c.observed, label + "observed wrong");
      v2_spawned_carrier* const stale = record;
      failures += check(v2_carrier_release(&record) == V2_CARRIER_RELEASED && record == nullptr,
                        label + "not released");
      v2_spawned_carrier* copy = stale;
      failures += check(v2_carrier_release(&copy) == V2_CARRIER_UNKNOWN, label + "released twice");
      failures += check(v2_carrier_release(&record) == V2_CARRIER_INVALID, label + "null released");
      failures += check(v2_carrier_poll(stale, &bound) == V2_CARRIER_UNKNOWN, label + "freed record polled");
    }
    return failures;
  });
  EXPECT_EQ(failure, "");
}

TEST(SpawnedCarrierTest, HandsOverOnlyTheGivenDescriptorAndKeepsTheRecordWhileItRuns) {
  const std::string failure = failureOutsideRoot([] {
    const v2_carrier_binding bound = binding();
    int channel[2];
    int unrelated[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || ::pipe(unrelated) != 0) {
      return std::string("descriptors failed");
    }
    UniqueFd ours(channel[0]), theirs(channel[1]);
    UniqueFd unrelatedRead(unrelated[0]), unrelatedWrite(unrelated[1]);
    // One digit, as the shell's redirections take, and not a number whose
    // absence in the child is checked.
    int childFd = 5;
    while (childFd == theirs.get() || childFd == unrelatedWrite.get()) ++childFd;

    // Waits for its exit status on the channel, then answers whether any
    // descriptor but the mapped one reached it.
    const std::string n = std::to_string(childFd);
    const std::string script = "read status <&" + n + "; answer=alone; for fd in " +
                               std::to_string(theirs.get()) + " " + std::to_string(unrelatedWrite.get()) +
                               "; do [ -e /proc/self/fd/$fd ] && answer=leaked; done; echo $answer >&" + n +
                               "; exit $status";
    const auto argv = shell(script.c_str());
    v2_spawned_carrier* record = nullptr;
    if (v2_carrier_spawn_child_with_fd("/bin/sh", argv.data(), &bound, theirs.get(), childFd, &record) !=
        V2_CARRIER_STARTED) {
      return std::string("not started");
    }
    theirs.reset();

    std::string failures = check(v2_carrier_poll(record, &bound) == V2_CARRIER_RUNNING, "not running");
    v2_spawned_carrier* const held = record;
    failures += check(v2_carrier_release(&record) == V2_CARRIER_UNKNOWN && record == held, "released running");
    failures += check(!v2_carrier_exit_observed(record, &bound), "running counted as ended");

    failures += check(::write(ours.get(), "7\n", 2) == 2, "write failed");
    std::string answer;
    char buffer[64];
    for (ssize_t got; (got = ::read(ours.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    failures += check(answer == "alone\n", "carrier answered " + answer);
    failures += check(pollUntilEnded(record, bound) == V2_CARRIER_EXITED_OTHERWISE, "wrong end");
    failures += check(v2_carrier_release(&record) == V2_CARRIER_RELEASED, "not released");
    return failures;
  });
  EXPECT_EQ(failure, "");
}

TEST(SpawnedCarrierTest, RefusesInvalidStartsAndForeignPolls) {
  const std::string failure = failureOutsideRoot([] {
    const v2_carrier_binding bound = binding();
    const v2_carrier_binding invalid = changed([](auto& b) { b.operation_uuid[0] = 0; });
    const auto argv = shell("exit 0");
    const char* const emptyArgv[] = {nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe failed");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const int fd = readEnd.get();

    struct StartCase {
      const char* behaviour;
      std::function<int32_t(v2_spawned_carrier**)> start;
    };
    const std::vector<StartCase> cases = {
        {"relative path", [&](auto out) { return v2_carrier_spawn_child("bin/sh", argv.data(), &bound, out); }},
        {"no path", [&](auto out) { return v2_carrier_spawn_child(nullptr, argv.data(), &bound, out); }},
        {"no arguments", [&](auto out) { return v2_carrier_spawn_child("/bin/sh", nullptr, &bound, out); }},
        {"empty arguments", [&](auto out) { return v2_carrier_spawn_child("/bin/sh", emptyArgv, &bound, out); }},
        {"no binding", [&](auto out) { return v2_carrier_spawn_child("/bin/sh", argv.data(), nullptr, out); }},
        {"invalid binding", [&](auto out) { return v2_carrier_spawn_child("/bin/sh", argv.data(), &invalid, out); }},
        {"child descriptor 2",
         [&](auto out) { return v2_carrier_spawn_child_with_fd("/bin/sh", argv.data(), &bound, fd, 2, out); }},
        {"child descriptor equal to the descriptor",
         [&](auto out) { return v2_carrier_spawn_child_with_fd("/bin/sh", argv.data(), &bound, fd, fd, out); }},
        {"negative descriptor",
         [&](auto out) { return v2_carrier_spawn_child_with_fd("/bin/sh", argv.data(), &bound, -1, 5, out); }},
        {"child descriptor out of range",
         [&](auto out) { return v2_carrier_spawn_child_with_fd("/bin/sh", argv.data(), &bound, fd, 4096, out); }},
    };
    std::string failures;
    for (const StartCase& c : cases) {
      long placeholder = 0;
      auto* record = reinterpret_cast<v2_spawned_carrier*>(&placeholder);
      failures += check(c.start(&record) == V2_CARRIER_INVALID && record == nullptr, c.behaviour);
    }
    failures += check(v2_carrier_spawn_child("/bin/sh", argv.data(), &bound, nullptr) == V2_CARRIER_INVALID,
                      "no out place");
    v2_spawned_carrier* record = nullptr;
    failures += check(v2_carrier_spawn_child("/nonexistent/carrier", argv.data(), &bound, &record) ==
                              V2_CARRIER_REFUSED && record == nullptr,
                      "missing program");

    if (v2_carrier_spawn_child("/bin/sh", argv.data(), &bound, &record) != V2_CARRIER_STARTED) {
      return failures + "not started";
    }
    failures += check(v2_carrier_poll(nullptr, &bound) == V2_CARRIER_INVALID, "null record");
    failures += check(v2_carrier_poll(record, &invalid) == V2_CARRIER_INVALID, "invalid binding");
    for (const BindingCase& c : otherBindings()) {
      const int32_t expected = v2_carrier_binding_valid(&c.value) ? V2_CARRIER_UNKNOWN : V2_CARRIER_INVALID;
      failures += check(v2_carrier_poll(record, &c.value) == expected, c.behaviour);
      failures += check(!v2_carrier_exit_observed(record, &c.value), c.behaviour);
    }
    long notARecord = 0;
    failures += check(v2_carrier_poll(reinterpret_cast<v2_spawned_carrier*>(&notARecord), &bound) ==
                          V2_CARRIER_UNKNOWN,
                      "foreign record");
    failures += check(pollUntilEnded(record, bound) == V2_CARRIER_EXITED_ZERO, "did not end");
    failures += check(v2_carrier_release(&record) == V2_CARRIER_RELEASED, "not released");
    return failures;
  });
  EXPECT_EQ(failure, "");
}

TEST(SpawnedCarrierTest, GivesTheCarrierTheCallersEnvironmentWithoutLoaderVariables) {
  const std::string failure = failureOutsideRoot([] {
    ::setenv("MORVE_CARRIER_TEST", "kept", 1);
    ::setenv("LD_MORVE_CARRIER_TEST", "dropped", 1);
    const v2_carrier_binding bound = binding();
    const auto argv = shell("[ \"$MORVE_CARRIER_TEST\" = kept ] && [ -z \"${LD_MORVE_CARRIER_TEST+set}\" ]");
    v2_spawned_carrier* record = nullptr;
    if (v2_carrier_spawn_child("/bin/sh", argv.data(), &bound, &record) != V2_CARRIER_STARTED) {
      return std::string("not started");
    }
    std::string failures = check(pollUntilEnded(record, bound) == V2_CARRIER_EXITED_ZERO, "wrong environment");
    v2_carrier_release(&record);
    return failures;
  });
  EXPECT_EQ(failure, "");
}

TEST(SpawnedCarrierTest, RefusesEveryCallFromAForkedChildOnItsParentsRecords) {
  const std::string failure = failureOutsideRoot([] {
    const v2_carrier_binding bound = binding();
    const auto argv = shell("exit 0");
    v2_spawned_carrier* record = nullptr;
    if (v2_carrier_spawn_child("/bin/sh", argv.data(), &bound, &record) != V2_CARRIER_STARTED) {
      return std::string("not started");
    }
    const int failedCheck = inForkedChild([&] {
      if (v2_carrier_poll(record, &bound) != V2_CARRIER_UNKNOWN) return 1;
      v2_spawned_carrier* copy = record;
      if (v2_carrier_release(&copy) != V2_CARRIER_UNKNOWN || copy != record) return 2;
      return 0;
    });
    std::string failures = check(failedCheck == 0, "child check " + std::to_string(failedCheck));
    failures += check(pollUntilEnded(record, bound) == V2_CARRIER_EXITED_ZERO, "parent lost its carrier");
    failures += check(v2_carrier_release(&record) == V2_CARRIER_RELEASED, "parent could not release");
    return failures;
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
