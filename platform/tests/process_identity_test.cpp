#include "platform/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>
#include <ctime>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_code.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using std::chrono::milliseconds;

struct SocketPair {
  UniqueFd first;
  UniqueFd second;
};

SocketPair makeSocketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return SocketPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

ChildProcess startSleep() {
  return ChildProcess::spawn("/bin/sleep", {.arguments = {"sleep", "30"}, .environment = minimalEnvironment()});
}

// Sends `text` with the given descriptors as SCM_RIGHTS in one message.
void sendWithDescriptors(int socket, std::string_view text, const std::vector<int>& descriptors) {
  iovec data{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  std::vector<std::uint64_t> control(CMSG_SPACE(sizeof(int) * descriptors.size()) / sizeof(std::uint64_t) + 1);
  if (!descriptors.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* part = CMSG_FIRSTHDR(&header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(part), descriptors.data(), sizeof(int) * descriptors.size());
  }
  ASSERT_EQ(::sendmsg(socket, &header, MSG_NOSIGNAL), static_cast<ssize_t>(text.size())) << std::strerror(errno);
}

TEST(ProcessStartTest, ParsesStartTicksPastAnyCommandName) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
  EXPECT_EQ(parseStartTicks("42 (sleep)" + tail), 987654u);
  EXPECT_EQ(parseStartTicks("42 (a) b) (c)" + tail), 987654u) << "a command name may hold \") \"";
  EXPECT_EQ(parseStartTicks("42 ( )" + tail), 987654u);
  const std::string beforeStart = "42 (sleep)" + tail.substr(0, tail.find("987654"));
  for (const std::string& malformed : std::vector<std::string>{"42 sleep S 1 2", "42 (sleep) S 1 2 3",
                                                               beforeStart + "-5 20", beforeStart + "9x 20",
                                                               "42 (sleep)"}) {
    try {
      parseStartTicks(malformed);
      ADD_FAILURE() << "accepted: " << malformed;
    } catch (const ProcessIdentityError& error) {
      EXPECT_EQ(error.code(), ProcessIdentityErrorCode::malformedProcessFile) << malformed;
    }
  }
}

TEST(ProcessStartTest, ReadsTheParentAndStartTicksOfOneLineage) {
  const std::string tail = " 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 987654 23 24";
  EXPECT_EQ(parseProcessLineage("42 (a) 9 (b)) S 4711" + tail), (ProcessLineage{4711, 987654u}));
  for (const std::string& malformed : std::vector<std::string>{"42 (sleep) S", "42 (sleep) S -1" + tail,
                                                               "42 (sleep) S 99999999999" + tail}) {
    EXPECT_THROW(parseProcessLineage(malformed), ProcessIdentityError) << malformed;
  }
  // The real chain: this process's parent, as the kernel has it.
  const ProcessLineage own = processLineage(::getpid());
  EXPECT_EQ(own.parent, ::getppid());
  EXPECT_EQ(own.startTicks, processStartTicks(::getpid()));
}

TEST(ProcessStartTest, OwnStartLiesBetweenBootAndNow) {
  const ProcessStartTime start = processStartTime(::getpid());
  EXPECT_GE(start.seconds, bootTimeSeconds());
  EXPECT_LE(start.seconds, static_cast<std::uint64_t>(std::time(nullptr)) + 1);
  EXPECT_LT(start.microseconds, 1'000'000u);
  EXPECT_EQ(processStartTicks(::getpid()), processStartTicks(::getpid()));
}

TEST(InjectedLoaderVariableTest, FindsOnlyVariablesThatLoadCode) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"PATH=/usr/bin\0HOME=/root\0"s, std::nullopt},
      {"PATH=/usr/bin\0LD_PRELOAD=/tmp/x.so\0"s, "LD_PRELOAD"},
      {"LD_AUDIT=/tmp/a.so"s, "LD_AUDIT"},
      {"LD_PRELOAD=\0LD_AUDIT=\0"s, std::nullopt},
      {"LD_LIBRARY_PATH=/opt/lib\0XLD_PRELOAD=/tmp/x.so\0"s, std::nullopt},
      {"NOTE=LD_PRELOAD=/tmp/x.so\0"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& [environ, expected] : cases) EXPECT_EQ(injectedLoaderVariable(environ), expected) << environ;
  EXPECT_EQ(injectedLoaderVariable(::getpid()), std::nullopt) << "the tests run without either";
}

TEST(CodeOutsideRootsFilesTest, ThisProgramRunsOnlyRootsLibraries) {
  EXPECT_EQ(codeOutsideRootsFiles(::getpid()), std::nullopt);
}

