// Ambrel's service options and start-up inspection against the real broker
// daemon: the product laid out by `cmake --install` below a temporary system
// root, its unit enabled there (unless a test leaves it to the user or an
// administrator), Quenlow started from it as root as the service manager
// starts it, and Ambrel run as an ordinary user in a login session of its
// own, as a desktop user starts it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_service.h"
#include "app/system/distribution_startup.h"
#include "platform/bounded_run.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "platform/testing/test_limit.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kDesktopUser = 1500;
constexpr uid_t kOtherUser = 1501;

// A process table of this process's own that hides other users' processes
// from an ordinary user as a kernel mounting /proc with `hidepid` ("invisible"
// or "noaccess") does.
bool hideOtherUsersProcesses(const std::string& hidepid) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, ("hidepid=" + hidepid).c_str()) == 0;
}

// Whether this host lets a test hide processes that way.
bool processTablesCanBeHidden() {
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(hideOtherUsersProcesses("invisible") ? 0 : 1);
  int status = 0;
  return probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listening(const fs::path& socketPath) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class AmbrelWithDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "the daemon runs as root; these tests need root";
    ::chmod(root_.path().c_str(), 0755);
    for (const char* folder : {"var/lib", "opt", "run", "etc", "home"}) fs::create_directories(root_.path() / folder);
    // The desktop user is the one at the console, whose retirement has the
    // daemon disable its unit.
    fs::create_directories(root_.path() / "run/systemd/seats");
    std::ofstream(root_.path() / "run/systemd/seats/seat0") << "ACTIVE=c1\nACTIVE_UID=" << kDesktopUser << "\n";
    const BoundedRunResult install = runBounded({.program = MORVE_TEST_CMAKE,
                                                 .arguments = {"--install", MORVE_TEST_BUILD_FOLDER},
                                                 .deadline = morve::testing::withinTestLimit(
                                                     std::chrono::milliseconds(std::chrono::minutes(5)))});
    ASSERT_TRUE(install.status.succeeded()) << install.errors;
  }

  void TearDown() override {
    stopDaemon();
    for (ChildProcess& stray : strays_) {
      stray.signal(SIGKILL);
      stray.wait();
    }
    DistributionStartup::resetForTesting();
  }

  fs::path at(std::string_view location) const { return root_.path() / fs::path(location).relative_path(); }
  fs::path bundle() const { return at(kApplicationBundleLocation); }
  fs::path runtime() const { return at(kRuntimeBundleLocation); }
  fs::path ambrelProgram() const { return bundle() / "Contents/MacOS/Ambrel"; }

  // Ambrel as root, as the installer runs it.
  BoundedRunResult ambrel(const std::vector<std::string>& arguments) const {
    return runBounded({.program = ambrelProgram().string(), .arguments = arguments, .deadline = std::chrono::minutes(2)});
  }

  // Ambrel as the desktop user in a login session of its own.
  BoundedRunResult ambrelAsUser(const std::string& option) const {
    return runBounded(
        {.program = "/bin/sh",
         .arguments = {"-c",
                       "echo " + std::to_string(kDesktopUser) + " > /proc/self/loginuid && exec setpriv --reuid=" +
                           std::to_string(kDesktopUser) + " --regid=" + std::to_string(kDesktopUser) +
                           " --clear-groups env -i PATH=/usr/bin:/bin HOME=/ MORVE_SYSROOT=\"$1\" \"$2\" \"$3\"",
                       "sh", root_.string(), ambrelProgram().string(), option},
         .deadline = std::chrono::minutes(2)});
  }

  nlohmann::json document(const BoundedRunResult& run) const {
    EXPECT_EQ(run.errors, "") << "the service options never write to standard error";
    return nlohmann::json::parse(run.output);
  }

  // The start-up inspection as the application runs it at launch, in a
  // child of this test that became the desktop user in a session of its own
  // (the last service event it logged is kept in lastServiceEvent_).
  nlohmann::json inspectAsUser(const std::string& hidepid = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
      readEnd.reset();
      if (!hidepid.empty() && !hideOtherUsersProcesses(hidepid)) ::_exit(4);
      const int loginuid = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      const std::string uid = std::to_string(kDesktopUser);
      const bool entered = loginuid >= 0 && ::write(loginuid, uid.data(), uid.size()) == ssize_t(uid.size()) &&
                           ::setgroups(0, nullptr) == 0 && ::setresgid(kDesktopUser, kDesktopUser, kDesktopUser) == 0 &&
                           ::setresuid(kDesktopUser, kDesktopUser, kDesktopUser) == 0;
      if (!entered) ::_exit(2);
      const nlohmann::json observation = DistributionStartup::inspectStartup(bundle().string());
      const std::string text =
          nlohmann::json{{"observation", observation},
                         {"serviceEvent", DistributionDiagnostics::snapshot(Uuid::random().lowercase())["bootstrap"]}}
              .dump();
      std::size_t written = 0;
      while (written < text.size()) {
        const ssize_t step = ::write(writeEnd.get(), text.data() + written, text.size() - written);
        if (step <= 0) ::_exit(3);
        written += static_cast<std::size_t>(step);
      }
      ::_exit(0);
    }
    writeEnd.reset();
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(readEnd.get(), chunk, sizeof chunk)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the inspecting child failed: " << status;
    if (text.empty()) return {};
    const nlohmann::json reply = nlohmann::json::parse(text);
    lastServiceEvent_ = reply["serviceEvent"];
    return reply["observation"];
  }

  // The approval command as an administrator types it into a shell, with a
  // systemctl that works on the temporary root; "--now" is left to the test,
  // which starts the daemon as the service manager would.
  BoundedRunResult administratorAllows() const {
    const fs::path tools = at("/run/administrator-tools");
    fs::create_directories(tools);
    std::ofstream(tools / "systemctl") << "#!/bin/sh\n"
                                          "for word do shift; [ \"$word\" = --now ] || set -- \"$@\" \"$word\"; done\n"
                                          "exec /usr/bin/systemctl --root=\"$MORVE_SYSROOT\" \"$@\"\n";
    fs::permissions(tools / "systemctl", fs::perms(0755));
    return runBounded({.program = "/bin/sh",
                       .arguments = {"-c", std::string(DistributionService::kApprovalCommand)},
                       .deadline = std::chrono::minutes(2),
                       .environment = std::vector<std::string>{"PATH=" + tools.string() + ":/usr/bin:/bin",
                                                               "MORVE_SYSROOT=" + root_.string()}});
  }

  // Quenlow from the installed runtime, as root, until it serves.
  void startDaemon() {
    log_ = UniqueFd(::open(at("/run/quenlow.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const std::string program = (runtime() / "Contents/Library/PrivilegedHelperTools/Quenlow").string();
    daemon_.emplace(ChildProcess::spawn(program, {.arguments = {program, "--xpc-service"},
                                                  .environment = {"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.string()},
                                                  .descriptors = {{2, log_.get()}}}));
    const fs::path socket = at("/run/morve/Quenlow.Slot3.SourceXPC");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!listening(socket) && !daemon_->poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(listening(socket)) << "the daemon did not come up: " << morve::testing::fileText(at("/run/quenlow.log"));
  }

  void stopDaemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    daemon_->waitFor(std::chrono::seconds(30));
    daemon_.reset();
  }

  // A process of `user` (the desktop user unless told) running a program
  // named Corvath at `path` (a copy of sleep), until the test ends or stops
  // it.
  pid_t startStrayCorvath(const fs::path& path, uid_t user = kDesktopUser) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    return startAs(user, {path.string(), "100000"}, path.string());
  }

  // A process of `user` running sleep under the first argument `startedAs`.
  pid_t startNamedSleep(uid_t user, const std::string& startedAs) {
    return startAs(user, {"/usr/bin/perl", "-e", "exec {'/bin/sleep'} $ARGV[0], '100000'", startedAs}, startedAs);
  }

  // Runs `command` as `user` and returns once the process runs as
  // `startedAs` (its first argument), however long the tools in between take.
  pid_t startAs(uid_t user, const std::vector<std::string>& command, const std::string& startedAs) {
    std::vector<std::string> arguments{"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                       "--clear-groups"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    strays_.push_back(
        ChildProcess::spawn("/usr/bin/setpriv", {.arguments = arguments, .environment = {"PATH=/usr/bin:/bin"}}));
    ChildProcess& started = strays_.back();
    const fs::path commandLine = "/proc/" + std::to_string(started.pid()) + "/cmdline";
    for (;;) {
      std::ifstream text(commandLine, std::ios::binary);
      std::string first;
      if (std::getline(text, first, '\0') && first == startedAs) break;
      if (started.poll()) {
        ADD_FAILURE() << "the process ended before it ran as " << startedAs;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return started.pid();
  }

  void stopStrays() {
    for (ChildProcess& stray : strays_) {
      stray.signal(SIGKILL);
      stray.wait();
    }
    strays_.clear();
  }

  morve::testing::TemporaryFolder root_{"morve-ambrel-daemon"};
  morve::testing::ScopedEnvironmentVariable sysroot_{"MORVE_SYSROOT", root_.string()};
  UniqueFd log_;
  std::optional<ChildProcess> daemon_;
  std::vector<ChildProcess> strays_;
  // The last service event the latest inspection logged.
  nlohmann::json lastServiceEvent_;
};

// Registered, started and idle, the service is recovered to ready with the
// broker's own proof and the start-up inspection sees it idle over the
// signed transport; a Corvath of another copy of the application leaves
// that verdict alone, a stray one of this application is unconfirmed
// residue. Retired by the application as the user at the console (and
// only then), the daemon disables its own unit, and the next start-up finds
// the service gone.
TEST_F(AmbrelWithDaemon, RecoveryInspectionResidueAndRetirementAgainstTheRealDaemon) {
  ASSERT_EQ(document(ambrel({"--distribution-register-service"}))["result"], "ENABLED");
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());

  const BoundedRunResult statusRun = ambrelAsUser("--distribution-service-status");
  EXPECT_EQ(statusRun.status, ExitStatus::exited(0));
  const nlohmann::json status = document(statusRun);
  EXPECT_EQ(status.dump() + "\n", statusRun.output) << "one line, sorted keys, no spacing";
  EXPECT_EQ(status, (nlohmann::json{
                        {"schema", "morve_distribution_service_v1"},
                        {"owner_bundle", bundle().string()},
                        {"owner_bundle_id", "com.brindlemoss.qel-dcp-morve.roro"},
                        {"plist_relative", "Contents/Library/LaunchDaemons/Quenlow.service"},
                        {"broker_relative", "Contents/Helpers/MorveRuntime.app/Contents/Library/PrivilegedHelperTools/Quenlow"},
                        {"service_label", "Quenlow"},
                        {"service_status", 1},
                        {"effects_authorized", false},
                        {"broker_response", "NOT_QUERIED"},
                        {"service_diagnostic", nlohmann::json::object()},
                    }))
      << "the status option asks the broker nothing and commits no start-up observation";

  const BoundedRunResult recovered = ambrelAsUser("--distribution-recover-service");
  EXPECT_EQ(recovered.status, ExitStatus::exited(0)) << recovered.output;
  const nlohmann::json recovery = document(recovered);
  EXPECT_EQ(recovery["result"], "READY");
  EXPECT_EQ(recovery["nativeQuiescent"], true);
  EXPECT_EQ(recovery["broker_response"], "SIGNED_FOUR_SLOT_CLOSED");
  const nlohmann::json& proof = recovery["recoveryProof"];
  EXPECT_EQ(proof["schema"], "morve_service_recovery_v1");
  EXPECT_EQ(proof["recovered"], true);
  EXPECT_EQ(proof["slots"], 4);
  EXPECT_EQ(proof["physicalEffects"], false);
  EXPECT_NE(proof["epoch"], proof["previousEpoch"]);

  nlohmann::json observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED") << observation;
  EXPECT_EQ(observation["may_enter_existing_admission"], true);
  EXPECT_EQ(observation["service_status"], 1);
  EXPECT_EQ(observation["job_observed"], true) << "the root broker is seen from the user's side";
  EXPECT_EQ(observation["parent_matches"], true);
  EXPECT_EQ(observation["program_matches"], true);
  EXPECT_EQ(observation["job_state"], "running");
  EXPECT_EQ(observation["broker_response_verified"], true) << "asked over the signed transport";
  EXPECT_EQ(observation["cycle_reset_attempted"], false) << "recovered just now, nothing to reset";
  EXPECT_FALSE(observation.contains("cycle_initialized"));
  EXPECT_EQ(observation["native_slots_ready"], true);
  EXPECT_EQ(observation["native_path_candidates"], 0);
  EXPECT_FALSE(observation.contains("query_reason"));

  startStrayCorvath(at("/opt/Another Copy.app/Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath"));
  observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED") << "another copy's Corvath does not count";
  EXPECT_EQ(observation["native_path_candidates"], 0);
  startStrayCorvath(bundle() / "Contents/Helpers/Stray/Corvath");
  observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "NATIVE_RESIDUAL_UNCONFIRMED") << observation;
  EXPECT_EQ(observation["native_path_candidates"], 1);
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  stopStrays();
  // Another user's process hides its executable from the desktop user; its
  // command line still shows this application's Corvath.
  startStrayCorvath(bundle() / "Contents/Helpers/Stray/Corvath", kOtherUser);
  observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "NATIVE_RESIDUAL_UNCONFIRMED") << observation;
  EXPECT_EQ(observation["native_path_candidates"], 1);
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  stopStrays();

  // While another user is at the console, the desktop user's retirement
  // leaves the unit enabled and the service registered.
  std::ofstream(at("/run/systemd/seats/seat0")) << "ACTIVE=c2\nACTIVE_UID=" << kDesktopUser + 1 << "\n";
  const BoundedRunResult refused = ambrelAsUser("--distribution-retire-idle-service");
  EXPECT_EQ(refused.status, ExitStatus::exited(1)) << refused.output;
  EXPECT_EQ(document(refused)["service_status"], 1);
  EXPECT_TRUE(fs::is_symlink(at("/etc/systemd/system/multi-user.target.wants/Quenlow.service")));
  std::ofstream(at("/run/systemd/seats/seat0")) << "ACTIVE=c1\nACTIVE_UID=" << kDesktopUser << "\n";

  const BoundedRunResult retired = ambrelAsUser("--distribution-retire-idle-service");
  EXPECT_EQ(retired.status, ExitStatus::exited(0)) << retired.output;
  const nlohmann::json retirement = document(retired);
  EXPECT_EQ(retirement["result"], "UNREGISTERED");
  EXPECT_EQ(retirement["unregisterCompleted"], true);
  EXPECT_EQ(retirement["broker_response"], "SIGNED_FOUR_SLOT_CLOSED");
  EXPECT_EQ(retirement["retirementProof"]["unregistered"], true);
  EXPECT_EQ(retirement["service_status"], 0);
  EXPECT_FALSE(fs::exists(at("/etc/systemd/system/multi-user.target.wants/Quenlow.service")));

  // The service manager stops the retired daemon; the next start-up finds
  // no registered service and no broker, and admits nothing.
  stopDaemon();
  EXPECT_EQ(document(ambrelAsUser("--distribution-service-status"))["service_status"], 0);
  observation = inspectAsUser();
  EXPECT_EQ(observation["job_observed"], false) << observation;
  EXPECT_EQ(observation["registration_attempted"], true) << "a missing service is registered anew";
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
}

