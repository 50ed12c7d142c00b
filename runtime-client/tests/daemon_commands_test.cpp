// Corvath's broker commands against the real broker daemon: Quenlow runs as
// root under a temporary system root, installed with Corvath in a test
// bundle and a signed code manifest; Corvath runs as another user inside an
// audit session, as the application starts it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/test_files.h"
#include "platform/canonical_json.h"
#include "platform/paths.h"
#include "platform/uuid.h"
#include "core/model/broker_constants.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "core/tests/service/installed_daemon.h"
#include "runtime-client/tests/corvath_program_test.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using testing::TemporarySystemRoot;

// Whether any process of the machine runs as `user`.
bool userHasProcesses(uid_t user) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      uid_t id = 0;
      while (ids >> id) {
        if (id == user) return true;
      }
      break;
    }
  }
  return false;
}

// A user no process runs as: the retirement's scan for other product
// processes sees only its own user's processes, so the clients of a test
// never meet those of any other test running on the machine at the same
// time (the other build's run of the same test included).
uid_t unusedUser() {
  std::random_device random;
  for (;;) {
    const uid_t user = 100000 + random() % 500000;
    if (!userHasProcesses(user)) return user;
  }
}
constexpr uid_t kClientLogin = 4243;

class DaemonCommandsTest : public testing::InstalledDaemonTest {
 protected:
  DaemonCommandsTest() : InstalledDaemonTest(MORVE_TEST_QUENLOW) {}

  void SetUp() override {
    InstalledDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installProgram(MORVE_TEST_CORVATH, "Contents/MacOS/Corvath");
    signBundle(V2BrokerConstants::serviceID, {{V2BrokerConstants::appID, corvath()}});
    atTheConsole(clientUser_);
    startDaemon();
  }

  // logind's active user of seat0 in the test's root: the one user whose
  // retirement has the daemon disable its unit.
  void atTheConsole(uid_t user) const {
    root_.makeFolders("/run/systemd/seats", 0755);
    TemporarySystemRoot::writeFile(root_ / "run/systemd/seats/seat0",
                                   "ACTIVE=c1\nACTIVE_UID=" + std::to_string(user) + "\n", 0644);
  }

  void TearDown() override {
    stopSessionKeeper();
    InstalledDaemonTest::TearDown();
  }

  fs::path corvath() const { return app_ / "Contents/MacOS/Corvath"; }

  void startDaemon() { InstalledDaemonTest::startDaemon({"Quenlow.Slot3.XPC"}); }

  // Runs the installed Corvath as the client user in its login session:
  // every run of a test is a child of the same session keeper, so that all
  // of them share one audit session, as the processes of one desktop login
  // do.
  testing::CorvathRun run(const std::vector<std::string>& arguments) {
    const std::int32_t status = askKeeper('r', arguments);
    testing::CorvathRun result;
    if (loginRefused_) return result;
    result.status = status;
    result.out = fileText(runFolder() / "out");
    result.err = fileText(runFolder() / "err");
    return result;
  }

  // Starts a command line in the same session without waiting for it; its
  // output goes to runFolder()/"out.background" and "err.background".
  // Answers the process id of the command.
  pid_t startInBackground(const std::vector<std::string>& arguments) { return askKeeper('b', arguments); }