TEST(PinnedProcessTest, SeesTheExitOfThePinnedProcess) {
  ChildProcess child = startSleep();
  const PinnedProcess pinned = PinnedProcess::pin(child.pid());
  EXPECT_EQ(pinned.pid(), child.pid());
  EXPECT_EQ(pinned.startTicks(), processStartTicks(child.pid()));
  EXPECT_EQ(pinned.state(), PinnedProcessState::running);
  EXPECT_NO_THROW(pinned.requireRunning());
  EXPECT_FALSE(pinned.waitForExit(milliseconds(10)));

  ASSERT_TRUE(child.signal(SIGKILL));
  EXPECT_TRUE(pinned.waitForExit(milliseconds(10000)));
  // Before and after the reap: exited stays exited.
  EXPECT_TRUE(pinned.hasExited());
  child.wait();
  EXPECT_TRUE(pinned.hasExited());
  EXPECT_EQ(pinned.state(), PinnedProcessState::exited);
  try {
    pinned.requireRunning();
    ADD_FAILURE() << "an ended process passed";
  } catch (const ProcessIdentityError& error) {
    EXPECT_EQ(error.code(), ProcessIdentityErrorCode::processEnded);
  }
}

TEST(PinnedProcessTest, RefusesAProcessOfAnotherStartTime) {
  ChildProcess child = startSleep();
  const std::uint64_t started = processStartTicks(child.pid());
  EXPECT_NO_THROW(PinnedProcess::pin(child.pid(), started));
  try {
    PinnedProcess::pin(child.pid(), started + 1);
    ADD_FAILURE() << "pinned a process of another start time";
  } catch (const ProcessIdentityError& error) {
    EXPECT_EQ(error.code(), ProcessIdentityErrorCode::processReplaced);
  }
}

TEST(PinnedProcessTest, RefusesEndedAndAbsentProcesses) {
  ChildProcess child = startSleep();
  const pid_t pid = child.pid();
  const PinnedProcess pinned = PinnedProcess::pin(pid);
  ASSERT_TRUE(child.signal(SIGKILL));
  ASSERT_TRUE(pinned.waitForExit(milliseconds(10000)));
  // A zombie still has its pid and start time, but it has ended.
  try {
    PinnedProcess::pin(pid);
    ADD_FAILURE() << "pinned a zombie";
  } catch (const ProcessIdentityError& error) {
    EXPECT_EQ(error.code(), ProcessIdentityErrorCode::processEnded);
  }
  for (const pid_t invalid : {0, -1}) {
    try {
      PinnedProcess::pin(invalid);
      ADD_FAILURE() << "pinned " << invalid;
    } catch (const ProcessIdentityError& error) {
      EXPECT_EQ(error.code(), ProcessIdentityErrorCode::invalidArgument);
    }
  }
}

TEST(ProcessFactsTest, UsersMatchTheKernelsAnswer) {
  EXPECT_EQ(processUsers(::getpid()), (ProcessUsers{.realUid = ::getuid(),
                                                    .effectiveUid = ::geteuid(),
                                                    .realGid = ::getgid(),
                                                    .effectiveGid = ::getegid()}));
  const ProcessUsers parsed = parseProcessUsers("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\n");
  EXPECT_EQ(parsed, (ProcessUsers{.realUid = 1000, .effectiveUid = 0, .realGid = 100, .effectiveGid = 5}));
  for (const char* malformed : {"Uid:\t1000\t0\t0\t0\n", "Uid:\t1000\t0\nGid:\t1\t1\t1\t1\n",
                                "Uid:\t1000\tx\t0\t0\nGid:\t1\t1\t1\t1\n"}) {
    EXPECT_THROW(parseProcessUsers(malformed), ProcessIdentityError) << malformed;
  }
}

TEST(ProcessFactsTest, AuditValueOfAllOnesMeansNoSession) {
  EXPECT_EQ(parseAuditValue("4294967295"), std::nullopt);
  EXPECT_EQ(parseAuditValue("4294967295\n"), std::nullopt);
  EXPECT_EQ(parseAuditValue("7"), 7u);
  EXPECT_EQ(parseAuditValue("0\n"), 0u);
  EXPECT_EQ(parseAuditValue("4294967294"), 4294967294u);
  for (const char* malformed : {"", "\n", "-1", "4294967296", "7\n\n", " 7", "0x7", "7 "}) {
    try {
      parseAuditValue(malformed);
      ADD_FAILURE() << "accepted \"" << malformed << "\"";
    } catch (const ProcessIdentityError& error) {
      EXPECT_EQ(error.code(), ProcessIdentityErrorCode::malformedProcessFile);
    }
  }
  // The live reads agree with the files they come from.
  const std::optional<std::uint32_t> session = auditSession(::getpid());
  if (session) {
    EXPECT_NE(*session, kNoAuditSession);
  }
  EXPECT_NO_THROW(loginUid(::getpid()));
}