// A running broker whose service sockets are gone cannot be asked: the
// runtime client's failure ends the inspection, its exit status reported
// over what the review had found, and recovery is blocked the same way.
TEST_F(AmbrelWithDaemon, ABrokerThatCannotBeAskedEndsTheInspectionWithTheClientsExit) {
  ASSERT_EQ(document(ambrel({"--distribution-register-service"}))["result"], "ENABLED");
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());
  for (const fs::directory_entry& socket : fs::directory_iterator(at("/run/morve"))) fs::remove(socket.path());

  const nlohmann::json observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "SERVICE_CLOSURE_QUERY_NONZERO") << observation;
  EXPECT_EQ(observation["query_reason"], "SERVICE_CLOSURE_QUERY_NONZERO");
  ASSERT_TRUE(observation["runtime_query_exit"].is_number_integer());
  EXPECT_NE(observation["runtime_query_exit"], 0);
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  EXPECT_EQ(observation["job_observed"], true) << "the review's findings stay";
  EXPECT_EQ(observation["service_status"], 1);
  EXPECT_EQ(observation["broker_response_verified"], false);

  const BoundedRunResult run = ambrelAsUser("--distribution-recover-service");
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.output;
  const nlohmann::json recovery = document(run);
  EXPECT_EQ(recovery["result"], "RECOVERY_BLOCKED");
  EXPECT_EQ(recovery["reason_code"], "SERVICE_CLOSURE_QUERY_NONZERO");
  EXPECT_EQ(recovery["runtime_query_exit"], observation["runtime_query_exit"]);
  EXPECT_EQ(recovery["broker_response"], "UNCONFIRMED");
  EXPECT_EQ(recovery["service_diagnostic"]["stage"], "service_broker_response_unconfirmed");
}

