// The control channel's frames over real socket pairs, and the carrier
// start as the same user in the same login session in real processes.
#include "runtime-client/control_framing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using Record = std::array<std::int64_t, kControlTransportSlots>;

struct Pair {
  UniqueFd ours;
  UniqueFd theirs;
};

Pair socketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<std::uint8_t> header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> readAvailable(int fd) {
  std::vector<std::uint8_t> all;
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got <= 0) break;
    all.insert(all.end(), chunk, chunk + got);
  }
  return all;
}

int openDescriptorCount() {
  int count = 0;
  DIR* folder = opendir("/proc/self/fd");
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the listing's own descriptor
}

TEST(ControlFramingTest, SendsOneFrameOfEitherBoundLength) {
  for (const std::size_t length : {std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE(length);
    Pair pair = socketPair();
    const std::vector<std::uint8_t> body(length, 0x5a);
    Record record{};
    ASSERT_EQ(s4_control_send_diagnostic(pair.ours.get(), body.data(), length, 1000, record.data(), 16),
              kControlTransferred);
    std::vector<std::uint8_t> expected = header(static_cast<std::uint32_t>(length));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(readAvailable(pair.theirs.get()), expected);
    EXPECT_EQ(record[kTransportVersion], 1);
    EXPECT_EQ(record[kTransportPhaseCode], 5);
    EXPECT_EQ(record[kTransportHeaderBytes], 4);
    EXPECT_EQ(record[kTransportBodyBytes], static_cast<std::int64_t>(length));
    EXPECT_EQ(record[kTransportExpectedBodyBytes], static_cast<std::int64_t>(length));
    EXPECT_EQ(record[kTransportSyscallCode], 5);
    EXPECT_EQ(record[kTransportTimeoutMilliseconds], 1000);
  }
}

TEST(ControlFramingTest, FourKibibyteHeaderIsBigEndian) {
  Pair pair = socketPair();
  const std::vector<std::uint8_t> body(4096, 1);
  ASSERT_EQ(s4_control_send(pair.ours.get(), body.data(), body.size(), 1000), kControlTransferred);
  const std::vector<std::uint8_t> seen = readAvailable(pair.theirs.get());
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(seen.begin(), seen.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0x10, 0}));
}

TEST(ControlFramingTest, RefusesOutOfBoundSendsWithoutWriting) {
  struct Case {
    std::uint64_t length;
    std::int32_t timeout;
  };
  for (const Case& c : {Case{0, 1000}, Case{4097, 1000}, Case{1, 0}, Case{1, -5}}) {
    SCOPED_TRACE(c.length);
    SCOPED_TRACE(c.timeout);
    Pair pair = socketPair();
    const std::vector<std::uint8_t> body(5000, 7);
    Record record{};
    record.fill(99);
    EXPECT_EQ(s4_control_send_diagnostic(pair.ours.get(), body.data(), c.length, c.timeout, record.data(), 16),
              kControlInvalid);
    EXPECT_EQ(record[kTransportPhaseCode], 1);
    EXPECT_EQ(record[kTransportResultCode], 4);
    EXPECT_EQ(record[kTransportElapsedMilliseconds], 0);
    EXPECT_EQ(record[kTransportExpectedBodyBytes], static_cast<std::int64_t>(c.length));
    EXPECT_EQ(record[kTransportReserved], 0);
    EXPECT_TRUE(readAvailable(pair.theirs.get()).empty());
  }
}

TEST(ControlFramingTest, RefusesReceiveWithoutTimeOrBuffer) {
  Pair pair = socketPair();
  std::uint8_t buffer[16];
  std::uint64_t length = 77;
  EXPECT_EQ(s4_control_receive(pair.ours.get(), buffer, sizeof(buffer), &length, 0), kControlInvalid);
  EXPECT_EQ(s4_control_receive(pair.ours.get(), buffer, sizeof(buffer), &length, -1), kControlInvalid);
  EXPECT_EQ(s4_control_receive(pair.ours.get(), nullptr, sizeof(buffer), &length, 100), kControlInvalid);
  EXPECT_EQ(s4_control_receive(pair.ours.get(), buffer, 0, &length, 100), kControlInvalid);
  EXPECT_EQ(length, 77u) << "a refused call leaves the length alone";
}