TEST(ProcessFactsTest, ProcessGivenALoginUidHasAnAuditSession) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "setting a login uid needs root";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ChildProcess child = ChildProcess::spawn(
      "/bin/sh", {.arguments = {"sh", "-c", "echo 4321 > /proc/self/loginuid && echo ok && exec sleep 30"},
                  .environment = minimalEnvironment(),
                  .descriptors = {{1, writeEnd.get()}}});
  writeEnd.reset();
  char reply[3] = {};
  if (::read(readEnd.get(), reply, sizeof reply) != 3 || std::string_view(reply, 3) != "ok\n") {
    GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  }
  EXPECT_EQ(loginUid(child.pid()), 4321u);
  const std::optional<std::uint32_t> session = auditSession(child.pid());
  ASSERT_TRUE(session.has_value());
  EXPECT_NE(session, auditSession(::getpid())) << "a new login uid opens a new session";

  // The session lasts as long as a process of it does.
  EXPECT_FALSE(auditSessionEnded(*session));
  if (const auto own = auditSession(::getpid())) EXPECT_FALSE(auditSessionEnded(*own));
  child.stop(std::chrono::milliseconds(0), std::chrono::milliseconds(5000));
  EXPECT_TRUE(auditSessionEnded(*session));
  EXPECT_FALSE(auditSessionEnded(kNoAuditSession));
}

TEST(ProcessFactsTest, ExecutableIdentityIsTheRunningFile) {
  ChildProcess child = startSleep();
  struct stat sleepFile {};
  ASSERT_EQ(::stat("/bin/sleep", &sleepFile), 0);
  EXPECT_EQ(executableIdentity(child.pid()), (FileIdentity{.device = sleepFile.st_dev, .inode = sleepFile.st_ino}));
  const UniqueFd opened(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fileIdentity(opened.get()), executableIdentity(child.pid()));
  EXPECT_NE(executableIdentity(::getpid()), executableIdentity(child.pid()));
}

TEST(PeerCredentialsTest, SocketPairPeerIsThisProcess) {
  const SocketPair pair = makeSocketPair();
  EXPECT_EQ(socketPeerCredentials(pair.first.get()),
            (PeerCredentials{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()}));
  const UniqueFd notSocket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_THROW(socketPeerCredentials(notSocket.get()), ProcessIdentityError);
}

TEST(PeerCredentialsTest, EveryMessageCarriesItsSendersCredentials) {
  const SocketPair pair = makeSocketPair();
  enableCredentialPassing(pair.second.get());
  // The sender is a child writing on its standard output.
  ChildProcess child = ChildProcess::spawn(
      "/bin/sh", {.arguments = {"sh", "-c", "printf frame"},
                  .environment = minimalEnvironment(),
                  .descriptors = {{1, pair.first.get()}}});
  const pid_t childPid = child.pid();
  ASSERT_TRUE(child.wait().succeeded());
  std::vector<std::uint8_t> buffer(64);
  const std::optional<ReceivedMessage> fromChild = receiveMessage(pair.second.get(), buffer, 0);
  ASSERT_TRUE(fromChild);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(fromChild->byteCount)), "frame");
  EXPECT_EQ(fromChild->credentials, (PeerCredentials{.pid = childPid, .uid = ::geteuid(), .gid = ::getegid()}));
  EXPECT_FALSE(fromChild->truncated || fromChild->tooManyDescriptors || fromChild->unexpectedControl);

  sendWithDescriptors(pair.first.get(), "mine", {});
  const std::optional<ReceivedMessage> fromUs = receiveMessage(pair.second.get(), buffer, 0);
  ASSERT_TRUE(fromUs);
  EXPECT_EQ(fromUs->byteCount, 4u);
  EXPECT_EQ(fromUs->credentials, (PeerCredentials{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()}));
}

TEST(PeerCredentialsTest, ReceivesDescriptorsUpToTheLimit) {
  SocketPair pair = makeSocketPair();
  const UniqueFd first(::open("/dev/null", O_RDONLY));
  const UniqueFd second(::open("/dev/zero", O_RDONLY));
  std::vector<std::uint8_t> buffer(16);

  sendWithDescriptors(pair.first.get(), "one", {first.get()});
  std::optional<ReceivedMessage> message = receiveMessage(pair.second.get(), buffer, 1);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->descriptors.size(), 1u);
  EXPECT_EQ(fileIdentity(message->descriptors[0].get()), fileIdentity(first.get()));
  EXPECT_EQ(::fcntl(message->descriptors[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(message->credentials, std::nullopt) << "no credentials without SO_PASSCRED";
  EXPECT_FALSE(message->tooManyDescriptors);

  sendWithDescriptors(pair.first.get(), "two", {first.get(), second.get()});
  message = receiveMessage(pair.second.get(), buffer, 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->descriptors.size(), 1u);
  EXPECT_TRUE(message->tooManyDescriptors);

  EXPECT_EQ(receiveMessage(pair.second.get(), buffer, 1, MSG_DONTWAIT), std::nullopt);
  UniqueFd writer = std::move(pair.first);
  writer.reset();
  message = receiveMessage(pair.second.get(), buffer, 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->byteCount, 0u) << "a closed peer reads as zero bytes";
}

}  // namespace
}  // namespace morve
