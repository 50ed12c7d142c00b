// The application's system stand-ins with real files and processes: its
// components found inside its bundle only, bounded runs, the diagnostics
// log and the checks of what the runtime client proves.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/system/roro_error.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;
using morve::testing::TemporaryFolder;

std::string script(const fs::path& folder, const std::string& name, const std::string& body) {
  const fs::path path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
  return path.string();
}

std::string refusalKey(const std::function<void()>& work) {
  try {
    work();
  } catch (const RoroMorvError& error) {
    return error.key();
  }
  return "accepted";
}

TEST(DistributionRuntime, FindsComponentsOnlyInsideTheBundleWithoutLinks) {
  TemporaryFolder folder("morve-components");
  const fs::path bundle = folder / "App.app";
  fs::create_directories(bundle / "Contents/Helpers/MorveRuntime.app/Contents/MacOS");
  script(bundle / "Contents/Helpers/MorveRuntime.app/Contents/MacOS", "Corvath", "exit 0\n");
  std::ofstream(bundle / "Contents/plain") << "x";
  fs::create_directories(folder / "outside");
  fs::create_directory_symlink(folder / "outside", bundle / "Contents/Link");
  const std::string b = bundle.string();
  EXPECT_EQ(DistributionRuntime::component(b, "Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath", true),
            b + "/Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::component(b, "/etc/passwd", false); }), "runtimeInvalid");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::component(b, "", false); }), "runtimeInvalid");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::component(b, "Contents/../Contents/plain", false); }), "runtimeInvalid");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::component(b, "Contents/Link", false); }), "runtimeInvalid");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::component(b, "Contents/plain", true); }), "runtimeMissing");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::component(b, "Contents/absent", false); }), "runtimeMissing");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::alphaApp(b, std::map<std::string, std::string>{{"alpha_app", "Contents/Helpers/Other.app"}}); }),
            "runtimeInvalid");
  fs::remove_all(bundle / "Contents/Helpers");
  fs::create_directories(folder / "elsewhere/MorveRuntime.app");
  fs::create_directory_symlink(folder / "elsewhere", bundle / "Contents/Helpers");
  EXPECT_EQ(refusalKey([&] { DistributionRuntime::alphaApp(b, std::map<std::string, std::string>{{"alpha_app", "Contents/Helpers/MorveRuntime.app"}}); }),
            "runtimeInvalid")
      << "a link at Contents/Helpers is refused even when it leads somewhere plausible";
}