// The real Corvath of this application as the desktop user, stopped while
// it holds an operation bound on the broker's first slot. Corvath holds
// its binding for a while only; a client that let go before it was stopped
// is started again, so the hold lasts as long as the test needs it.
ChildProcess holdRealCorvath(const fs::path& root, const fs::path& corvath) {
  for (;;) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const UniqueFd fromClient(fds[0]);
    std::optional<ChildProcess> client;
    {
      const UniqueFd clientOutput(fds[1]);
      const std::string user = std::to_string(kDesktopUser);
      client.emplace(ChildProcess::spawn(
          "/bin/sh", {.arguments = {"sh", "-c",
                                    "echo " + user + " > /proc/self/loginuid && exec setpriv --reuid=" + user +
                                        " --regid=" + user +
                                        " --clear-groups env -i PATH=/usr/bin:/bin HOME=/ MORVE_SYSROOT=\"$1\" \"$2\" "
                                        "--signed-lifecycle-hold",
                                    "sh", root.string(), corvath.string()},
                      .environment = {"PATH=/usr/bin:/bin"},
                      .descriptors = {{1, clientOutput.get()}}}));
    }
    std::string printed;
    char chunk[512];
    for (ssize_t got; printed.find("v2_signed_xpc=PASS") == std::string::npos &&
                      (got = ::read(fromClient.get(), chunk, sizeof chunk)) > 0;) {
      printed.append(chunk, static_cast<std::size_t>(got));
    }
    if (printed.find("v2_signed_xpc=PASS") == std::string::npos) throw std::runtime_error("no binding: " + printed);
    client->signal(SIGSTOP);
    std::ifstream stat("/proc/" + std::to_string(client->pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    if (state == "T") return *std::move(client);
  }
}

// While that Corvath is there it is counted as this application's program
// still running, and the broker refuses a new execution cycle over its
// operation: nothing is admitted. Once it is gone the broker has let its
// operation go and is seen idle.
TEST_F(AmbrelWithDaemon, TheRealCorvathHoldingAnOperationBlocksAdmissionUntilItIsGone) {
  ASSERT_EQ(document(ambrel({"--distribution-register-service"}))["result"], "ENABLED");
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());
  ChildProcess client = holdRealCorvath(root_.path(), runtime() / "Contents/MacOS/Corvath");

  nlohmann::json observation = inspectAsUser();
  EXPECT_EQ(observation["native_path_candidates"], 1) << observation;
  EXPECT_EQ(observation["broker_response_verified"], true);
  EXPECT_EQ(observation["cycle_reset_attempted"], true) << "the first slot holds work";
  EXPECT_EQ(observation["reason_code"], "SERVICE_CLOSURE_QUERY_NONZERO");
  ASSERT_TRUE(observation["runtime_query_exit"].is_number_integer());
  EXPECT_NE(observation["runtime_query_exit"], 0);
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  EXPECT_FALSE(observation.contains("cycle_initialized"));

  client.signal(SIGKILL);
  client.wait();
  observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED") << observation;
  EXPECT_EQ(observation["native_path_candidates"], 0);
  EXPECT_EQ(observation["may_enter_existing_admission"], true);
}