TEST(ControlFramingTest, ReceivesFramesOfEitherBoundLength) {
  for (const std::size_t length : {std::size_t{1}, std::size_t{10}, std::size_t{4096}}) {
    SCOPED_TRACE(length);
    Pair pair = socketPair();
    std::vector<std::uint8_t> frame = header(static_cast<std::uint32_t>(length));
    frame.insert(frame.end(), length, 0x33);
    writeAll(pair.theirs.get(), frame);
    std::vector<std::uint8_t> buffer(4096);
    std::uint64_t received = 0;
    Record record{};
    ASSERT_EQ(s4_control_receive_diagnostic(pair.ours.get(), buffer.data(), buffer.size(), &received, 1000,
                                            record.data(), 16),
              kControlTransferred);
    EXPECT_EQ(received, length);
    EXPECT_EQ(record[kTransportExpectedBodyBytes], static_cast<std::int64_t>(length));
    EXPECT_EQ(record[kTransportBodyBytes], static_cast<std::int64_t>(length));
    EXPECT_EQ(record[kTransportPhaseCode], 5);
    EXPECT_EQ(record[kTransportSyscallCode], 6);
  }
}

TEST(ControlFramingTest, RefusesAnnouncedLengthsOutOfBoundsWithoutReadingTheBody) {
  struct Case {
    std::uint32_t announced;
    std::uint64_t capacity;
  };
  for (const Case& c : {Case{0, 4096}, Case{4097, 8192}, Case{65, 64}}) {
    SCOPED_TRACE(c.announced);
    Pair pair = socketPair();
    std::vector<std::uint8_t> frame = header(c.announced);
    frame.insert(frame.end(), 3, 0x44);
    writeAll(pair.theirs.get(), frame);
    std::vector<std::uint8_t> buffer(c.capacity);
    std::uint64_t received = 9;
    Record record{};
    EXPECT_EQ(s4_control_receive_diagnostic(pair.ours.get(), buffer.data(), buffer.size(), &received, 1000,
                                            record.data(), 16),
              kControlInvalid);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(record[kTransportExpectedBodyBytes], c.announced);
    EXPECT_EQ(record[kTransportBodyBytes], 0);
    EXPECT_EQ(readAvailable(pair.ours.get()).size(), 3u) << "no body byte was consumed";
  }
}

TEST(ControlFramingTest, ClassifiesTornFrames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    std::int32_t result;
    std::int64_t headerBytes;
    std::int64_t expected;
  };
  std::vector<std::uint8_t> headerOnly = header(8);
  std::vector<std::uint8_t> partBody = header(8);
  partBody.insert(partBody.end(), {1, 2, 3});
  const std::vector<Case> cases = {
      {"nothing", {}, kControlClosedAtStart, 0, 0},
      {"two header bytes", {0, 0}, kControlClosedMidway, 2, 0},
      {"header only", headerOnly, kControlClosedMidway, 4, 8},
      {"part of the body", partBody, kControlClosedMidway, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = socketPair();
    if (!c.sent.empty()) writeAll(pair.theirs.get(), c.sent);
    pair.theirs.reset();
    std::uint8_t buffer[64];
    std::uint64_t received = 0;
    Record record{};
    EXPECT_EQ(
        s4_control_receive_diagnostic(pair.ours.get(), buffer, sizeof(buffer), &received, 1000, record.data(), 16),
        c.result);
    EXPECT_EQ(record[kTransportHeaderBytes], c.headerBytes);
    EXPECT_EQ(record[kTransportExpectedBodyBytes], c.expected);
    EXPECT_EQ(received, 0u);
  }
}

