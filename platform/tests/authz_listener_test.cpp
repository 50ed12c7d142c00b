// The authorization service keeps serving through trouble on its listening
// socket: while accept finds no free descriptor it backs off instead of
// spinning, and when its wait for connections fails it does not stop
// accepting. Each case runs in a fresh copy of this program, whose
// descriptor limit it may lower without disturbing other tests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/authz_service.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

constexpr const char* kScenarioVariable = "MORVE_AUTHZ_LISTENER_SCENARIO";
constexpr const char* kRootVariable = "MORVE_AUTHZ_LISTENER_ROOT";
constexpr int kReportFd = 3;

double processCpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool setDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The lowest free descriptor number: every number below it is in use.
rlim_t lowestFreeDescriptor() {
  const int probe = ::dup(STDIN_FILENO);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

// Sends a "destroy" request for an unknown form on `socket` and returns the
// reply's text, or "none" when none comes within five seconds.
std::string askToDestroyUnknownForm(int socket) {
  const std::string request = R"({"form":")" + std::string(64, '0') + R"(","method":"destroy"})";
  const auto length = static_cast<std::uint32_t>(request.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += request;
  if (::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return "none";
  const timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The length, then exactly that many bytes.
  std::string reply;
  std::size_t wanted = 4;
  char buffer[512];
  while (reply.size() < wanted) {
    const ssize_t got = ::recv(socket, buffer, std::min(sizeof buffer, wanted - reply.size()), 0);
    if (got <= 0) return "none";
    reply.append(buffer, static_cast<std::size_t>(got));
    if (wanted == 4 && reply.size() == 4) {
      wanted += (std::size_t{static_cast<unsigned char>(reply[2])} << 8) | static_cast<unsigned char>(reply[3]);
    }
  }
  return reply.substr(4);
}

// The fresh process: starts the service below the root, connects a client
// while no descriptor is free for the service to accept it with, and
// reports the CPU time spent meanwhile and the reply that came once
// descriptors were free again.
std::string runScenario(const std::string& scenario, const std::string& root) {
  AuthorizationRegistry registry;
  const auto service = AuthorizationService::start(registry, AuthorizationServicePolicy{}, authorizationServicePath(root));
  const std::string path = authorizationServicePath(root);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (scenario == "cut") {
    // Half a length prefix, then the client goes: the service's log says
    // which step of the read the connection ended in.
    LogCapture log;
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return "setup-failed connect";
    }
    if (::send(client.get(), "\0\0", 2, MSG_NOSIGNAL) != 2) return "setup-failed send";
    ::shutdown(client.get(), SHUT_WR);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < giveUp) {
      for (const std::string& message : log.messages()) {
        if (message.starts_with("authorization request not read")) return message;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "no log line";
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // "descriptors": accept fails with EMFILE; "wait": the limit is below the
  // two descriptors the listener waits on, so after that its poll fails too.
  const rlim_t low = scenario == "wait" ? 1 : lowestFreeDescriptor();
  if (!setDescriptorLimit(low)) return "setup-failed rlimit";
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    setDescriptorLimit(saved.rlim_cur);
    return "setup-failed connect";
  }
  const double cpuBefore = processCpuMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpuSpent = processCpuMilliseconds() - cpuBefore;
  if (!setDescriptorLimit(saved.rlim_cur)) return "setup-failed rlimit";
  const std::string reply = askToDestroyUnknownForm(client.get());
  return "cpu=" + std::to_string(static_cast<long>(cpuSpent)) + " reply=" + reply;
}

class ScenarioInFreshProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* scenario = std::getenv(kScenarioVariable);
    const char* root = std::getenv(kRootVariable);
    if (scenario == nullptr || root == nullptr) return;
    std::string report;
    try {
      report = runScenario(scenario, root);
    } catch (const std::exception& error) {
      report = std::string("error ") + error.what();
    }
    testing::reportToFirstRun(kReportFd, report, 0);
  }
};

[[maybe_unused]] ::testing::Environment* const kScenarioEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScenarioInFreshProcess);

class AuthorizationServiceListener : public ::testing::Test {
 protected:
  std::string run(const std::string& scenario) {
    const std::string root = folder_.string();
    ::mkdir((root + "/run").c_str(), 0755);
    ::mkdir((root + "/run/morve").c_str(), 0755);
    const testing::FreshRun fresh = testing::runTestProgramAgain(
        {std::string(kScenarioVariable) + "=" + scenario, std::string(kRootVariable) + "=" + root}, kReportFd);
    EXPECT_EQ(fresh.exitStatus, 0);
    return fresh.report;
  }

  const testing::TemporaryFolder folder_{"morve-authz-listener"};
};

constexpr const char* kUnknownFormReply = R"(reply={"verdict":"unknownForm"})";

TEST_F(AuthorizationServiceListener, BacksOffInsteadOfSpinningWhileNoDescriptorIsFree) {
  const std::string report = run("descriptors");
  ASSERT_NE(report.find(kUnknownFormReply), std::string::npos) << report;
  // A spinning accept thread burns the whole half second; backing off every
  // 100 ms costs next to nothing.
  const long cpu = std::stol(report.substr(report.find("cpu=") + 4));
  EXPECT_LT(cpu, 100) << report;
}

TEST_F(AuthorizationServiceListener, AConnectionCutShortLeavesItsStepInTheLog) {
  EXPECT_EQ(run("cut"), "authorization request not read: recv: the peer closed after 2 of 4 bytes (user " +
                           std::to_string(::geteuid()) + ")");
}

TEST_F(AuthorizationServiceListener, KeepsAcceptingAfterItsWaitForConnectionsFails) {
  const std::string report = run("wait");
  EXPECT_NE(report.find(kUnknownFormReply), std::string::npos) << report;
}

}  // namespace
}  // namespace morve
