#include "runtime-client/command_dispatch.h"

#include <climits>
#include <functional>
#include <iostream>
#include <string_view>

#include "core/model/broker_error.h"
#include "core/protocol/client_result_line.h"
#include "platform/canonical_json.h"
#include "runtime-client/client_control.h"
#include "platform/daemon_service.h"
#include "runtime-client/json_text.h"
#include "runtime-client/physical_run.h"
#include "runtime-client/physical_run.h"
#include "runtime-client/physical_runs.h"
#include "runtime-client/service_commands.h"

namespace morve::V2AlphaQualificationClient {

namespace {

// Any count from 2 to 5 for the service-management rows.
constexpr int kAnyCount = 0;

struct Option {
  std::string_view name;
  int argumentCount;
  std::function<void(const std::vector<std::string>&)> run;
};

[[noreturn]] void usage() { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); }

void printLine(std::string_view line) { std::cout << line << '\n' << std::flush; }

void printServiceStatus(const DaemonService& service) {
  printLine("v2_service_status=" + std::to_string(static_cast<int>(service.status())));
}

std::uint32_t auditSessionArgument(const std::string& text) {
  const std::optional<std::uint64_t> value = parseStrictDecimal(text, 0xFFFFFFFFull);
  if (!value || *value == 0) usage();
  return static_cast<std::uint32_t>(*value);
}

std::vector<Option> optionTable() {
  const auto marker = [](std::string_view option, std::string_view line) {
    return Option{option, 2, [line](const std::vector<std::string>&) { printLine(line); }};
  };
  const auto preflight = [](std::string_view option, bool capacityOnly, bool sourceOnly, bool physicalAlpha) {
    return Option{option, 3, [=](const std::vector<std::string>& arguments) {
                    signedSafePreflight(arguments[2], std::nullopt, capacityOnly, sourceOnly, physicalAlpha);
                  }};
  };
  return {
      marker("--beta-progress-contract", "RORO_MORV_PROGRESS_CONTRACT=1"),
      marker("--single-media-golden-progress-contract", "SINGLE_MEDIA_GOLDEN_PROGRESS_CONTRACT=1"),
      marker("--beta-marker-contract", "RORO_MORV_MARKER_CONTRACT=1"),
      marker("--beta-volume-label-contract", "RORO_MORV_VOLUME_LABEL_CONTRACT=1"),
      marker("--beta-cancel-contract", "RORO_MORV_CANCEL_CONTRACT=1"),
      {"--service-status", kAnyCount,
       [](const std::vector<std::string>&) {
         const std::string bundle = mainBundlePath();
         const DaemonService service(bundle);
         printLine("v2_bundle_path=" + bundle);
         printLine(std::string("v2_launchdaemon_plist_exists=") + (service.unitFileExists() ? "true" : "false"));
         printServiceStatus(service);
       }},
      {"--register-v2-daemon", kAnyCount,
       [](const std::vector<std::string>&) {
         const DaemonService service(mainBundlePath());
         service.registerService();
         printServiceStatus(service);
       }},
      {"--unregister-v2-daemon", kAnyCount,
       [](const std::vector<std::string>&) {
         const DaemonService service(mainBundlePath());
         service.unregisterService();
         printServiceStatus(service);
       }},
      {"--observe-operation-service", 2,
       [](const std::vector<std::string>&) { printLine(sortedJsonText(serviceObservation())); }},
      {"--initialize-execution-cycle", 2, [](const std::vector<std::string>&) { initializeExecutionCycle(); }},
      {"--prepare-service-retirement", 2, [](const std::vector<std::string>&) { prepareServiceRetirement(false); }},
      {"--recover-operation-service", 2, [](const std::vector<std::string>&) { prepareServiceRetirement(true); }},
      {"--installer-maintenance-observe", 5,
       [](const std::vector<std::string>& a) { installerMaintenance(a[2], a[3], a[4], true); }},
      {"--installer-maintenance-handshake", 5,
       [](const std::vector<std::string>& a) { installerMaintenance(a[2], a[3], a[4], false); }},
      {"--signed-handshake", 2, [](const std::vector<std::string>&) { handshake(false, false); }},
      {"--signed-lifecycle-hold", 2, [](const std::vector<std::string>&) { handshake(false, true); }},
      {"--signed-label-handshake", 2, [](const std::vector<std::string>&) { handshake(true, false); }},
      {"--signed-cancel-probe", 2, [](const std::vector<std::string>&) { signedCancelProbe(); }},
      preflight("--signed-safe-preflight", false, false, false),
      preflight("--signed-readonly-capacity", true, false, false),
      preflight("--signed-source-only", false, true, false),
      {"--signed-peer-probe", 4,
       [](const std::vector<std::string>& a) {
         signedSafePreflight(a[2], auditSessionArgument(a[3]), false, false, false);
       }},
      {"--signed-read-abort", 3, [](const std::vector<std::string>& a) { signedReadDurableOutcome(a[2], false); }},
      {"--signed-read-terminal", 3, [](const std::vector<std::string>& a) { signedReadDurableOutcome(a[2], true); }},
      preflight("--append-single", false, false, true),
      preflight("--s4-job", false, false, true),
  };
}

void dispatch(const std::vector<std::string>& arguments) {
  const int count = static_cast<int>(arguments.size());
  if (count < 2 || count > 5) usage();
  const std::string& option = arguments[1];
  if (option == "--append-single") S4ClientControl::setAppendMode(true);
  for (const Option& row : optionTable()) {
    if (row.name != option) continue;
    if (row.argumentCount != kAnyCount && row.argumentCount != count) usage();
    row.run(arguments);
    return;
  }
  usage();
}

std::string describe(const std::exception& error) {
  if (const auto* broker = dynamic_cast<const V2BrokerError*>(&error)) return broker->text();
  return error.what();
}

}  // namespace

int runCommand(const std::vector<std::string>& arguments) {
  S4ClientControl::setCommandLine(arguments);
  return commandStatus([&] { dispatch(arguments); });
}

int commandStatus(const std::function<void()>& command) {
  int status = 0;
  try {
    command();
  } catch (const V2SignedAuthorizationCancelled&) {
    std::cout << std::flush;
    std::cerr << ClientResultLine::kAuthorizationCancelled << '\n' << std::flush;
    status = 2;
  } catch (const V2PhysicalRunCancelled&) {
    // The run has said so on its CANCELLED line; the status only says that
    // the operation did not succeed.
    std::cout << std::flush;
    status = kCancelledRunStatus;
  } catch (const std::exception& error) {
    std::cout << std::flush;
    // The cause the error's name folds away (a time-out, a refusal, a
    // transport failure), on a line of its own before the failure line.
    if (const auto* broker = dynamic_cast<const V2BrokerError*>(&error); broker && !broker->detail().empty()) {
      std::cerr << "V2_SIGNED_RUNTIME_CLIENT_FAIL_CAUSE " << broker->detail() << '\n';
    }
    std::cerr << "V2_SIGNED_RUNTIME_CLIENT_FAIL " << describe(error) << '\n' << std::flush;
    status = 1;
  }
  S4ClientControl::persistDiagnostics();
  return status;
}

}  // namespace morve::V2AlphaQualificationClient
