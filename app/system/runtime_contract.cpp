/*
 * Checks the shipped runtime application in a fixed order: read the binding, resolve the runtime's
 * path, look for an executable client, verify the programs against the code manifest, and run the
 * client once per contract. The first failure throws and ends the sequence, so the client is not
 * run before its signature check has passed, and the service is not registered before the
 * contracts have. kRuntimePrograms drives the signature check both as the list of allowed names
 * and as the list of programs to verify.
 */
#include "app/system/runtime_contract.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/bounded_run.h"
#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/system/roro_error.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_signature_policy.h"
#include "platform/canonical_json.h"
#include "platform/codeid.h"
#include "platform/errno_text.h"

namespace morve::app::RoroMorvAdapter {

namespace {

constexpr std::string_view kServicePlist = "Contents/Library/LaunchDaemons/Quenlow.plist";

struct Contract {
  std::string_view option;
  std::string_view line;
};

constexpr std::array<Contract, 4> kProgressContracts{{
    {"--beta-progress-contract", "RORO_MORV_PROGRESS_CONTRACT=1"},
    {"--single-media-golden-progress-contract", "SINGLE_MEDIA_GOLDEN_PROGRESS_CONTRACT=1"},
    {"--beta-marker-contract", "RORO_MORV_MARKER_CONTRACT=1"},
    {"--beta-cancel-contract", "RORO_MORV_CANCEL_CONTRACT=1"},
}};
constexpr Contract kVolumeLabelContract{"--beta-volume-label-contract", "RORO_MORV_VOLUME_LABEL_CONTRACT=1"};

struct RuntimeProgram {
  std::string_view folder;
  std::string_view name;
  std::string_view identifier;
  bool required;
};

// An entry with required false may be absent, but once its file exists it is verified like the
// others. A program added to one of these folders needs an entry here, or verifyRuntimeSignature()
// refuses the whole runtime.
constexpr std::array<RuntimeProgram, 6> kRuntimePrograms{{
    {"Contents/MacOS", "Corvath", V2BrokerConstants::appID, true},
    {"Contents/Library/PrivilegedHelperTools", "Quenlow", V2BrokerConstants::serviceID, true},
    {"Contents/Library/Helpers", "Tessmoor", V2BrokerConstants::sourceProducerID, true},
    {"Contents/Library/Helpers", "Riskal", "Riskal", true},
    {"Contents/Library/Helpers", "Falvane", V2BrokerConstants::carrierID, false},
    {"Contents/Library/Helpers", "Drisk", V2BrokerConstants::verifierID, false},
}};

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Returns the binding as text pairs; one non-text value refuses the whole file, even under a key
// not used here.
std::map<std::string, std::string> readBinding(const std::string& bundle) {
  const std::string path = bundle + "/" + std::string(DistributionRuntime::kRuntimeBinding);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RoroMorvError::rejectedText("cannot read " + path + ": " + errnoDescription(errno));
  std::ostringstream bytes;
  bytes << file.rdbuf();
  nlohmann::json parsed = nlohmann::json::parse(bytes.str());  // a parse error is passed on
  if (!parsed.is_object()) throw RoroMorvError::rejected("runtimeMissing", "the runtime binding is not an object");
  std::map<std::string, std::string> binding;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) throw RoroMorvError::rejected("runtimeMissing", "the runtime binding holds a non-text value");
    binding[key] = value.get<std::string>();
  }
  if (!binding.contains("alpha_app")) throw RoroMorvError::rejected("runtimeMissing", "the runtime binding names no runtime");
  // The subscript cannot add an empty entry, because the key's presence was checked just before.
  if (binding["alpha_app"] != DistributionRuntime::kRuntimeApp) {
    throw RoroMorvError::rejected("runtimeInvalid", "the runtime binding names another runtime");
  }
  return binding;
}

void runContract(const std::string& client, const Contract& contract) {
  BoundedRunResult run;
  try {
    run = runBounded({.program = client, .arguments = {std::string(contract.option)}, .deadline = kContractDeadline});
  } catch (const BoundedRunError& error) {
    // A client that could not be started keeps its own error; other run errors count as a missing
    // interface.
    if (error.code() == BoundedRunErrorCode::launchFailed) throw;
    throw RoroMorvError::rejected("interfaceMissing", std::string(contract.option) + ": " + error.what());
  }
  // The whole output has to be the contract line, blanks at both ends aside:
  // "RORO_MORV_MARKER_CONTRACT=1" with a line end passes, and the same line after a warning in
  // that output does not. A right answer with a failing exit status is refused too.
  if (!run.status.succeeded() || !isValidUtf8(run.output) || trimmed(run.output) != contract.line) {
    throw RoroMorvError::rejected("interfaceMissing", std::string(contract.option) + " answered " +
                                                          describe(run.status) + " without its contract line");
  }
}