// A retirement the service manager did not carry out: the broker latched
// for retirement disabled its unit but kept running, and an administrator
// registered the service again. The next start-up finds every slot ready
// and idle with only a cycle reset pending, clears it by the broker's
// recovery rather than a new execution cycle, and is admitted; the one
// after needs no reset.
TEST_F(AmbrelWithDaemon, APendingCycleResetOnIdleSlotsIsClearedByRecovery) {
  ASSERT_EQ(document(ambrel({"--distribution-register-service"}))["result"], "ENABLED");
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(document(ambrelAsUser("--distribution-retire-idle-service"))["result"], "UNREGISTERED");
  ASSERT_EQ(document(ambrel({"--distribution-register-service"}))["result"], "ENABLED");

  nlohmann::json observation = inspectAsUser();
  EXPECT_EQ(observation["cycle_reset_attempted"], true) << observation;
  EXPECT_EQ(observation["cycle_initialized"], true);
  EXPECT_EQ(observation["native_stop_confirmed"], true);
  EXPECT_EQ(lastServiceEvent_["stage"], "service_broker_response_confirmed") << "cleared by the recovery query";
  EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED");
  EXPECT_EQ(observation["may_enter_existing_admission"], true);

  observation = inspectAsUser();
  EXPECT_EQ(observation["cycle_reset_attempted"], false) << observation;
  EXPECT_FALSE(observation.contains("cycle_initialized"));
  EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED");
}

