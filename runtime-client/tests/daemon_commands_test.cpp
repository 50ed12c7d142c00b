// Corvath's broker commands against the real broker daemon: Quenlow runs as
// root under a temporary system root, installed with Corvath in a test
// bundle and a signed code manifest; Corvath runs as another user inside an
// audit session, as the application starts it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/test_files.h"
#include "core/model/broker_constants.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "runtime-client/tests/corvath_program_test.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using testing::copyProgram;
using testing::TemporarySystemRoot;

constexpr uid_t kClientUser = testing::kOtherUser;
constexpr uid_t kClientLogin = 4243;

std::string fileHash(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return sha256OfOpenFile(fd.get());
}

bool listening(const fs::path& socketPath) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class DaemonCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the daemon runs as root; these tests need root";
    TemporarySystemRoot::setMode(root_.path(), 0755);
    root_.makeFolders("/var/lib", 0755);
    root_.makeFolders("/run", 0755);
    root_.makeFolders("/etc/morve", 0755);
    app_ = root_ / "opt/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app";
    daemon_ = app_ / "Contents/Library/PrivilegedHelperTools/Quenlow";
    copyProgram(MORVE_TEST_QUENLOW, daemon_);
    copyProgram(MORVE_TEST_CORVATH, corvath());
    for (fs::path folder = app_; folder != root_.path(); folder = folder.parent_path()) ::chmod(folder.c_str(), 0755);
    const CodeSigningKey key = CodeSigningKey::generate();
    CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier),
                          .programs = {{std::string(V2BrokerConstants::serviceID), fileHash(daemon_)},
                                       {std::string(V2BrokerConstants::appID), fileHash(corvath())}}};
    TemporarySystemRoot::writeFile(root_ / "etc/morve/code-manifest.json", signCodeManifest(manifest, key), 0644);
    TemporarySystemRoot::writeFile(
        root_ / "etc/morve/code-verifying-key.json",
        codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()}), 0644);
    startDaemon();
  }

  void TearDown() override {
    if (!daemon_process_) return;
    daemon_process_->signal(SIGTERM);
    daemon_process_->waitFor(std::chrono::seconds(10));
  }

  fs::path corvath() const { return app_ / "Contents/MacOS/Corvath"; }

  std::vector<std::string> environment() const {
    std::vector<std::string> variables{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    return variables;
  }

  void startDaemon() {
    log_ = UniqueFd(::open((root_.path() / "quenlow.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    daemon_process_.emplace(ChildProcess::spawn(
        daemon_.string(),
        {.arguments = {daemon_.string(), "--xpc-service"}, .environment = environment(), .descriptors = {{2, log_.get()}}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (listening(root_ / "run/morve/Quenlow.Slot3.XPC")) return;
      if (daemon_process_->poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the daemon did not come up: " << fileText(root_ / "quenlow.log");
  }

  // Runs the installed Corvath as the client user in its login session.
  testing::CorvathRun run(const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{corvath().string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment();
    std::vector<char*> envp;
    for (std::string& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string login = std::to_string(kClientLogin);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      const int loginFd = ::open("/proc/self/loginuid", O_WRONLY);
      if (loginFd < 0 || ::write(loginFd, login.data(), login.size()) < 0) ::_exit(125);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kClientUser, kClientUser, kClientUser) != 0 ||
          ::setresuid(kClientUser, kClientUser, kClientUser) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    testing::CorvathRun result;
    std::thread errors([&] { result.err = testing::drainPipe(err[0]); });
    result.out = testing::drainPipe(out[0]);
    errors.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (result.status == 125) loginRefused_ = true;
    return result;
  }

  TemporarySystemRoot root_;
  fs::path app_;
  fs::path daemon_;
  UniqueFd log_;
  std::optional<ChildProcess> daemon_process_;
  bool loginRefused_ = false;
};

const std::string kTransaction = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kChallenge = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b";
const std::string kContext(64, 'c');
const std::string kFail = "V2_SIGNED_RUNTIME_CLIENT_FAIL ";

// The daemon's slot cores serve the handshake's steps and the cancel probe,
// and its JSON control answers the service documents: the observation and
// an execution cycle of an idle daemon pass and print their documents; a
// refusal becomes each command's own fixed failure. What passes here is the
// whole road: the client's check of the root broker, the daemon's admission
// of the signed client in its session, the interface and the records.
TEST_F(DaemonCommandsTest, EveryBrokerCommandMeetsTheRealDaemon) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
    // The output only begins with `out` (it goes on with a fresh operation).
    bool outBegins = false;
  };
  const std::string usage = kFail + "invalidRequest\n";
  const std::vector<Case> cases = {
      {{"--signed-handshake"}, 0, "v2_signed_xpc=PASS operation=", "", true},
      {{"--signed-lifecycle-hold"}, 0, "v2_signed_xpc=PASS operation=", "", true},
      {{"--signed-label-handshake"}, 0, "v2_signed_label_bind=PASS operation=", "", true},
      {{"--signed-cancel-probe"}, 0, "V2_CANCEL_XPC_SELECTOR=PASS physical=false\n", ""},
      // An idle daemon: all four slots observed under one epoch, and a cycle
      // over them (each printed document goes on with its epoch).
      {{"--observe-operation-service"}, 0,
       "{\"clientIdentity\":\"com.brindlemoss.qel-dcp-morve.roro.Runtime\",\"epoch\":\"", "", true},
      {{"--initialize-execution-cycle"}, 0, "{\"cycleInitialized\":true,\"epoch\":\"", "", true},
      {{"--prepare-service-retirement"}, 1, "", kFail + "productionUnavailable\n"},
      {{"--recover-operation-service"}, 1, "", kFail + "productionUnavailable\n"},
      {{"--installer-maintenance-observe", kTransaction, kContext, kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=bindingDrift\n" + kFail + "bindingDrift\n"},
      {{"--installer-maintenance-handshake", kTransaction, kContext, kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=outOfOrder\nINSTALLER_CONTROL_REASON=productionUnavailable\n" + kFail +
           "productionUnavailable\n"},
      {{"--installer-maintenance-handshake", kTransaction, "C" + kContext.substr(1), kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=invalidRequest\n" + usage},
      {{"--observe-operation-service", "extra"}, 1, "", usage},
      {{"--signed-handshake", "extra"}, 1, "", usage},
      {{"--beta-marker-contract"}, 0, "RORO_MORV_MARKER_CONTRACT=1\n", ""},
      {{"--service-status"}, 0,
       "v2_bundle_path=" + app_.string() + "\nv2_launchdaemon_plist_exists=false\nv2_service_status=3\n", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments) line += argument + " ";
    SCOPED_TRACE(line);
    const testing::CorvathRun result = run(c.arguments);
    if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
    EXPECT_EQ(result.status, c.status);
    if (c.outBegins) {
      EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(daemon_process_->poll().has_value()) << "the daemon still runs";
}

TEST_F(DaemonCommandsTest, TheClientRefusesABrokerWhoseFileIsNotTheSignedDaemon) {
  // The running daemon keeps its file open for execution; a changed file
  // takes its place.
  const fs::path changed = daemon_.string() + ".changed";
  fs::copy_file(daemon_, changed);
  std::ofstream(changed, std::ios::app) << "tampered";
  fs::rename(changed, daemon_);
  const testing::CorvathRun result = run({"--observe-operation-service"});
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kFail + "untrustedPeer\n");
}

TEST_F(DaemonCommandsTest, AClientTheDaemonDoesNotKnowGetsNoAnswer) {
  // The signed client's handshake is served by the slot; a changed client
  // is turned away by the service itself, which the handshake reports as a
  // transport error.
  testing::CorvathRun result = run({"--signed-handshake"});
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("v2_signed_xpc=PASS ")) << result.out;
  const fs::path changed = corvath().string() + ".changed";
  fs::copy_file(corvath(), changed);
  std::ofstream(changed, std::ios::app) << "changed";
  fs::rename(changed, corvath());
  result = run({"--signed-handshake"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("V2_SIGNED_XPC_TRANSPORT_ERROR ")) << result.err;
  EXPECT_TRUE(result.err.ends_with(kFail + "productionUnavailable\n")) << result.err;
}

}  // namespace
}  // namespace morve