  // Starts a client that binds an operation on slot 0 and holds it until
  // releaseHoldingClient(), however long the test takes meanwhile. Its
  // standard output is a pipe this test keeps full: the line the client
  // prints once bound cannot be written, so the client stays alive, its
  // connection open, blocked before its own hold even begins.
  void startHoldingClient() {
    if (!keeper_) startSessionKeeper();
    if (loginRefused_) return;
    const fs::path out = runFolder() / "out.background";
    fs::remove(out);
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0) << std::strerror(errno);
    heldOutput_ = UniqueFd(::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(heldOutput_) << std::strerror(errno);
    heldBytes_ = 0;
    // Whole pages first, then single bytes: not even the smallest line fits.
    for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
      const std::string filler(piece, '.');
      for (;;) {
        const ssize_t written = ::write(heldOutput_.get(), filler.data(), filler.size());
        if (written < 0) break;
        heldBytes_ += static_cast<std::size_t>(written);
      }
    }
    const pid_t client = startInBackground({"--signed-lifecycle-hold"});
    // The safety net only: the client is bound once it is blocked writing
    // its line, or it has failed.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!blockedWritingStandardOutput(client)) {
      ASSERT_TRUE(processRuns(client)) << "the holding client ended: " << fileText(runFolder() / "err.background");
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << fileText(runFolder() / "err.background");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Lets the holding client print its line, hold for its own while and end.
  testing::CorvathRun releaseHoldingClient() {
    std::string filler(heldBytes_, '\0');
    for (std::size_t read = 0; read < heldBytes_;) {
      const ssize_t count = ::read(heldOutput_.get(), filler.data() + read, heldBytes_ - read);
      if (count <= 0) throw std::runtime_error("the held output pipe lost its filler");
      read += static_cast<std::size_t>(count);
    }
    testing::CorvathRun result;
    result.status = askKeeper('w', {});
    result.err = fileText(runFolder() / "err.background");
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(heldOutput_.get(), buffer, sizeof buffer)) > 0) result.out.append(buffer, count);
    heldOutput_.reset();
    return result;
  }

  // Whether some thread of `pid` is blocked in write(2) on its standard output.
  static bool blockedWritingStandardOutput(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
      if (fileText(task.path() / "syscall").starts_with(std::to_string(SYS_write) + " 0x1 ")) return true;
    }
    return false;
  }

  // Whether `pid` has neither ended nor been reaped.
  static bool processRuns(pid_t pid) {
    const std::string stat = fileText(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' && stat[name + 2] != 'X';
  }

  fs::path runFolder() const { return root_ / "corvath-run"; }

  // One request to the session keeper: `mode` 'r' runs the command line and
  // answers its exit status, 'b' starts it in the background and answers its
  // process id, 'w' waits for the background command and answers its status.
  std::int32_t askKeeper(char mode, const std::vector<std::string>& arguments) {
    if (!keeper_) startSessionKeeper();
    if (loginRefused_) return -1;
    std::string request(1, mode);
    for (const std::string& text : arguments) request += text + '\0';
    const std::uint32_t size = static_cast<std::uint32_t>(request.size());
    std::int32_t status = -1;
    if (::write(keeper_.get(), &size, sizeof size) != sizeof size ||
        ::write(keeper_.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        ::read(keeper_.get(), &status, sizeof status) != sizeof status) {
      throw std::runtime_error("the session keeper is gone");
    }
    return status;
  }

  // A root process that enters a fresh login session of kClientLogin once
  // and then runs each requested command line, as the client user, with its
  // output in runFolder(); it ends when its socket closes.
  void startSessionKeeper() {
    root_.makeFolders("/corvath-run", 0700);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    std::vector<std::string> variables = daemonEnvironment();
    const std::string program = corvath().string();
    const std::string folder = runFolder().string();
    const uid_t user = clientUser_;
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      ::close(pair[0]);
      const std::string login = std::to_string(kClientLogin);
      const int loginFd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      const std::int32_t refused = 125;
      if (loginFd < 0 || ::write(loginFd, login.data(), login.size()) < 0) {
        (void)::write(pair[1], &refused, sizeof refused);
        ::_exit(0);
      }
      const std::int32_t ready = 0;
      (void)::write(pair[1], &ready, sizeof ready);
      std::vector<char*> envp;
      for (std::string& text : variables) envp.push_back(text.data());
      envp.push_back(nullptr);
      pid_t background = -1;
      const auto finished = [](pid_t child) {
        int status = 0;
        if (child <= 0 || ::waitpid(child, &status, 0) != child) return std::int32_t{-1};
        return static_cast<std::int32_t>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      };
      for (;;) {
        std::uint32_t size = 0;
        if (::read(pair[1], &size, sizeof size) != sizeof size || size == 0) ::_exit(0);
        std::string request(size, '\0');
        if (::recv(pair[1], request.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) ::_exit(0);
        const char mode = request.front();
        std::int32_t answer = 0;
        if (mode == 'w') {
          answer = finished(background);
          background = -1;
        } else {
          std::vector<std::string> texts{program};
          for (std::size_t at = 1; at < request.size();) {
            const std::size_t end = request.find('\0', at);
            texts.push_back(request.substr(at, end - at));
            at = end + 1;
          }
          std::vector<char*> argv;
          for (std::string& text : texts) argv.push_back(text.data());
          argv.push_back(nullptr);
          const std::string suffix = mode == 'b' ? ".background" : "";
          const std::string out = folder + "/out" + suffix;
          const std::string err = folder + "/err" + suffix;
          const pid_t child = ::fork();
          if (child == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(124);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0) {
              ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
          }
          if (mode == 'b') {
            background = child;
            answer = child;
          } else {
            answer = finished(child);
          }
        }
        if (::write(pair[1], &answer, sizeof answer) != sizeof answer) ::_exit(0);
      }
    }
    ::close(pair[1]);
    keeper_ = UniqueFd(pair[0]);
    keeperPid_ = keeper;
    std::int32_t entered = -1;
    if (::read(keeper_.get(), &entered, sizeof entered) != sizeof entered) throw std::runtime_error("keeper");
    if (entered == 125) loginRefused_ = true;
  }

  void stopSessionKeeper() {
    if (!keeper_) return;
    keeper_.reset();
    int status = 0;
    ::waitpid(keeperPid_, &status, 0);
  }

  bool loginRefused_ = false;
  // The reading and writing end of the holding client's output, and the
  // filler it holds.
  UniqueFd heldOutput_;
  std::size_t heldBytes_ = 0;
  UniqueFd keeper_;
  pid_t keeperPid_ = -1;
  // The user every Corvath run of this test runs as.
  const uid_t clientUser_ = unusedUser();
};


const std::string kTransaction = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kChallenge = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b";
const std::string kContext(64, 'c');
const std::string kFail = "V2_SIGNED_RUNTIME_CLIENT_FAIL ";
const std::string kCause = "V2_SIGNED_RUNTIME_CLIENT_FAIL_CAUSE ";

// One command line, and what the program must do with it: its exit status,
// its standard error exactly, and its standard output exactly, or, for the
// commands that print one JSON document, that document checked by `json`.
struct CommandLine {
  std::vector<std::string> arguments;
  int status;
  std::string out;
  std::string err;
  std::function<void(const Json&)> json = nullptr;
  // The output only begins with `out` (it goes on with a fresh operation).
  bool outBegins = false;
  // Standard error only begins with `err` (the platform's own words follow).
  bool errBegins = false;
  // Standard error begins with `err`, which its first line goes on from,
  // and ends with `errThen` (the first line names a process or path that
  // varies).
  std::string errThen = {};
};

std::string describe(const std::vector<std::string>& arguments) {
  std::string line = "Corvath";
  for (const std::string& argument : arguments) line += " " + argument;
  return line;
}

bool isLowercaseUuid(const Json& value) {
  return value.is_string() && Uuid::parse(value.get<std::string>()) &&
         Uuid::parse(value.get<std::string>())->lowercase() == value.get<std::string>();
}

class CommandTableTest : public DaemonCommandsTest {
 protected:
  // Runs each line in order (later lines may rely on what earlier ones did
  // to the daemon) and checks it.
  void runTable(const std::vector<CommandLine>& lines) {
    for (const CommandLine& line : lines) {
      SCOPED_TRACE(describe(line.arguments));
      const testing::CorvathRun result = run(line.arguments);
      if (loginRefused_) return;
      EXPECT_EQ(result.status, line.status) << result.err;
      if (!line.errThen.empty()) {
        EXPECT_TRUE(result.err.starts_with(line.err) && result.err.ends_with(line.errThen)) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'),
                  std::count(line.err.begin(), line.err.end(), '\n') +
                      std::count(line.errThen.begin(), line.errThen.end(), '\n'))
            << "[" << result.err << "]";
      } else if (line.errBegins) {
        EXPECT_TRUE(result.err.starts_with(line.err)) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "[" << result.err << "]";
      } else {
        EXPECT_EQ(result.err, line.err);
      }
      if (line.json) {
        ASSERT_TRUE(result.out.ends_with("\n")) << result.out;
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        const std::optional<Json> parsed = parseJsonStrict(result.out.substr(0, result.out.size() - 1));
        ASSERT_TRUE(parsed && parsed->is_object()) << result.out;
        // Printed with sorted keys and nothing else.
        EXPECT_EQ(result.out, canonicalJson(*parsed, CanonicalForm::targetToken) + "\n");
        line.json(*parsed);
      } else if (line.outBegins) {
        EXPECT_TRUE(result.out.starts_with(line.out)) << result.out;
      } else {
        EXPECT_EQ(result.out, line.out);
      }
    }
    EXPECT_FALSE(daemon_process_->poll().has_value()) << "the daemon still runs";
  }

  // The installer's maintenance lease for `transaction`, root's, as the
  // product management tool leaves it.
  void writeLease(const std::string& transaction) {
    const fs::path folder = maintenanceFolder();
    root_.makeFolders(folder.string().substr(root_.path().string().size()), 0755);
    TemporarySystemRoot::writeFile(folder / "maintenance-active.json",
                                   R"({"schema":"morve_maintenance_lease_v4","transaction":")" + transaction + R"("})",
                                   0644);
  }
  void removeLease() { fs::remove(fs::path(maintenanceFolder()) / "maintenance-active.json"); }
};

