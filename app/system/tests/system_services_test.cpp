// The application's system stand-ins with real files and processes: its
// components found inside its bundle only, bounded runs, the diagnostics
// log and the checks of what the runtime client proves.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/system/roro_error.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "strings/localization.h"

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

TEST(DistributionService, TheApprovalSettingsNameWhatAnAdministratorRunsAndStartNothing) {
  LogCapture log;
  DistributionService::openApprovalSettings();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"SERVICE_APPROVAL_SETTINGS systemctl unmask Quenlow.service && "
                                                     "systemctl enable --now '/opt/QEL DCP Morve v2/QEL DCP Morve "
                                                     "v2.app/Contents/Library/LaunchDaemons/Quenlow.service'"});
  EXPECT_EQ(DistributionService::kApprovalCommand,
            "systemctl unmask Quenlow.service && systemctl enable --now '" + std::string(kApplicationBundleLocation) +
                "/" + std::string(DistributionService::kServiceDefinition) + "'")
      << "the unit is enabled by its file in the installed application";
}

// The approval alert is all a desktop user sees of a masked or disabled
// unit: in every language it names the command that allows the service.
TEST(DistributionService, TheApprovalTextNamesTheCommandInEveryLanguage) {
  const TemporaryFolder folder("morve-approval-text");
  const fs::path bundle = folder.path() / "Ambrel.app";
  fs::create_directories(bundle / "Contents/Resources");
  for (const char* language : {"en", "ja", "zh-Hans", "zh-Hant"}) {
    const std::string table = std::string(language) + ".lproj";
    fs::copy(fs::path(MORVE_APP_RESOURCES) / table, bundle / "Contents/Resources" / table);
  }
  for (const char* language : {"en", "ja", "zh-Hans", "zh-Hant"}) {
    const AlphaStrings strings(language, bundle.string());
    ASSERT_EQ(strings.languageCode(), language);
    const std::string text =
        strings.t(DistributionServiceFailure::of(DistributionServiceFailure::Case::approvalRequired).descriptionKey());
    EXPECT_TRUE(text.ends_with(DistributionService::kApprovalCommand)) << language << ": " << text;
  }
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

// The observation's members by their fixed vocabularies: anything else,
// free text and paths above all, stays out of the report line.
nlohmann::json startupLineFields(const nlohmann::json& observation) {
  const std::vector<std::string> lines = DistributionDiagnostics::startupReportLines(observation);
  EXPECT_EQ(lines.size(), 1u);
  if (lines.size() != 1) return nullptr;
  const std::string prefix = "Service startup: ";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  return nlohmann::json::parse(lines[0].substr(prefix.size()));
}

TEST(DiagnosticsLog, StartupReportLineIsOneSortedLineOfTheKnownMembers) {
  const nlohmann::json observation = {{"schema", "morve_startup_service_observation_v1"},
                                      {"reason_code", "SERVICE_CLOSURE_QUERY_NONZERO"},
                                      {"query_reason", "SERVICE_CLOSURE_QUERY_NONZERO"},
                                      {"service_status", 1},
                                      {"runtime_query_exit", 3},
                                      {"native_path_candidates", 0},
                                      {"job_observed", true},
                                      {"cycle_initialized", false},
                                      {"bundle", "/home/ana/QEL DCP Morve.app"},
                                      {"detail", "systemctl said: no such unit"}};
  EXPECT_EQ(DistributionDiagnostics::startupReportLines(observation),
            std::vector<std::string>{
                R"(Service startup: {"cycle_initialized":false,"job_observed":true,"native_path_candidates":0,)"
                R"("operation_id":"NOT_OPERATION_BOUND","query_reason":"SERVICE_CLOSURE_QUERY_NONZERO",)"
                R"("reason_code":"SERVICE_CLOSURE_QUERY_NONZERO","runtime_query_exit":3,"service_status":1,)"
                R"("stage":"STARTUP_OBSERVATION"})"});
  EXPECT_EQ(DistributionDiagnostics::startupReportLines(nlohmann::json::object()),
            std::vector<std::string>{R"(Service startup: {"operation_id":"NOT_OPERATION_BOUND","stage":"STARTUP_OBSERVATION"})"});
  EXPECT_EQ(startupLineFields(nullptr), startupLineFields(nlohmann::json::object())) << "no observation at all";
  EXPECT_EQ(startupLineFields({{"stage", "FORGED"}, {"operation_id", "x"}})["stage"], "STARTUP_OBSERVATION");
}

TEST(DiagnosticsLog, StartupReportLineKeepsOnlyMembersOfTheirVocabularyAndType) {
  struct Case {
    std::string key;
    nlohmann::json value;
    bool kept;
  };
  std::vector<Case> cases = {
      {"reason_code", "SERVICE_NOT_FOUND: unit missing", false},
      {"reason_code", "service_not_found", false},
      {"reason_code", " SERVICE_NOT_FOUND", false},
      {"reason_code", "PRIVATE_PYTHON_PREP_NONZERO", false},
      {"reason_code", "", false},
      {"reason_code", 3, false},
      {"reason_code", nlohmann::json::array({"NONE"}), false},
      {"query_reason", "SERVICE_CLOSURE_QUERY_TIMEOUT", true},
      {"query_reason", "SERVICE_CLOSURE_QUERY_FAILED", true},
      {"query_reason", "SERVICE_CLOSURE_QUERY_NONZERO", true},
      {"query_reason", "SERVICE_OBSERVATION_UNAVAILABLE", true},
      {"query_reason", "SERVICE_NOT_FOUND", false},
      {"query_reason", "NONE", false},
      {"service_status", -1, true},
      {"service_status", 0, true},
      {"native_path_candidates", 18446744073709551615ULL, true},
      {"runtime_query_exit", -2147483648LL, true},
      {"runtime_query_exit", 1.5, false},
      {"runtime_query_exit", 2.0, false},
      {"service_status", "1", false},
      {"service_status", true, false},
      {"service_status", nullptr, false},
      {"last_exit_78", 1, false},
      {"last_exit_78", "true", false},
      {"service_state", "running", false},
      {"error", "Operation not permitted", false},
  };
  for (const char* reason :
       {"NONE", "SERVICE_STARTUP_QUERY_TIMEOUT", "SERVICE_OBSERVATION_UNAVAILABLE", "NATIVE_RESIDUAL_UNCONFIRMED",
        "SERVICE_REQUIRES_APPROVAL", "SERVICE_NOT_REGISTERED", "SERVICE_REGISTRATION_INCONSISTENT",
        "SERVICE_STATE_UNKNOWN", "SERVICE_BROKER_UNAVAILABLE", "SERVICE_PARENT_UNRESOLVED",
        "SERVICE_BROKER_START_FAILED", "BROKER_RESPONSE_NOT_YET_VERIFIED", "BROKER_SIGNED_IDLE_OBSERVED",
        "NATIVE_STOP_UNCONFIRMED", "SERVICE_CLOSURE_QUERY_TIMEOUT", "SERVICE_CLOSURE_QUERY_FAILED",
        "SERVICE_CLOSURE_QUERY_NONZERO", "SERVICE_REGISTER_FAILED", "SERVICE_NOT_FOUND"}) {
    cases.push_back({"reason_code", reason, true});
  }
  for (const char* flag : {"job_observed", "parent_matches", "program_matches", "last_exit_78", "native_stop_confirmed",
                           "native_slots_ready", "broker_response_verified", "may_enter_existing_admission",
                           "repair_attempted", "registration_attempted", "cycle_reset_attempted", "cycle_initialized"}) {
    cases.push_back({flag, true, true});
    cases.push_back({flag, false, true});
  }
  for (const Case& c : cases) {
    const nlohmann::json fields = startupLineFields({{c.key, c.value}});
    const std::string label = c.key + " = " + c.value.dump();
    if (c.kept) {
      EXPECT_EQ(fields, (nlohmann::json{{"stage", "STARTUP_OBSERVATION"},
                                        {"operation_id", "NOT_OPERATION_BOUND"},
                                        {c.key, c.value}}))
          << label;
    } else {
      EXPECT_EQ(fields.size(), 2u) << label << " gave " << fields.dump();
    }
  }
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
