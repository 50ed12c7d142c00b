// Ambrel's command-line modes on the product as `cmake --install` lays it
// out below a temporary system root: the contract line, the runtime
// interface check against the installed, signed runtime, and the service
// options with their status document.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "app/system/distribution_service.h"
#include "app/system/distribution_startup.h"
#include "app/system/product_update_controller.h"
#include "app/system/roro_error.h"
#include "platform/bounded_run.h"
#include "platform/codeid.h"
#include "platform/paths.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "platform/testing/test_limit.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

class InstalledAmbrel : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.path().c_str(), 0755);
    const BoundedRunResult install = runBounded({.program = MORVE_TEST_CMAKE,
                                                 .arguments = {"--install", MORVE_TEST_BUILD_FOLDER},
                                                 .deadline = morve::testing::withinTestLimit(
                                                     std::chrono::milliseconds(std::chrono::minutes(5)))});
    ASSERT_TRUE(install.status.succeeded()) << install.errors;
  }

  fs::path at(std::string_view location) const { return root_.path() / fs::path(location).relative_path(); }
  fs::path bundle() const { return at(kApplicationBundleLocation); }
  fs::path runtime() const { return at(kRuntimeBundleLocation); }

  BoundedRunResult ambrel(std::vector<std::string> arguments,
                          std::chrono::milliseconds deadline = std::chrono::minutes(2)) const {
    return runBounded({.program = (bundle() / "Contents/MacOS/Ambrel").string(),
                       .arguments = std::move(arguments),
                       .deadline = deadline});
  }

  // Replaces the installed runtime client by `script` and signs the
  // installed manifest afresh, under a new key installed in the root, so
  // that only the client's behaviour differs.
  void installSignedClient(const std::string& script) const {
    const fs::path client = runtime() / "Contents/MacOS/Corvath";
    fs::remove(client);
    std::ofstream(client) << script;
    fs::permissions(client, fs::perms(0755));
    const VerifiedCodeManifest installed =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    CodeManifest manifest = installed.manifest();
    const UniqueFd fd(::open(client.c_str(), O_RDONLY | O_CLOEXEC));
    manifest.programs["com.brindlemoss.qel-dcp-morve.roro.Runtime"] = sha256OfOpenFile(fd.get());
    const CodeSigningKey key = CodeSigningKey::generate();
    std::ofstream(installedCodeManifestPath(), std::ios::trunc) << signCodeManifest(manifest, key);
    std::ofstream(codeVerifyingKeyPath(), std::ios::trunc)
        << codeVerifyingKeyText(CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()});
  }

  testing::TemporaryFolder root_{"morve-ambrel"};
  testing::ScopedEnvironmentVariable sysroot_{"MORVE_SYSROOT", root_.string()};
};

TEST_F(InstalledAmbrel, CanonicalContractPrintsItsFixedLineBeforeAnyOtherMode) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--canonical-contract"},
        std::vector<std::string>{"-psn_0_1", "--verify-canonical-interface", "--canonical-contract"}}) {
    const BoundedRunResult run = ambrel(arguments);
    EXPECT_TRUE(run.status.succeeded());
    EXPECT_EQ(run.output, std::string(kCanonicalContract) + "\n");
    EXPECT_EQ(run.output.size(), 290u);
    EXPECT_EQ(run.errors, "");
  }
}

TEST_F(InstalledAmbrel, VerifyCanonicalInterfacePassesOnTheInstalledProductWithoutRegistering) {
  const BoundedRunResult run = ambrel({"--verify-canonical-interface"});
  EXPECT_TRUE(run.status.succeeded()) << run.errors;
  EXPECT_EQ(run.output, "CANONICAL_INTERFACE=PASS NO_REGISTRATION=1\n");
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(at("/etc/systemd/system/multi-user.target.wants/Quenlow.service"), ignored));
}