const std::string kUsage = kFail + "invalidRequest\n";
// A handshake whose binding the broker refuses while it is retiring.
const std::string kRefusedBind = "V2_SIGNED_XPC_BROKER_REJECT outOfOrder\n" + kCause +
                                 "signed bind: refused: outOfOrder\n" + kFail + "productionUnavailable\n";

// The four slots of an idle daemon, as the observation prints them.
void expectIdleObservation(const Json& document) {
  EXPECT_EQ(document.at("schema"), "morve_service_observation_v1");
  EXPECT_EQ(document.at("slots"), 4);
  EXPECT_EQ(document.at("signedTransport"), true);
  EXPECT_EQ(document.at("physicalEffects"), false);
  EXPECT_EQ(document.at("serviceIdentity"), "Quenlow");
  EXPECT_EQ(document.at("clientIdentity"), "com.brindlemoss.qel-dcp-morve.roro.Runtime");
  EXPECT_TRUE(isLowercaseUuid(document.at("epoch"))) << document;
  ASSERT_EQ(document.at("slotStates").size(), 4u);
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(document.at("slotStates").at(slot),
              (Json{{"slot", slot}, {"ready", true}, {"active", false}, {"orphaned", false}, {"lifetime", false},
                    {"coordinator", false}, {"cycleResetNeeded", false}}));
  }
}