// Where the kernel hides other users' processes from the desktop user, the
// root broker is seen by its listening service sockets: the inspection
// reaches it and admits work; once the daemon has ended, the sockets it
// left are no broker.
TEST_F(AmbrelWithDaemon, WhereOtherUsersProcessesAreHiddenTheBrokerIsSeenByItsSockets) {
  if (!processTablesCanBeHidden()) MORVE_SKIP_PRIVILEGED() << "mounting a process table of its own needs CAP_SYS_ADMIN";
  ASSERT_EQ(document(ambrel({"--distribution-register-service"}))["result"], "ENABLED");
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string hidepid : {"invisible", "noaccess"}) {
    const nlohmann::json observation = inspectAsUser(hidepid);
    EXPECT_EQ(observation["job_observed"], true) << hidepid << ": " << observation;
    EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED") << hidepid;
    EXPECT_EQ(observation["may_enter_existing_admission"], true) << hidepid;
  }

  stopDaemon();
  ASSERT_TRUE(fs::exists(fs::symlink_status(at("/run/morve/Quenlow.Slot0.XPC")))) << "the ended daemon's socket stays";
  for (const std::string hidepid : {"invisible", "noaccess"}) {
    const nlohmann::json observation = inspectAsUser(hidepid);
    EXPECT_EQ(observation["job_observed"], false) << hidepid << ": " << observation;
    EXPECT_EQ(observation["reason_code"], "SERVICE_BROKER_UNAVAILABLE") << hidepid;
  }
}