TEST_F(InstalledAmbrel, VerifyCanonicalInterfaceFailsAsRuntimeInvalidAfterOneByteOfTessmoorChanges) {
  const fs::path tessmoor = runtime() / "Contents/Library/Helpers/Tessmoor";
  std::fstream file(tessmoor, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(100);
  const char byte = static_cast<char>(file.get());
  file.seekp(100);
  file.put(static_cast<char>(byte ^ 0x01));
  file.close();
  const BoundedRunResult run = ambrel({"--verify-canonical-interface"});
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(run.errors.starts_with("CANONICAL_INTERFACE=FAIL rejected(runtimeInvalid): Tessmoor")) << run.errors;
}

TEST_F(InstalledAmbrel, VerifyCanonicalInterfaceRefusesAProgramTheRuntimeDoesNotKnow) {
  std::ofstream(runtime() / "Contents/Library/Helpers/Extra") << "#!/bin/sh\n";
  const BoundedRunResult run = ambrel({"--verify-canonical-interface"});
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_TRUE(run.errors.starts_with("CANONICAL_INTERFACE=FAIL rejected(runtimeInvalid)")) << run.errors;
}

TEST_F(InstalledAmbrel, ContractClientThatHangsFailsByItsDeadlineAndIsStopped) {
  const fs::path marker = root_.path() / "client-started";
  installSignedClient("#!/bin/sh\necho $$ > '" + marker.string() + "'\nexec sleep 1000\n");
  const BoundedRunResult run = ambrel({"--verify-canonical-interface"}, std::chrono::minutes(2));
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_TRUE(fs::exists(marker)) << "the signed client was run";
  EXPECT_TRUE(run.errors.starts_with("CANONICAL_INTERFACE=FAIL rejected(interfaceMissing): --beta-progress-contract"))
      << run.errors;
  EXPECT_NE(run.errors.find("did not end within"), std::string::npos) << run.errors;
  const pid_t client = static_cast<pid_t>(std::stol(testing::fileText(marker)));
  EXPECT_NE(::kill(client, 0), 0) << "the hanging client was stopped, not left behind";
}

TEST_F(InstalledAmbrel, ContractClientThatFloodsItsErrorStreamIsDrainedAndJudgedByItsOutput) {
  installSignedClient(
      "#!/bin/sh\nhead -c 1048576 /dev/zero >&2\ncase \"$1\" in\n"
      "--beta-progress-contract) echo RORO_MORV_PROGRESS_CONTRACT=1;;\n"
      "--single-media-golden-progress-contract) echo '  SINGLE_MEDIA_GOLDEN_PROGRESS_CONTRACT=1  ';;\n"
      "--beta-marker-contract) echo RORO_MORV_MARKER_CONTRACT=1;;\n"
      "--beta-cancel-contract) echo RORO_MORV_CANCEL_CONTRACT=1; echo extra;;\nesac\n");
  const BoundedRunResult run = ambrel({"--verify-canonical-interface"});
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_TRUE(run.errors.starts_with("CANONICAL_INTERFACE=FAIL rejected(interfaceMissing): --beta-cancel-contract"))
      << run.errors;
}

TEST_F(InstalledAmbrel, ContractChildrenRunWithoutTheLoadersVariables) {
  const fs::path seen = root_.path() / "environment";
  installSignedClient("#!/bin/sh\nenv > '" + seen.string() + "'\necho RORO_MORV_PROGRESS_CONTRACT=1\nexit 1\n");
  testing::ScopedEnvironmentVariable preload("LD_PRELOAD", "");
  testing::ScopedEnvironmentVariable audit("LD_AUDIT", "/nonexistent.so");
  testing::ScopedEnvironmentVariable path("LD_LIBRARY_PATH", "/nonexistent");
  ambrel({"--verify-canonical-interface"});
  const std::string environment = testing::fileText(seen);
  EXPECT_NE(environment.find("MORVE_SYSROOT="), std::string::npos);
  EXPECT_EQ(environment.find("LD_"), std::string::npos) << environment;
}

TEST_F(InstalledAmbrel, ServiceStatusPrintsTheStatusDocument) {
  const BoundedRunResult run = ambrel({"--distribution-service-status"});
  ASSERT_TRUE(run.status.succeeded()) << run.errors;
  ASSERT_TRUE(run.output.ends_with("\n"));
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line";
  const nlohmann::json document = nlohmann::json::parse(run.output);
  EXPECT_EQ(document.dump() + "\n", run.output) << "sorted keys, no spacing";
  EXPECT_EQ(document, (nlohmann::json{
                          {"schema", "morve_distribution_service_v1"},
                          {"owner_bundle", bundle().string()},
                          {"owner_bundle_id", "com.brindlemoss.qel-dcp-morve.roro"},
                          {"plist_relative", "Contents/Library/LaunchDaemons/Quenlow.service"},
                          {"broker_relative", "Contents/Helpers/MorveRuntime.app/Contents/Library/PrivilegedHelperTools/Quenlow"},
                          {"service_label", "Quenlow"},
                          {"service_status", 0},
                          {"effects_authorized", false},
                          {"broker_response", "NOT_QUERIED"},
                          {"service_diagnostic", nlohmann::json::object()},
                      }));
  EXPECT_EQ(run.errors, "");
}

TEST_F(InstalledAmbrel, RetiringAnUnregisteredServiceReportsItUnregisteredWithoutAskingTheBroker) {
  const BoundedRunResult run = ambrel({"--distribution-retire-idle-service"});
  ASSERT_TRUE(run.status.succeeded()) << run.errors;
  const nlohmann::json document = nlohmann::json::parse(run.output);
  EXPECT_EQ(document["result"], "UNREGISTERED");
  EXPECT_EQ(document["nativeQuiescent"], false);
  EXPECT_EQ(document["unregisterCompleted"], true);
  EXPECT_EQ(document["broker_response"], "UNCONFIRMED");
  EXPECT_FALSE(document.contains("retirementProof"));
}

TEST_F(InstalledAmbrel, RegisteringChecksTheRuntimeThenEnablesTheService) {
  const BoundedRunResult run = ambrel({"--distribution-register-service"});
  ASSERT_TRUE(run.status.succeeded()) << run.output << run.errors;
  const nlohmann::json document = nlohmann::json::parse(run.output);
  EXPECT_EQ(document["result"], "ENABLED");
  EXPECT_EQ(document["service_status"], 1);
  EXPECT_EQ(document["service_diagnostic"]["stage"], "service_status_final");
  EXPECT_EQ(nlohmann::json::parse(ambrel({"--distribution-service-status"}).output)["service_status"], 1);
}

// A masked unit is the administrator's to allow: the registration is not
// forced over it, the document names the command that allows it, and the
// exit status says approval is needed.
TEST_F(InstalledAmbrel, RegisteringAMaskedServiceNamesTheCommandThatAllowsIt) {
  const fs::path unit = at("/etc/systemd/system/Quenlow.service");
  fs::create_directories(unit.parent_path());
  fs::create_symlink("/dev/null", unit);
  const BoundedRunResult run = ambrel({"--distribution-register-service"});
  EXPECT_EQ(run.status, ExitStatus::exited(2)) << run.output << run.errors;
  const nlohmann::json document = nlohmann::json::parse(run.output);
  EXPECT_EQ(document["result"], "REQUIRES_APPROVAL");
  EXPECT_EQ(document["reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(document["service_status"], 2);
  EXPECT_EQ(document["approval_command"], DistributionService::kApprovalCommand);
  EXPECT_EQ(document["approval_text"],
            "The service waits for an administrator to allow it: " + std::string(DistributionService::kApprovalCommand));
  EXPECT_EQ(document["broker_response"], "UNCONFIRMED");
  EXPECT_TRUE(fs::is_symlink(unit)) << "the mask stays";
  EXPECT_EQ(fs::read_symlink(unit), "/dev/null");
  EXPECT_EQ(run.errors, "");
}

TEST_F(InstalledAmbrel, RegistrationIsRefusedWhenTheRuntimeIsBroken) {
  fs::remove(runtime() / "Contents/Library/Helpers/Tessmoor");
  const BoundedRunResult run = ambrel({"--distribution-register-service"});
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  const nlohmann::json document = nlohmann::json::parse(run.output);
  EXPECT_EQ(document["result"], "REJECTED");
  EXPECT_EQ(document["reason_code"], "SERVICE_REGISTER_FAILED");
  EXPECT_EQ(document["service_status"], 0);
}

TEST_F(InstalledAmbrel, VerifyAlphaProgressChecksTheRuntimeAndRegistersTheService) {
  const BoundedRunResult run = ambrel({"--verify-alpha-progress"});
  EXPECT_TRUE(run.status.succeeded()) << run.errors;
  EXPECT_EQ(run.output, "RORO_GUI_PROGRESS_INTERFACE=PASS app=" + runtime().string() + "\n");
  EXPECT_EQ(nlohmann::json::parse(ambrel({"--distribution-service-status"}).output)["service_status"], 1);

  fs::remove(runtime() / "Contents/MacOS/Corvath");
  const BoundedRunResult missing = ambrel({"--verify-alpha-progress"});
  EXPECT_EQ(missing.status, ExitStatus::exited(1));
  EXPECT_TRUE(missing.errors.starts_with("RORO_GUI_PROGRESS_INTERFACE=FAIL ")) << missing.errors;
}

TEST_F(InstalledAmbrel, RecoveryWithoutABrokerIsBlockedWithTheClientsExit) {
  const BoundedRunResult run = ambrel({"--distribution-recover-service"});
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  const nlohmann::json document = nlohmann::json::parse(run.output);
  EXPECT_EQ(document["result"], "RECOVERY_BLOCKED");
  EXPECT_EQ(document["nativeQuiescent"], false);
  EXPECT_EQ(document["stopConfirmed"], false);
  EXPECT_EQ(document["reason_code"], "SERVICE_CLOSURE_QUERY_NONZERO");
  EXPECT_TRUE(document["runtime_query_exit"].is_number_integer());
  EXPECT_EQ(document["broker_response"], "UNCONFIRMED");
  EXPECT_EQ(document["service_diagnostic"]["stage"], "service_broker_response_unconfirmed");
  EXPECT_EQ(run.errors, "") << "the service options never write to standard error";
}

// The update check compares the installed application's own version: a
// bundle without a readable one would make every check fail.
TEST_F(InstalledAmbrel, TheInstalledApplicationCarriesTheVersionTheUpdateCheckCompares) {
  const std::string version = bundleShortVersion(bundle().string());
  EXPECT_TRUE(ProductVersion::parse(version).has_value()) << "\"" << version << "\"";
}

TEST_F(InstalledAmbrel, AServiceOptionWithAnotherArgumentIsNoServiceMode) {
  const BoundedRunResult run = ambrel({"--distribution-service-status", "extra"});
  EXPECT_EQ(run.status, ExitStatus::exited(64));
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

// The start-up inspection on the installed product below the temporary
// root: the service manager is systemctl on that root, the broker and the
// product's programs are looked for in /proc.
class InstalledStartup : public InstalledAmbrel {
 protected:
  void TearDown() override { DistributionStartup::resetForTesting(); }
};

TEST_F(InstalledStartup, MissingServiceIsRegisteredAndTheAbsentBrokerBlocksAdmission) {
  const nlohmann::json observation = DistributionStartup::inspectStartup(bundle().string());
  EXPECT_EQ(observation["registration_attempted"], true);
  EXPECT_EQ(observation["service_status"], 1);
  EXPECT_EQ(observation["job_observed"], false);
  EXPECT_EQ(observation["reason_code"], "SERVICE_BROKER_UNAVAILABLE");
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  EXPECT_EQ(nlohmann::json::parse(ambrel({"--distribution-service-status"}).output)["service_status"], 1);

  DistributionStartup::inspectStartupBounded(std::chrono::minutes(5),
                                             [&] { return DistributionStartup::inspectStartup(bundle().string()); });
  try {
    DistributionStartup::requireStartupAdmission();
    ADD_FAILURE() << "admitted without a broker";
  } catch (const DistributionServiceFailure& failure) {
    EXPECT_EQ(failure.reasonCode(), "SERVICE_BROKER_UNAVAILABLE");
  }
}

TEST_F(InstalledStartup, MaskedUnitNeedsApprovalAndIsNotRegisteredOver) {
  const fs::path unit = at("/etc/systemd/system/Quenlow.service");
  fs::create_directories(unit.parent_path());
  fs::create_symlink("/dev/null", unit);
  DistributionStartup::inspectStartupBounded(std::chrono::minutes(5),
                                             [&] { return DistributionStartup::inspectStartup(bundle().string()); });
  const nlohmann::json observation = *DistributionStartup::startupSnapshot();
  EXPECT_EQ(observation["service_status"], 2);
  EXPECT_EQ(observation["reason_code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_FALSE(observation.contains("registration_attempted"));
  try {
    DistributionStartup::prepareOperationAdmission(bundle().string());
    ADD_FAILURE() << "admitted while masked";
  } catch (const DistributionServiceFailure& failure) {
    EXPECT_EQ(failure.failureCase(), DistributionServiceFailure::Case::approvalRequired);
  }
}

TEST_F(InstalledStartup, ServiceDefinitionOfAnotherProgramEndsTheInspection) {
  const fs::path definition = bundle() / "Contents/Library/LaunchDaemons/Quenlow.service";
  fs::permissions(definition, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(definition, std::ios::app) << "ExecStart=/bin/true\n";
  const nlohmann::json observation = DistributionStartup::inspectStartup(bundle().string());
  EXPECT_EQ(observation["may_enter_existing_admission"], false);
  EXPECT_EQ(observation["service_status"], -1);
  EXPECT_TRUE(observation.contains("query_reason"));
}

}  // namespace
}  // namespace morve::app