TEST(RuntimeQueries, MapEveryFailureToItsReasonCode) {
  TemporaryFolder folder("morve-queries");
  const auto reason = [&](const std::string& body, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    try {
      DistributionService::boundedRuntimeQuery(script(folder.path(), "client", body), {"--recover-operation-service"}, deadline);
    } catch (const DistributionServiceFailure& failure) {
      return failure.reasonCode();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(reason("echo '{}'\n"), "accepted");
  EXPECT_EQ(reason("exit 3\n"), "SERVICE_CLOSURE_QUERY_NONZERO");
  EXPECT_EQ(reason("head -c 8193 /dev/zero\n"), "SERVICE_CLOSURE_QUERY_FAILED");
  EXPECT_EQ(reason("echo '{}'\nexec sleep 1000\n", std::chrono::seconds(1)), "SERVICE_CLOSURE_QUERY_TIMEOUT");
}

TEST(RuntimeQueries, ARecoveryProofCountsOnlyWithTheServiceEnabled) {
  const std::string proof = R"({"physicalEffects":false,"recovered":true,"schema":"morve_service_recovery_v1","slots":4})";
  EXPECT_EQ(DistributionService::validateClosureProof(proof, 1)["recovered"], true);
  const auto reason = [](const std::string& bytes, int status) {
    try {
      DistributionService::validateClosureProof(bytes, status);
    } catch (const DistributionServiceFailure& failure) {
      return failure.reasonCode();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(reason(proof, 2), "NATIVE_STOP_UNCONFIRMED");
  EXPECT_EQ(reason(R"({"physicalEffects":false,"recovered":false,"schema":"morve_service_recovery_v1","slots":4})", 1),
            "NATIVE_STOP_UNCONFIRMED");
  EXPECT_EQ(reason(R"({"physicalEffects":false,"recovered":true,"schema":"morve_service_recovery_v1","slots":"4"})", 1),
            "NATIVE_STOP_UNCONFIRMED");
  EXPECT_EQ(reason(std::string(8193, ' '), 1), "NATIVE_STOP_UNCONFIRMED");
  EXPECT_THROW(DistributionService::validateClosureProof("not json", 1), nlohmann::json::parse_error);
}

TEST(DiagnosticsLog, KeepsSafeEventsPerOperationAndTheLastServiceEvent) {
  DistributionDiagnostics::resetForTesting();
  const std::string operation = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  DistributionDiagnostics::withOperation(operation, [] {
    DistributionDiagnostics::event("service_register", "NONE", std::string("/abs/path"), 1, std::string("SUCCESS"),
                                   DistributionDiagnostics::EventError{"SomeDomain", 7});
    DistributionDiagnostics::event("alpha_signature", "NONE", std::string("Contents/MacOS/Corvath"));
    DistributionDiagnostics::event("alpha_signature", "NONE", std::string("Contents/../x"));
    for (int i = 0; i < 40; ++i) DistributionDiagnostics::event("step");
  });
  const nlohmann::json record = DistributionDiagnostics::snapshot(operation);
  EXPECT_EQ(record["operation_id"], "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  ASSERT_EQ(record["events"].size(), 40u);
  EXPECT_EQ(record["stage"], "proposal_prepared");
  EXPECT_EQ(record["runtime_bundle_relative"], "Contents/Helpers/MorveRuntime.app");
  const nlohmann::json& bootstrap = record["bootstrap"];
  EXPECT_EQ(bootstrap["stage"], "service_register");
  EXPECT_FALSE(bootstrap.contains("component_relative_path")) << "absolute components are left out";
  EXPECT_EQ(bootstrap["error_domain"], "OTHER");
  EXPECT_EQ(bootstrap["error_code"], 7);

  EXPECT_THROW(DistributionDiagnostics::withOperation("00000000-0000-4000-8000-000000000001",
                                                      [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(DistributionDiagnostics::snapshot("00000000-0000-4000-8000-000000000001")["safe_reason_code"], "STAGE_REJECTED");
  EXPECT_EQ(DistributionDiagnostics::snapshot("00000000-0000-4000-8000-000000000002")["stage"], "not_started");
  EXPECT_FALSE(DistributionDiagnostics::current());
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

TEST(RoroMorvError, PlainAndLocalizedDescriptions) {
  const RoroMorvError refusal = RoroMorvError::rejected("runtimeInvalid", "Tessmoor: hash differs");
  EXPECT_STREQ(refusal.what(), "rejected(runtimeInvalid): Tessmoor: hash differs");
  EXPECT_EQ(RoroMorvError::rejectedText("SERVICE_RECOVERY_PENDING: unregister incomplete").localizedDescription(),
            "SERVICE_RECOVERY_PENDING: unregister incomplete");
  EXPECT_EQ(RoroMorvError::cancelled().kind(), RoroMorvError::Kind::cancelled);
  EXPECT_EQ(RoroMorvError::morvCancelled().key(), "safeCancelled");
  EXPECT_EQ(DistributionServiceFailure::unavailable(3).reasonCode(), "SERVICE_NOT_FOUND");
  EXPECT_EQ(DistributionServiceFailure::of(DistributionServiceFailure::Case::approvalRequired).descriptionKey(),
            "runtimeApprovalBody");
}

}  // namespace
}  // namespace morve::app
