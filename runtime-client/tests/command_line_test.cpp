// Corvath's command line as its callers meet it: a real process per
// command, its exit status, its lines on standard output and error.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/authz_service.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/user_child.h"
#include "runtime-client/command_dispatch.h"
#include "platform/daemon_service.h"
#include "runtime-client/physical_alpha_controller.h"
#include "runtime-client/physical_runs.h"
#include "runtime-client/tests/corvath_program_test.h"

namespace morve {
namespace {

using testing::CorvathRun;
using testing::runProgram;

const std::string kFail = "V2_SIGNED_RUNTIME_CLIENT_FAIL ";

CorvathRun corvath(const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
  return runProgram(MORVE_TEST_CORVATH, arguments, std::move(environment));
}

TEST(CommandLineTest, EveryOptionKeepsItsArgumentCountAndOutput) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage = kFail + "invalidRequest\n";
  // An accepted command line of a signed run reaches the run, which first
  // reads its configuration file: here one that does not exist.
  const std::string unreadable = kFail + "read /c.json: No such file or directory\n";
  const std::vector<Case> cases = {
      {{}, 1, "", usage},
      {{"--service-status", "a", "b", "c", "d"}, 1, "", usage},
      {{"--beta-progress-contract"}, 0, "RORO_MORV_PROGRESS_CONTRACT=1\n", ""},
      {{"--single-media-golden-progress-contract"}, 0, "SINGLE_MEDIA_GOLDEN_PROGRESS_CONTRACT=1\n", ""},
      {{"--beta-marker-contract"}, 0, "RORO_MORV_MARKER_CONTRACT=1\n", ""},
      {{"--beta-volume-label-contract"}, 0, "RORO_MORV_VOLUME_LABEL_CONTRACT=1\n", ""},
      {{"--beta-cancel-contract"}, 0, "RORO_MORV_CANCEL_CONTRACT=1\n", ""},
      {{"--beta-cancel-contract", "x"}, 1, "", usage},
      {{"--first-physical-alpha"}, 1, "", usage},
      {{"--Beta-marker-contract"}, 1, "", usage},
      {{"--observe-operation-service", "x"}, 1, "", usage},
      {{"--initialize-execution-cycle", "x"}, 1, "", usage},
      {{"--prepare-service-retirement", "x"}, 1, "", usage},
      {{"--recover-operation-service", "x"}, 1, "", usage},
      {{"--installer-maintenance-observe", "a", "b"}, 1, "", usage},
      {{"--installer-maintenance-handshake", "a", "b"}, 1, "", usage},
      {{"--installer-maintenance-handshake", "not-a-uuid", std::string(64, 'a'), "x"}, 1, "",
       "INSTALLER_CONTROL_REASON=invalidRequest\n" + usage},
      {{"--signed-handshake", "x"}, 1, "", usage},
      {{"--signed-lifecycle-hold", "x"}, 1, "", usage},
      {{"--signed-label-handshake", "x"}, 1, "", usage},
      {{"--signed-cancel-probe", "x"}, 1, "", usage},
      {{"--signed-safe-preflight"}, 1, "", usage},
      {{"--signed-safe-preflight", "/c.json"}, 1, "", unreadable},
      {{"--signed-readonly-capacity", "/c.json", "x"}, 1, "", usage},
      {{"--signed-source-only"}, 1, "", usage},
      {{"--signed-peer-probe", "/c.json"}, 1, "", usage},
      {{"--signed-peer-probe", "/c.json", "0"}, 1, "", usage},
      {{"--signed-peer-probe", "/c.json", "4294967296"}, 1, "", usage},
      {{"--signed-peer-probe", "/c.json", "-1"}, 1, "", usage},
      {{"--signed-peer-probe", "/c.json", "12a"}, 1, "", usage},
      {{"--signed-peer-probe", "/c.json", "4294967295"}, 1, "", unreadable},
      {{"--signed-read-abort"}, 1, "", usage},
      {{"--signed-read-terminal", "/c.json", "x"}, 1, "", usage},
      {{"--append-single", "/c.json", "x"}, 1, "", usage},
      {{"--append-single", "/c.json"}, 1, "", unreadable},
      {{"--s4-job"}, 1, "", usage},
      {{"--s4-job", "/c.json"}, 1, "", unreadable},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments) line += argument + " ";
    SCOPED_TRACE(line);
    const CorvathRun run = corvath(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CommandLineTest, ServiceStatusIgnoresExtraArguments) {
  const CorvathRun run = corvath({"--service-status", "a", "b", "c"});
  EXPECT_EQ(run.status, 0);
  const std::string folder = std::filesystem::path(MORVE_TEST_CORVATH).parent_path().string();
  EXPECT_EQ(run.out, "v2_bundle_path=" + folder + "\nv2_launchdaemon_plist_exists=false\nv2_service_status=3\n");
}

TEST(CommandLineTest, ActivationRequestIsReadOnlyFromSmallJsonObjects) {
  morve::testing::TemporaryFolder folder;
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = (folder.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  EXPECT_TRUE(AppendAuthorizationActivation::hasGUIRequest(file("a", R"({"gui_activation":null})")));
  EXPECT_FALSE(AppendAuthorizationActivation::hasGUIRequest(file("b", R"({"other":1})")));
  EXPECT_FALSE(AppendAuthorizationActivation::hasGUIRequest(file("c", R"([{"gui_activation":1}])")));
  EXPECT_FALSE(AppendAuthorizationActivation::hasGUIRequest(file("d", "{")));
  EXPECT_FALSE(AppendAuthorizationActivation::hasGUIRequest((folder.path() / "missing").string()));
  const std::string big = R"({"gui_activation":1,"pad":")" + std::string(1'048'576, 'p') + "\"}";
  EXPECT_FALSE(AppendAuthorizationActivation::hasGUIRequest(file("e", big)));
}

TEST(CommandLineTest, AnAppendAskingForActivationRunsBesideTheMainThreadWithTheSameEnd) {
  morve::testing::TemporaryFolder folder;
  const std::string path = (folder.path() / "operation.json").string();
  std::ofstream(path) << R"({"gui_activation":null})";
  const CorvathRun run = corvath({"--append-single", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.ends_with("V2_SIGNED_RUNTIME_CLIENT_FAIL invalidRequest\n")) << run.err;
}

TEST(CommandLineTest, OptionalStringsAreTextOrAbsent) {
  const Json configuration{{"text", "v"}, {"number", 1}, {"nothing", nullptr}};
  EXPECT_EQ(V2AlphaQualificationClient::optionalString(configuration, "text"), "v");
  EXPECT_EQ(V2AlphaQualificationClient::optionalString(configuration, "absent"), "");
  EXPECT_THROW(V2AlphaQualificationClient::optionalString(configuration, "number"), std::exception);
  EXPECT_THROW(V2AlphaQualificationClient::optionalString(configuration, "nothing"), std::exception);
}

// ---------------------------------------------------------------------------
// The daemon service

// The user's answer to the prompt for the disk's authorization, from the
// authorization service's verdict to the client's exit status: a dismissed
// prompt is the user's cancel (status 2 and its own line), never a
// failure; a refusal is a failure; a grant lets the command go on. The
// client runs as an ordinary user of the disk group, the prompt's answer
// coming from a stand-in polkit checker.
TEST(CommandStatusTest, ADismissedAuthorizationPromptEndsTheClientWithStatusTwo) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to run the client as another user";
  constexpr uid_t kNobody = 65534;
  const testing::TemporaryFolder folder("morve-authz-cancel");
  const std::string root = folder.string();
  std::filesystem::create_directories(root + "/run/morve");
  for (const std::string& path : {root, root + "/run", root + "/run/morve"}) ::chmod(path.c_str(), 0755);
  const testing::ScopedEnvironmentVariable systemRoot("MORVE_SYSROOT", root);
  const Json configuration{
      {"target_bsd_locator", "sdq"},
      {"target_identity", {{"wholeBSD", "sdq"}, {"children", Json::array({Json{{"bsd", "sdq1"}}})}}}};
  const group* nobodyGroup = ::getgrgid(kNobody);
  ASSERT_NE(nobodyGroup, nullptr);
  struct Case {
    int pkcheckStatus;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {3, 2, "V2_SIGNED_RUNTIME_CLIENT_CANCELLED=authorization\n"},
      {1, 1, "V2_SIGNED_RUNTIME_CLIENT_FAIL_CAUSE authorization form: denied\n" + kFail + "productionUnavailable\n"},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pkcheck " + std::to_string(c.pkcheckStatus));
    const std::string pkcheck = root + "/pkcheck-" + std::to_string(c.pkcheckStatus);
    std::ofstream(pkcheck) << "#!/bin/sh\nexit " << c.pkcheckStatus << "\n";
    ::chmod(pkcheck.c_str(), 0755);
    // The client is forked before the service's thread starts.
    testing::PendingUserChild client(kNobody, kNobody, [&] {
      return V2AlphaQualificationClient::commandStatus(
          [&] { V2SignedPhysicalAlphaController::exactAuthorizationForm(configuration); });
    });
    AuthorizationRegistry registry;
    AuthorizationServicePolicy policy;
    policy.diskGroup = nobodyGroup->gr_name;
    policy.pkcheckPath = pkcheck;
    const std::unique_ptr<AuthorizationService> service =
        AuthorizationService::start(registry, policy, authorizationServicePath(root));
    const testing::PendingUserChild::Ended ended = client.finish();
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.err);
  }
}

TEST(DaemonServiceTest, OneTableFromSystemdStates) {
  struct Case {
    std::string state;
    DaemonServiceStatus status;
  };
  const std::vector<Case> cases = {
      {"enabled", DaemonServiceStatus::enabled},         {"enabled-runtime", DaemonServiceStatus::enabled},
      {"alias", DaemonServiceStatus::enabled},           {"masked", DaemonServiceStatus::requiresApproval},
      {"masked-runtime", DaemonServiceStatus::requiresApproval}, {"linked", DaemonServiceStatus::notRegistered},
      {"disabled", DaemonServiceStatus::notRegistered},  {"static", DaemonServiceStatus::notRegistered},
      {"not-found", DaemonServiceStatus::notRegistered}, {"", DaemonServiceStatus::notRegistered},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOfUnitFileState(c.state), c.status) << c.state;
}

// A runtime application under a temporary system root, with Corvath in it
// and, when asked, the daemon's unit.
class InstalledRuntime {
 public:
  explicit InstalledRuntime(bool withUnit) {
    bundle_ = root_.path() / std::filesystem::path(kRuntimeBundleLocation).relative_path();
    std::filesystem::create_directories(bundle_ / "Contents/MacOS");
    std::filesystem::create_directories(bundle_ / kLaunchDaemonsFolder);
    std::filesystem::create_directories(root_.path() / "etc/systemd/system");
    std::filesystem::copy_file(MORVE_TEST_CORVATH, program());
    if (withUnit) {
      std::ofstream(bundle_ / kLaunchDaemonsFolder / kDaemonUnitName)
          << "[Unit]\nDescription=broker\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n";
    }
    std::filesystem::permissions(root_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
  }

  std::string program() const { return (bundle_ / "Contents/MacOS/Corvath").string(); }
  std::string bundle() const { return bundle_.string(); }
  std::filesystem::path root() const { return root_.path(); }

  CorvathRun run(const std::string& option) const {
    return runProgram(program(), {option}, {"MORVE_SYSROOT=" + root_.path().string()});
  }

 private:
  morve::testing::TemporaryFolder root_;
  std::filesystem::path bundle_;
};

TEST(DaemonServiceTest, RegistersAndRetiresTheUnitTheApplicationCarries) {
  if (!std::filesystem::exists("/usr/bin/systemctl")) GTEST_SKIP() << "systemctl is not installed";
  if (geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "registration without root asks polkit";
  const InstalledRuntime runtime(true);
  const std::filesystem::path link = runtime.root() / "etc/systemd/system/multi-user.target.wants/Quenlow.service";

  CorvathRun run = runtime.run("--service-status");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "v2_bundle_path=" + runtime.bundle() +
                         "\nv2_launchdaemon_plist_exists=true\nv2_service_status=0\n");

  run = runtime.run("--register-v2-daemon");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "v2_service_status=1\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(runtime.run("--service-status").out.substr(runtime.run("--service-status").out.rfind("v2_service")),
            "v2_service_status=1\n");