// The header comes at once and the body a byte at a time, each byte well
// within the deadline of the one before: a deadline counted afresh for the
// body, or for each read, would let the whole frame in. One deadline ends
// the receive in the middle of the body.
TEST(ControlFramingTest, OneDeadlineCoversHeaderAndBody) {
  Pair pair = socketPair();
  constexpr std::uint32_t kAnnounced = 64;
  writeAll(pair.theirs.get(), header(kAnnounced));
  std::atomic<bool> received{false};
  std::thread trickle([&] {
    for (std::uint32_t sent = 0; sent < kAnnounced && !received; ++sent) {
      const std::uint8_t byte = 7;
      if (::send(pair.theirs.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::uint8_t buffer[kAnnounced];
  std::uint64_t receivedLength = 0;
  Record record{};
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t result = s4_control_receive_diagnostic(pair.ours.get(), buffer, sizeof(buffer), &receivedLength,
                                                            300, record.data(), 16);
  const auto waited = std::chrono::steady_clock::now() - start;
  received = true;
  trickle.join();
  EXPECT_EQ(result, kControlDeadline);
  EXPECT_EQ(receivedLength, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_EQ(record[kTransportHeaderBytes], 4);
  EXPECT_LT(record[kTransportBodyBytes], kAnnounced);
  EXPECT_EQ(record[kTransportExpectedBodyBytes], kAnnounced);
  EXPECT_GE(record[kTransportElapsedMilliseconds], 290);
  EXPECT_EQ(record[kTransportTimeoutMilliseconds], 300);
}

TEST(ControlFramingTest, SendToAStalledPeerEndsAtTheDeadline) {
  Pair pair = socketPair();
  const int small = 4096;
  ASSERT_EQ(setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const std::vector<std::uint8_t> body(4096, 9);
  // Fill the socket so the peer, which never reads, holds up the next frame.
  while (s4_control_send(pair.ours.get(), body.data(), body.size(), 50) == kControlTransferred) {
  }
  Record record{};
  EXPECT_EQ(s4_control_send_diagnostic(pair.ours.get(), body.data(), body.size(), 200, record.data(), 16),
            kControlDeadline);
  EXPECT_GE(record[kTransportPollCalls], 1);
  EXPECT_GE(record[kTransportElapsedMilliseconds], 190);
}

TEST(ControlFramingTest, RefusesAFrameThatCarriesADescriptorAndClosesIt) {
  Pair pair = socketPair();
  const int before = openDescriptorCount();
  // Header and body travel in one message with a descriptor attached.
  std::vector<std::uint8_t> frame = header(2);
  frame.insert(frame.end(), {'o', 'k'});
  const UniqueFd stray(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(testing::sendWithDescriptor(pair.theirs.get(), std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), stray.get()));

  std::uint8_t buffer[64];
  std::uint64_t received = 0;
  Record record{};
  EXPECT_EQ(s4_control_receive_diagnostic(pair.ours.get(), buffer, sizeof(buffer), &received, 1000, record.data(), 16),
            kControlInvalid);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(openDescriptorCount(), before + 1) << "only the test's own stray descriptor is open; the received copy is closed";
}

TEST(ControlFramingTest, APeerThatWentAwayIsAnErrorNotASignal) {
  Pair pair = socketPair();
  pair.theirs.reset();
  const std::uint8_t body[1] = {1};
  Record record{};
  // Without the broken-pipe guard the process would die of SIGPIPE here.
  EXPECT_EQ(s4_control_send_diagnostic(pair.ours.get(), body, 1, 1000, record.data(), 16), kControlSystemError);
  EXPECT_EQ(record[kTransportOsError], EPIPE);
  EXPECT_EQ(record[kTransportPhaseCode], 3);
}

TEST(ControlFramingTest, InvalidDescriptorIsASystemError) {
  Pair pair = socketPair();
  const int closed = pair.ours.get();
  pair.ours.reset();
  std::uint8_t buffer[8] = {1};
  std::uint64_t received = 0;
  Record record{};
  EXPECT_EQ(s4_control_receive_diagnostic(closed, buffer, sizeof(buffer), &received, 100, record.data(), 16),
            kControlSystemError);
  EXPECT_EQ(record[kTransportPollRevents] & POLLNVAL, POLLNVAL);
  Record sendRecord{};
  EXPECT_EQ(s4_control_send_diagnostic(closed, buffer, 1, 100, sendRecord.data(), 16), kControlSystemError);
  EXPECT_EQ(sendRecord[kTransportPhaseCode], 2);
  EXPECT_EQ(sendRecord[kTransportOsError], EBADF);
}

void ignoreSignal(int) {}

TEST(ControlFramingTest, AnInterruptedWaitIsRetriedWithinTheDeadline) {
  struct sigaction action{};
  action.sa_handler = ignoreSignal;
  struct sigaction previous{};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  Pair pair = socketPair();
  const pthread_t receiver = pthread_self();
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(receiver, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::uint8_t> frame = header(1);
    frame.push_back('x');
    (void)::write(pair.theirs.get(), frame.data(), frame.size());
  });
  std::uint8_t buffer[8];
  std::uint64_t received = 0;
  Record record{};
  const std::int32_t result =
      s4_control_receive_diagnostic(pair.ours.get(), buffer, sizeof(buffer), &received, 5000, record.data(), 16);
  peer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, kControlTransferred);
  EXPECT_EQ(received, 1u);
  EXPECT_GE(record[kTransportRetryCount], 1);
}

TEST(ControlFramingTest, NoRecordOrAShortRecordIsNotWritten) {
  Pair pair = socketPair();
  std::array<std::int64_t, 15> shortRecord{};
  shortRecord.fill(-3);
  const std::uint8_t body[1] = {1};
  EXPECT_EQ(s4_control_send_diagnostic(pair.ours.get(), body, 1, 100, shortRecord.data(), 15), kControlTransferred);
  for (const std::int64_t value : shortRecord) EXPECT_EQ(value, -3);
}

// ---------------------------------------------------------------------------
// Carrier start

// Runs `work` in a forked child that became user 65534 in a fresh login
// session; its exit status is the test's verdict, 77 when the kernel cannot
// give the child a session.
int asSessionUser(const std::function<int()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    std::ofstream loginuid("/proc/self/loginuid");
    loginuid << 4321;
    loginuid.close();
    if (!loginuid) _exit(77);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(78);
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CarrierSpawnTest, RefusesBadClaimsAndStartsNothing) {
  if (geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to make a session user";
  const int verdict = asSessionUser([] {
    std::uint32_t session = 0;
    if (v2_user_carrier_audit_session(&session) != 1) return 10;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    struct Claim {
      const char* path;
      uid_t uid;
      gid_t gid;
      std::uint32_t session;
    };
    const Claim claims[] = {
        {"/bin/true", 0, 65534, session},          // root claimed
        {"bin/true", 65534, 65534, session},       // relative path
        {"/bin/true", 65534, 65534, session + 1},  // another session
        {"/bin/true", 65534, 65534, 0},            // no session
        {"/bin/true", 1000, 65534, session},       // another user
        {"/bin/true", 65534, 100, session},        // another group
    };
    int index = 20;
    for (const Claim& claim : claims) {
      pid_t pid = 12345;
      if (v2_user_carrier_spawn(claim.path, argv, claim.uid, claim.gid, claim.session, &pid) != 1) return index;
      if (pid != -1) return index + 50;
      ++index;
    }
    char* noArguments[] = {nullptr};
    pid_t pid = 0;
    if (v2_user_carrier_spawn("/bin/true", noArguments, 65534, 65534, session, &pid) != 1) return 40;
    if (v2_user_carrier_spawn("/bin/true", argv, 65534, 65534, session, nullptr) != 1) return 41;
    return 0;
  });
  if (verdict == 77) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  EXPECT_EQ(verdict, 0);
}

TEST(CarrierSpawnTest, RefusesARootCaller) {
  if (geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs to run as root";
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  std::uint32_t session = 0;
  v2_user_carrier_audit_session(&session);
  EXPECT_EQ(v2_user_carrier_spawn("/bin/true", argv, 0, 0, session == 0 ? 1 : session, &pid), 1);
  EXPECT_EQ(pid, -1);
}

TEST(CarrierSpawnTest, ChildSeesStandardDescriptorsAndTwoVariablesOnly) {
  if (geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to make a session user";
  morve::testing::TemporaryFolder folder;
  ::chmod(folder.path().c_str(), 0777);
  const std::string output = folder.path().string() + "/seen";
  const int verdict = asSessionUser([&] {
    std::uint32_t session = 0;
    if (v2_user_carrier_audit_session(&session) != 1) return 10;
    // A descriptor the child must not inherit, though not close-on-exec.
    const int leak = ::open("/dev/null", O_RDONLY);
    if (leak < 0) return 11;
    std::string script = "ls /proc/self/fd > " + output + "; env >> " + output;
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {shell, dashC, script.data(), nullptr};
    pid_t pid = -1;
    if (v2_user_carrier_spawn("/bin/sh", argv, 65534, 65534, session, &pid) != 0) return 12;
    if (pid <= 1) return 13;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 14;
  });
  if (verdict == 77) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  ASSERT_EQ(verdict, 0);
  std::ifstream seen(output);
  std::stringstream text;
  text << seen.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  // ls itself holds one descriptor for the listing (3); nothing else.
  std::vector<std::string> descriptors;
  std::vector<std::string> variables;
  for (const std::string& entry : lines) {
    (entry.find('=') == std::string::npos ? descriptors : variables).push_back(entry);
  }
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"}));
  // The shell adds PWD (and may add SHLVL and _) of its own.
  std::vector<std::string> inherited;
  for (const std::string& variable : variables) {
    if (!variable.starts_with("PWD=") && !variable.starts_with("SHLVL=") && !variable.starts_with("_=")) {
      inherited.push_back(variable);
    }
  }
  std::sort(inherited.begin(), inherited.end());
  EXPECT_EQ(inherited, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
}

TEST(AuditSessionTest, ReportsNoSessionForNoneAndTheSessionOtherwise) {
  std::uint32_t session = 5;
  EXPECT_EQ(v2_user_carrier_audit_session(nullptr), 0);
  std::ifstream file("/proc/self/sessionid");
  std::uint64_t expected = 0;
  file >> expected;
  const std::int32_t result = v2_user_carrier_audit_session(&session);
  if (expected == 0 || expected == 4294967295u) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(session, 0u);
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(session, expected);
  }
}

}  // namespace
}  // namespace morve