// A masked unit is the administrator's: the inspection against the running
// daemon says approval is needed, recovery is refused before the broker is
// asked, and the registration ends with status 2 naming the command that
// allows the service; the administrator running it makes the service the
// application's again.
TEST_F(AmbrelWithDaemon, AMaskedUnitNeedsApprovalWhileTheDaemonRuns) {
  const fs::path unit = at("/etc/systemd/system/Quenlow.service");
  fs::create_directories(unit.parent_path());
  fs::create_symlink("/dev/null", unit);
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());
  const nlohmann::json observation = inspectAsUser();
  EXPECT_EQ(observation["service_status"], 2) << observation;
  EXPECT_EQ(observation["reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  const BoundedRunResult run = ambrelAsUser("--distribution-register-service");
  EXPECT_EQ(run.status, ExitStatus::exited(2)) << run.output;
  const nlohmann::json registration = document(run);
  EXPECT_EQ(registration["result"], "REQUIRES_APPROVAL");
  EXPECT_EQ(registration["approval_command"], DistributionService::kApprovalCommand);
  // Recovery is refused before the broker is asked.
  const BoundedRunResult recovery = ambrelAsUser("--distribution-recover-service");
  EXPECT_EQ(recovery.status, ExitStatus::exited(1)) << recovery.output;
  const nlohmann::json blocked = document(recovery);
  EXPECT_EQ(blocked["result"], "RECOVERY_BLOCKED");
  EXPECT_EQ(blocked["reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_FALSE(blocked.contains("runtime_query_exit"));
  EXPECT_EQ(blocked["service_diagnostic"]["stage"], "service_status_final") << "no broker query was logged";

  // The administrator runs the command the application named, and the
  // service is the application's again.
  const BoundedRunResult allowed = administratorAllows();
  ASSERT_EQ(allowed.status, ExitStatus::exited(0)) << allowed.errors;
  EXPECT_FALSE(fs::is_symlink(unit) && fs::read_symlink(unit) == "/dev/null") << "unmasked";
  EXPECT_EQ(document(ambrelAsUser("--distribution-service-status"))["service_status"], 1);
  const nlohmann::json admitted = inspectAsUser();
  EXPECT_EQ(admitted["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED") << admitted;
  EXPECT_EQ(admitted["may_enter_existing_admission"], true);
}

// A unit that is not enabled is registered by the desktop user's own
// start-up, which needs an administrator's consent: without it the
// inspection and the registration say approval is needed, name the
// command, and leave the unit as it was; once the administrator runs that
// command the service starts and the broker is seen idle.
TEST_F(AmbrelWithDaemon, ADisabledUnitTheUserMayNotEnableNeedsApprovalUntilTheAdministratorAllowsIt) {
  const fs::path wanted = at("/etc/systemd/system/multi-user.target.wants/Quenlow.service");
  const BoundedRunResult state = runBounded(
      {.program = "/usr/bin/systemctl", .arguments = {"--root=" + root_.string(), "is-enabled", "Quenlow.service"}});
  ASSERT_EQ(state.output, "disabled\n") << "the installed unit, not enabled";
  // Any user may start a program under the broker's name; only root's is
  // taken for the broker.
  startNamedSleep(kOtherUser, (bundle() / DistributionService::kBrokerRelative).string());
  nlohmann::json observation = inspectAsUser();
  EXPECT_EQ(observation["job_observed"], false) << observation;
  EXPECT_EQ(observation["registration_attempted"], true) << observation;
  EXPECT_EQ(observation["service_status"], 0);
  EXPECT_EQ(observation["reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(observation["query_reason"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(observation["may_enter_existing_admission"], false);

  const BoundedRunResult run = ambrelAsUser("--distribution-register-service");
  EXPECT_EQ(run.status, ExitStatus::exited(2)) << run.output;
  const nlohmann::json registration = document(run);
  EXPECT_EQ(registration["result"], "REQUIRES_APPROVAL");
  EXPECT_EQ(registration["reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(registration["approval_command"], DistributionService::kApprovalCommand);
  EXPECT_EQ(registration["service_status"], 0);
  EXPECT_EQ(registration["service_diagnostic"]["stage"], "service_register") << "logged before it gave up";
  EXPECT_EQ(registration["service_diagnostic"]["safe_reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_FALSE(fs::exists(fs::symlink_status(wanted))) << "nothing was enabled without the administrator";

  const BoundedRunResult allowed = administratorAllows();
  ASSERT_EQ(allowed.status, ExitStatus::exited(0)) << allowed.errors;
  EXPECT_TRUE(fs::exists(fs::symlink_status(wanted)));
  startDaemon();
  ASSERT_FALSE(HasFatalFailure());
  observation = inspectAsUser();
  EXPECT_EQ(observation["reason_code"], "BROKER_SIGNED_IDLE_OBSERVED") << observation;
  EXPECT_FALSE(observation.contains("registration_attempted"));
  EXPECT_EQ(document(ambrelAsUser("--distribution-register-service"))["result"], "ENABLED");
}

}  // namespace
}  // namespace morve::app