// True for an entry of whatever kind, since lstat does not follow links: a dangling link counts as
// present and so goes on to the program check instead of being skipped.
bool isFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

void verifyRuntimeSignature(const std::string& runtimeApp) {
  try {
    const CodeVerifyingKey key = loadCodeVerifyingKey(codeVerifyingKeyPath());
    const VerifiedCodeManifest manifest = VerifiedCodeManifest::load(installedCodeManifestPath(), key);
    // The set reduces six programs to three folders, so each folder is listed once.
    std::set<std::string> folders;
    for (const RuntimeProgram& program : kRuntimePrograms) folders.insert(std::string(program.folder));
    for (const std::string& folder : folders) {
      std::error_code error;
      // With an error code passed in, a folder that cannot be opened yields no entries instead of
      // throwing; its required programs are still opened in the loop below.
      for (const auto& entry : std::filesystem::directory_iterator(runtimeApp + "/" + folder, error)) {
        const std::string name = entry.path().filename().string();
        // Folder and name must match together: "Riskal" under "Contents/MacOS" is refused though
        // the name is known.
        const auto known = std::find_if(kRuntimePrograms.begin(), kRuntimePrograms.end(), [&](const RuntimeProgram& p) {
          return p.folder == folder && p.name == name;
        });
        if (known == kRuntimePrograms.end()) {
          throw RoroMorvError::rejected("runtimeInvalid", folder + "/" + name + " is not one of the product's programs");
        }
      }
    }
    for (const RuntimeProgram& program : kRuntimePrograms) {
      const std::string path = runtimeApp + "/" + std::string(program.folder) + "/" + std::string(program.name);
      if (!program.required && !isFile(path)) continue;
      try {
        openCheckedProgram(path, manifest, V2BrokerSignaturePolicy::requirement(program.identifier));
      } catch (const CodeIdentityError& error) {
        throw RoroMorvError::rejected("runtimeInvalid", std::string(program.name) + ": " + error.what() +
                                                            (error.detail().empty() ? "" : " (" + error.detail() + ")"));
      }
    }
  } catch (const CodeIdentityError& error) {
    // Covers the key and the manifest; the RoroMorvError refusals thrown above are of another type
    // and pass through unchanged.
    throw RoroMorvError::rejected("runtimeInvalid", std::string("code manifest: ") + error.what());
  }
}

std::string verifyInstalledProgressInterface(const std::string& bundle, bool registerService) {
  const std::map<std::string, std::string> binding = readBinding(bundle);
  const std::string runtimeApp = DistributionRuntime::alphaApp(bundle, binding);
  const std::string component(DistributionRuntime::kRuntimeApp);
  DistributionDiagnostics::event("alpha_signature", "NONE", component);

  const std::string client = runtimeApp + "/" + std::string(DistributionRuntime::kRuntimeClient);
  struct stat info {};
  // Tested first so that a missing or non-executable client is reported as runtimeMissing and not
  // as a failed signature.
  if (::stat(client.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(client.c_str(), X_OK) != 0) {
    throw RoroMorvError::rejected("runtimeMissing", "the runtime client is not an executable file");
  }
  try {
    verifyRuntimeSignature(runtimeApp);
  } catch (const RoroMorvError&) {
    DistributionDiagnostics::event("alpha_signature", "ALPHA_SIGNATURE_INVALID", component);
    throw;
  }
  for (const Contract& contract : kProgressContracts) runContract(client, contract);
  DistributionDiagnostics::event("service_admission", "NONE", std::string(kServicePlist));
  if (registerService) DistributionService::ensureRegistered(bundle, runtimeApp);
  return runtimeApp;
}

// A separate run: verifyInstalledProgressInterface() does not include this contract, so a client
// without it still passes there.
void verifyVolumeLabelContract(const std::string& runtimeApp) {
  runContract(runtimeApp + "/" + std::string(DistributionRuntime::kRuntimeClient), kVolumeLabelContract);
}

}  // namespace morve::app::RoroMorvAdapter