// Every option of the command line against the real daemon: the contract
// markers, the daemon service, the broker commands (observation, execution
// cycle, retirement and recovery, installer maintenance, handshakes and the
// cancel probe), the signed runs' argument rules, and every malformed line.
TEST_F(CommandTableTest, EveryCommandLineHasItsFixedLinesAndStatus) {
  const std::string noUnit = kFail + "no unit file at " +
                             (app_ / "Contents/Library/LaunchDaemons/Quenlow.service").string() + "\n";
  const std::string noConfig = kFail + "read /nonexistent.json: No such file or directory\n";
  const std::vector<CommandLine> lines = {
      // No option, and more than four arguments after the program.
      {{}, 1, "", kUsage},
      {{"--service-status", "a", "b", "c", "d"}, 1, "", kUsage},
      {{"--first-physical-alpha"}, 1, "", kUsage},
      {{"--Service-Status"}, 1, "", kUsage},
      // The contract markers, alone only.
      {{"--beta-progress-contract"}, 0, "RORO_MORV_PROGRESS_CONTRACT=1\n", ""},
      {{"--single-media-golden-progress-contract"}, 0, "SINGLE_MEDIA_GOLDEN_PROGRESS_CONTRACT=1\n", ""},
      {{"--beta-marker-contract"}, 0, "RORO_MORV_MARKER_CONTRACT=1\n", ""},
      {{"--beta-volume-label-contract"}, 0, "RORO_MORV_VOLUME_LABEL_CONTRACT=1\n", ""},
      {{"--beta-cancel-contract"}, 0, "RORO_MORV_CANCEL_CONTRACT=1\n", ""},
      {{"--beta-cancel-contract", "extra"}, 1, "", kUsage},
      {{"--beta-progress-contract", "extra"}, 1, "", kUsage},
      // The daemon service: extra arguments are ignored; this bundle carries
      // no unit to register.
      {{"--service-status"}, 0,
       "v2_bundle_path=" + app_.string() + "\nv2_launchdaemon_plist_exists=false\nv2_service_status=3\n", ""},
      {{"--service-status", "a", "b", "c"}, 0,
       "v2_bundle_path=" + app_.string() + "\nv2_launchdaemon_plist_exists=false\nv2_service_status=3\n", ""},
      {{"--register-v2-daemon"}, 1, "", noUnit},
      // Unregistering asks systemd through polkit as this user; whatever
      // refuses it, the line is the failure line alone.
      {{"--unregister-v2-daemon", "extra"}, 1, "", kFail, nullptr, false, true},
      // The signed handshakes and the cancel probe.
      {{"--signed-handshake"}, 0, "v2_signed_xpc=PASS operation=", "", nullptr, true},
      {{"--signed-lifecycle-hold"}, 0, "v2_signed_xpc=PASS operation=", "", nullptr, true},
      {{"--signed-label-handshake"}, 0, "v2_signed_label_bind=PASS operation=", "", nullptr, true},
      {{"--signed-cancel-probe"}, 0, "V2_CANCEL_XPC_SELECTOR=PASS physical=false\n", ""},
      {{"--signed-handshake", "extra"}, 1, "", kUsage},
      {{"--signed-cancel-probe", "extra"}, 1, "", kUsage},
      // Observation of the four idle slots.
      {{"--observe-operation-service"}, 0, "", "", expectIdleObservation},
      {{"--observe-operation-service", "extra"}, 1, "", kUsage},
      {{"--initialize-execution-cycle", "extra"}, 1, "", kUsage},
      {{"--prepare-service-retirement", "extra"}, 1, "", kUsage},
      {{"--recover-operation-service", "extra"}, 1, "", kUsage},
      // Installer maintenance: malformed arguments are refused before any
      // connection; without the installer's lease no slot answers.
      {{"--installer-maintenance-observe", kTransaction, kContext}, 1, "", kUsage},
      {{"--installer-maintenance-handshake", kTransaction, kContext, kChallenge, "extra"}, 1, "", kUsage},
      {{"--installer-maintenance-handshake", kTransaction, "C" + kContext.substr(1), kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=invalidRequest\n" + kUsage},
      {{"--installer-maintenance-observe", kTransaction, kContext.substr(1), kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=invalidRequest\n" + kUsage},
      {{"--installer-maintenance-observe", "maintenance", kContext, kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=invalidRequest\n" + kUsage},
      {{"--installer-maintenance-handshake", kTransaction, kContext, kChallenge + "0"}, 1, "",
       "INSTALLER_CONTROL_REASON=invalidRequest\n" + kUsage},
      // A refusal has no schema: the observation's check drifts.
      {{"--installer-maintenance-observe", kTransaction, kContext, kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=bindingDrift\n" + kFail + "bindingDrift\n"},
      {{"--installer-maintenance-handshake", kTransaction, kContext, kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=outOfOrder\nINSTALLER_CONTROL_REASON=productionUnavailable\n" + kCause +
           "installer maintenance, slot 0: refused: outOfOrder\n" + kFail + "productionUnavailable\n"},
      // The signed runs' argument rules; their configuration is read first.
      {{"--signed-safe-preflight"}, 1, "", kUsage},
      {{"--signed-safe-preflight", "/nonexistent.json"}, 1, "", noConfig},
      {{"--signed-readonly-capacity", "/nonexistent.json"}, 1, "", noConfig},
      {{"--signed-readonly-capacity", "/nonexistent.json", "extra"}, 1, "", kUsage},
      {{"--signed-source-only", "/nonexistent.json"}, 1, "", noConfig},
      {{"--signed-peer-probe", "/nonexistent.json"}, 1, "", kUsage},
      {{"--signed-peer-probe", "/nonexistent.json", "4294967295"}, 1, "", noConfig},
      {{"--signed-peer-probe", "/nonexistent.json", "0"}, 1, "", kUsage},
      {{"--signed-peer-probe", "/nonexistent.json", "4294967296"}, 1, "", kUsage},
      {{"--signed-peer-probe", "/nonexistent.json", "-1"}, 1, "", kUsage},
      {{"--signed-peer-probe", "/nonexistent.json", "12a"}, 1, "", kUsage},
      {{"--signed-read-abort", "/nonexistent.json"}, 1, "", noConfig},
      {{"--signed-read-terminal", "/nonexistent.json"}, 1, "", noConfig},
      {{"--signed-read-terminal"}, 1, "", kUsage},
      {{"--append-single", "/nonexistent.json"}, 1, "", noConfig},
      {{"--append-single", "/nonexistent.json", "extra"}, 1, "", kUsage},
      {{"--s4-job", "/nonexistent.json"}, 1, "", noConfig},
      {{"--s4-job"}, 1, "", kUsage},
  };
  runTable(lines);
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
}

// The service's life as the application and the installer drive it: a new
// execution cycle, the observed epoch it leaves, retirement (no new work
// while it holds), recovery into a new epoch (work again), and the
// installer's maintenance handshake under its lease.
TEST_F(CommandTableTest, CycleRetirementRecoveryAndMaintenanceAgainstTheRealDaemon) {
  std::string observed;
  std::string cycled;
  std::string recovered;
  const std::vector<CommandLine> lines = {
      {{"--observe-operation-service"}, 0, "", "",
       [&](const Json& document) {
         expectIdleObservation(document);
         observed = document.at("epoch").get<std::string>();
       }},
      {{"--initialize-execution-cycle"}, 0, "", "",
       [&](const Json& proof) {
         EXPECT_EQ(proof.size(), 7u) << proof;
         EXPECT_EQ(proof.at("schema"), "morve_execution_cycle_v1");
         EXPECT_EQ(proof.at("cycleInitialized"), true);
         EXPECT_EQ(proof.at("stopped"), true);
         EXPECT_EQ(proof.at("mediaWriteAuthorized"), false);
         EXPECT_EQ(proof.at("slots"), 4);
         EXPECT_EQ(proof.at("previousEpoch"), observed);
         EXPECT_TRUE(isLowercaseUuid(proof.at("epoch")));
         EXPECT_NE(proof.at("epoch"), observed);
         cycled = proof.at("epoch").get<std::string>();
       }},
      // The cycle released its latch and left the new epoch on every slot.
      {{"--observe-operation-service"}, 0, "", "",
       [&](const Json& document) {
         expectIdleObservation(document);
         EXPECT_EQ(document.at("epoch"), cycled);
       }},
      {{"--prepare-service-retirement"}, 0, "", "",
       [&](const Json& result) {
         EXPECT_EQ(result.size(), 7u) << result;
         EXPECT_EQ(result.at("schema"), "morve_service_retirement_v1");
         EXPECT_EQ(result.at("canUnregister"), true);
         EXPECT_EQ(result.at("unregistered"), true);
         EXPECT_EQ(result.at("physicalEffects"), false);
         EXPECT_EQ(result.at("slots"), 4);
         EXPECT_EQ(result.at("epoch"), cycled);
         EXPECT_TRUE(isLowercaseUuid(result.at("token")));
       }},
      // The latch outlives the retiring process: no new operation binds.
      {{"--signed-handshake"}, 1, "", kRefusedBind},
      // The same user in the same session takes the latch over once its
      // holder has ended, and recovers the service into a new epoch.
      {{"--recover-operation-service"}, 0, "", "",
       [&](const Json& result) {
         EXPECT_EQ(result.size(), 7u) << result;
         EXPECT_EQ(result.at("schema"), "morve_service_recovery_v1");
         EXPECT_EQ(result.at("recovered"), true);
         EXPECT_EQ(result.at("physicalEffects"), false);
         EXPECT_EQ(result.at("slots"), 4);
         EXPECT_EQ(result.at("previousEpoch"), cycled);
         EXPECT_TRUE(isLowercaseUuid(result.at("epoch")));
         EXPECT_NE(result.at("epoch"), cycled);
         EXPECT_TRUE(isLowercaseUuid(result.at("token")));
         recovered = result.at("epoch").get<std::string>();
       }},
      {{"--signed-handshake"}, 0, "v2_signed_xpc=PASS operation=", "", nullptr, true},
      {{"--observe-operation-service"}, 0, "", "",
       [&](const Json& document) {
         expectIdleObservation(document);
         EXPECT_EQ(document.at("epoch"), recovered);
       }},
  };
  runTable(lines);
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";

  // Under the installer's lease every idle slot is ready for maintenance;
  // the transaction goes as given, upper case included.
  const std::string transaction = Uuid::parse(kTransaction)->uppercase();
  writeLease(transaction);
  const auto common = [&](const Json& document, std::string_view schema) {
    EXPECT_EQ(document.at("schema"), schema);
    EXPECT_EQ(document.at("transaction"), transaction);
    EXPECT_EQ(document.at("context"), kContext);
    EXPECT_EQ(document.at("challenge"), kChallenge);
    EXPECT_EQ(document.at("epoch"), recovered);
    EXPECT_EQ(document.at("uid"), clientUser_);
    EXPECT_TRUE(document.at("auditSession").is_number_unsigned());
    EXPECT_EQ(document.at("physicalEffects"), false);
    EXPECT_EQ(document.at("protocolVersion"), 1);
    EXPECT_EQ(document.at("signedTransport"), true);
    EXPECT_EQ(document.at("slots"), 4);
    EXPECT_EQ(document.at("serviceIdentity"), "Quenlow");
    EXPECT_EQ(document.at("clientIdentity"), "com.brindlemoss.qel-dcp-morve.roro.Runtime");
  };
  runTable({
      {{"--installer-maintenance-observe", transaction, kContext, kChallenge}, 0, "", "",
       [&](const Json& document) {
         common(document, "morve_installer_maintenance_observation_v1");
         EXPECT_EQ(document.size(), 14u) << document;
         ASSERT_EQ(document.at("slotStates").size(), 4u);
         for (int slot = 0; slot < 4; ++slot) {
           EXPECT_EQ(document.at("slotStates").at(slot), (Json{{"slot", slot}, {"ready", true}, {"reason", "READY"}}));
         }
       }},
      {{"--installer-maintenance-handshake", transaction, kContext, kChallenge}, 0, "", "",
       [&](const Json& document) {
         common(document, "morve_installer_maintenance_proof_v1");
         EXPECT_EQ(document.size(), 13u) << document;
       }},
      // Another transaction than the lease's is refused by every slot.
      {{"--installer-maintenance-handshake", kTransaction, kContext, kChallenge}, 1, "",
       "INSTALLER_CONTROL_REASON=outOfOrder\nINSTALLER_CONTROL_REASON=productionUnavailable\n" + kCause +
           "installer maintenance, slot 0: refused: outOfOrder\n" + kFail + "productionUnavailable\n"},
      // While the lease is in force no new operation binds.
      {{"--signed-handshake"}, 1, "", kRefusedBind},
  });
  removeLease();
  runTable({{{"--signed-handshake"}, 0, "v2_signed_xpc=PASS operation=", "", nullptr, true}});
}

// The daemon's unit in the system root, enabled as the installer leaves it
// (or masked by an administrator), and what systemd says of it.
std::string systemctlInRoot(const fs::path& root, const std::vector<std::string>& arguments) {
  std::string line = "/usr/bin/systemctl --root='" + root.string() + "'";
  for (const std::string& argument : arguments) line += " " + argument;
  line += " 2>/dev/null";
  std::string output;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    ::pclose(pipe);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The retirement's last request makes the daemon disable its own unit: a
// masked unit it cannot retire ends the retirement unconfirmed (and lets the
// latch go), as does a retirement by a user who is not at the console, which
// leaves the unit enabled; the console user's has it disabled before the
// proof is printed.
TEST_F(CommandTableTest, RetirementHasTheDaemonDisableItsOwnUnit) {
  root_.makeFolders("/lib/systemd/system", 0755);
  TemporarySystemRoot::writeFile(root_ / "lib/systemd/system/Quenlow.service",
                                 "[Unit]\nDescription=test\n[Service]\nExecStart=/bin/true\n"
                                 "[Install]\nWantedBy=multi-user.target\n",
                                 0644);
  systemctlInRoot(root_.path(), {"mask", "Quenlow.service"});
  ASSERT_EQ(systemctlInRoot(root_.path(), {"is-enabled", "Quenlow.service"}), "masked");
  runTable({{{"--prepare-service-retirement"}, 1,
             "", kCause + "service retirement: the broker's service is still registered\n" + kFail +
                     "productionUnavailable\n"}});
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";

  systemctlInRoot(root_.path(), {"unmask", "Quenlow.service"});
  systemctlInRoot(root_.path(), {"enable", "Quenlow.service"});
  ASSERT_EQ(systemctlInRoot(root_.path(), {"is-enabled", "Quenlow.service"}), "enabled");
  atTheConsole(clientUser_ + 1);
  runTable({{{"--prepare-service-retirement"}, 1, "",
             kCause + "service retirement: refused: untrustedPeer\n" + kFail + "productionUnavailable\n"}});
  EXPECT_EQ(systemctlInRoot(root_.path(), {"is-enabled", "Quenlow.service"}), "enabled");
  atTheConsole(clientUser_);
  runTable({{{"--prepare-service-retirement"}, 0, "", "",
             [](const Json& result) { EXPECT_EQ(result.at("unregistered"), true) << result; }}});
  EXPECT_EQ(systemctlInRoot(root_.path(), {"is-enabled", "Quenlow.service"}), "disabled");
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/multi-user.target.wants/Quenlow.service"));
}

// While a client holds an operation bound on slot 0, every service command
// sees it: the observation reports the slot active and not ready, the
// installer's observation calls it busy and its handshake is refused, the
// execution cycle finds it not eligible (the client lives) and lets its latch
// go, and retirement finds the running client before it asks the broker.
// Once the client has gone the slot is idle again. The client holds its
// binding until the whole table has run.
TEST_F(CommandTableTest, ABoundClientKeepsItsSlotBusyForEveryServiceCommand) {
  startHoldingClient();
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  ASSERT_FALSE(HasFatalFailure());
  writeLease(kTransaction);
  const std::string busyMaintenance =
      "INSTALLER_CONTROL_REASON=productionUnavailable\nINSTALLER_CONTROL_REASON=productionUnavailable\n" + kCause +
      "installer maintenance, slot 0: refused: productionUnavailable\n" + kFail + "productionUnavailable\n";
  runTable({
      {{"--observe-operation-service"}, 0, "", "",
       [](const Json& document) {
         const Json& slot0 = document.at("slotStates").at(0);
         EXPECT_EQ(slot0, (Json{{"slot", 0}, {"ready", false}, {"active", true}, {"orphaned", false},
                                {"lifetime", false}, {"coordinator", false}, {"cycleResetNeeded", false}}));
         for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(document.at("slotStates").at(slot).at("ready"), true);
       }},
      {{"--installer-maintenance-observe", kTransaction, kContext, kChallenge}, 0, "", "",
       [](const Json& document) {
         EXPECT_EQ(document.at("slotStates").at(0), (Json{{"slot", 0}, {"ready", false}, {"reason", "BUSY"}}));
         EXPECT_EQ(document.at("slotStates").at(3), (Json{{"slot", 3}, {"ready", true}, {"reason", "READY"}}));
       }},
      {{"--installer-maintenance-handshake", kTransaction, kContext, kChallenge}, 1, "", busyMaintenance},
      {{"--initialize-execution-cycle"}, 1, "", kFail + "outOfOrder\n"},
      {{"--prepare-service-retirement"}, 1, "", kCause + "a program of the product still runs: pid ", nullptr,
       false, false, "/Contents/MacOS/Corvath)\n" + kFail + "productionUnavailable\n"},
  });
  removeLease();
  const testing::CorvathRun hold = releaseHoldingClient();
  EXPECT_EQ(hold.status, 0) << hold.err;
  EXPECT_TRUE(hold.out.starts_with("v2_signed_xpc=PASS operation=")) << hold.out;
  // The cycle's failure let its latch go: a new operation binds.
  runTable({
      {{"--observe-operation-service"}, 0, "", "", expectIdleObservation},
      {{"--signed-handshake"}, 0, "v2_signed_xpc=PASS operation=", "", nullptr, true},
  });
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