  run = runtime.run("--unregister-v2-daemon");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "v2_service_status=0\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(DaemonServiceTest, AMaskedUnitWaitsForTheAdministrator) {
  if (!std::filesystem::exists("/usr/bin/systemctl")) GTEST_SKIP() << "systemctl is not installed";
  const InstalledRuntime runtime(true);
  std::filesystem::create_symlink("/dev/null", runtime.root() / "etc/systemd/system/Quenlow.service");
  const CorvathRun status = runtime.run("--service-status");
  EXPECT_TRUE(status.out.ends_with("v2_service_status=2\n")) << status.out;
  if (geteuid() != 0) return;
  const CorvathRun run = runtime.run("--register-v2-daemon");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "") << "a failed registration prints no status";
  EXPECT_TRUE(run.err.starts_with("V2_SIGNED_RUNTIME_CLIENT_FAIL /usr/bin/systemctl exit status 1")) << run.err;
}

TEST(DaemonServiceTest, WithoutItsUnitTheServiceIsNotFound) {
  const InstalledRuntime runtime(false);
  CorvathRun run = runtime.run("--service-status");
  EXPECT_EQ(run.out, "v2_bundle_path=" + runtime.bundle() +
                         "\nv2_launchdaemon_plist_exists=false\nv2_service_status=3\n");
  run = runtime.run("--register-v2-daemon");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("V2_SIGNED_RUNTIME_CLIENT_FAIL no unit file at ")) << run.err;
}

}  // namespace
}  // namespace morve
