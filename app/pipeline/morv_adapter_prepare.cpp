/*
 * Prepares a run on a selected disk and later confirms it once approved. prepare() first gathers
 * the disks that must not be written, observes the target read-only and compares it with the
 * selection; only then does it create a private work folder. Two JSON files in that folder hand
 * the evidence and the inputs to the preparation program, whose configuration is read back and
 * hashed into the proposal. confirmApproved() takes path and hash from that proposal, so it
 * continues from exactly what prepare() recorded. Failed checks leave by exception, so no partial
 * proposal is returned.
 */
#include "app/pipeline/morv_adapter_prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "app/pipeline/morv_adapter_run.h"
#include "app/system/distribution_diagnostics.h"
#include "app/system/roro_error.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"

namespace morve::app {

namespace {

[[noreturn]] void reject(const std::string& key, const std::string& detail) { throw RoroMorvError::rejected(key, detail); }

// One compact object, sorted keys, every "/" escaped, mode 0600.
void writeJSON(const Json& document, const std::filesystem::path& path) {
  // The canonical form makes equal documents give equal bytes, whatever order their fields were
  // added in.
  const std::string text = canonicalJson(document, CanonicalForm::escapedSlash);
  try {
    publishFile(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), IfExists::replace);
  } catch (const std::exception& error) {
    // Any failure to publish becomes a rejection under prepFailed, so callers see one kind of
    // error for both files.
    reject("prepFailed", "cannot write " + path.string() + ": " + error.what());
  }
}

// Read in binary and in full, because the caller hashes these bytes and a changed line ending
// would give another digest.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RoroMorvError::rejectedText("cannot read " + path.string() + ": " + errnoDescription(errno));
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gathers the whole disks behind the source, the system root and the temporary folder, where the
// work files go. If the disks of one of them cannot be told, the run is rejected: a shorter set
// would let a disk in use pass as a target. Disks shared by several paths appear once.
std::set<std::string> excludedDisks(const std::filesystem::path& source, const RoroMorvPrepareServices& services,
                                    const std::filesystem::path& temporaryRoot) {
  std::set<std::string> excluded;
  for (const std::filesystem::path& path : {source, std::filesystem::path("/"), temporaryRoot}) {
    const auto names = services.wholeDiskNames(path);
    if (!names || names->empty()) reject("systemStorageUnknown", "the disks holding " + path.string() + " are unknown");
    excluded.insert(names->begin(), names->end());
  }
  return excluded;
}

}  // namespace

// Resolving symbolic links gives one operation the same folder whichever way the root is spelled.
// If the root cannot be resolved, for instance because it does not exist, the path is only tidied
// as text and links in it stay.
std::filesystem::path RoroMorvAdapter::workFolder(const std::filesystem::path& temporaryRoot, const Uuid& operation) {
  std::error_code error;
  std::filesystem::path root = std::filesystem::canonical(temporaryRoot, error);
  if (error) root = temporaryRoot.lexically_normal();
  return root / ("morve-beta-morv-" + operation.lowercase());
}

RoroMorvProposal RoroMorvAdapter::prepare(const std::filesystem::path& sourceURL, const RoroObservedDisk& selected,
                                          const std::string& sourceClass, const std::string& volumeLabel,
                                          RoroMorvFilesystem filesystem, const Uuid& operation,
                                          const RoroMorvPrepareServices& services) {
  // Filled inside the lambda, which either reaches the emplace at its end or throws; that is why
  // it can be dereferenced after the call.
  std::optional<RoroMorvProposal> proposal;
  DistributionDiagnostics::withOperation(operation.lowercase(), [&] {
    if (!isValidVolumeLabel(volumeLabel)) reject("volumeLabelTooLong", "the volume label is not valid");
    const std::filesystem::path source = sourceURL.lexically_normal();
    const std::set<std::string> excluded = excludedDisks(source, services, services.temporaryRoot);
    const auto sourceRegistry = services.physicalRegistryIDs(source);
    if (!sourceRegistry) reject("systemStorageUnknown", "the source's disks are unknown");
    DistributionDiagnostics::event("target_preflight", "NONE", "native_target_metadata");
    const V2NativePreflightToken token = services.observeReadOnly(operation, selected.wholeDisk, excluded);
    const V2TargetIdentityV2& identity = token.identity;
    // A disk name such as disk4 can pass to another device after a replug, so the name alone
    // proves nothing. Both registry IDs and the exact size must equal those of the selection, and
    // the media must not be among the source's own, which checks the source again independently of
    // the excluded names.
    if (identity.mediaRegistryID() != selected.mediaRegistryID || identity.usbRegistryID() != selected.usbRegistryID ||
        identity.exactBytes() != selected.exactBytes || sourceRegistry->contains(identity.mediaRegistryID())) {
      reject("targetChanged", "the observed disk is not the selected one, or it holds the source");
    }
    const std::filesystem::path work = workFolder(services.temporaryRoot, operation);
    // mkdir creates the folder or fails in one step, so two runs cannot both take it, and 0700
    // keeps other users out. An existing folder for the same operation is rejected, not reused;
    // any other failure is thrown as a system error.
    if (::mkdir(work.c_str(), 0700) != 0) {
      if (errno == EEXIST) reject("workspaceExists", work.string() + " exists");
      throw std::system_error(errno, std::generic_category(), "mkdir " + work.string());
    }
    // The evidence is written first because PREP_INPUT.json names its path, and both must be in
    // place before the preparation runs.
    writeJSON(Json{{"operationUUID", operation.lowercase()},
                   {"bsdLocator", token.wholeDiskLocator},
                   {"operationToken", token.targetTokenDigest},
                   {"generationDigest", token.targetGeneration},
                   {"identity", identity.toJson()}},
              work / "TARGET_PREFLIGHT.json");
    writeJSON(Json{{"operation_uuid", operation.lowercase()},
                   {"source_path", source.string()},
                   {"source_class", sourceClass},
                   {"volume_label_hex", volumeLabelHex(volumeLabel)},
                   {"target_filesystem", std::string(filesystem == RoroMorvFilesystem::ext2 ? "EXT2" : "EXT3")},
                   {"work_dir", work.string()},
                   {"target_evidence_path", (work / "TARGET_PREFLIGHT.json").string()},
                   {"runtime_binding_path", services.runtimeBindingPath.string()},
                   {"helper_dir", services.helperDir.string()}},
              work / "PREP_INPUT.json");
    DistributionDiagnostics::event("private_python_prepare", "NONE", "Contents/Frameworks/PrivatePython/bin/python3.14");
    services.runPreparation({"prepare", (work / "PREP_INPUT.json").string()});
    DistributionDiagnostics::event("prepared_config_read");
    // The preparation has to have left this file in the work folder; if it cannot be opened, the
    // proposal fails here. The digest below is taken from the bytes read now, and
    // confirmApproved() passes that same digest on.
    const std::string prepared = readAll(work / "PREPARED_CONFIG.json");
    const std::string app = services.verifyRuntime();
    // An empty label means none was asked for, so the label contract is not checked and the
    // proposal's last argument is false.
    if (!volumeLabel.empty()) services.verifyVolumeLabelContract(app);
    proposal.emplace(operation, filesystem, work, work / "PREPARED_CONFIG.json", sha256Hex(std::string_view(prepared)), app,
                     identity, !volumeLabel.empty());
  });
  return *proposal;
}

// Needs a proposal whose work folder still exists, since the prepared configuration is read from
// there and the signed one is expected beside it. The file is looked for after the confirm step,
// so a step that returns without leaving a readable one is still rejected.
void RoroMorvAdapter::confirmApproved(const RoroMorvProposal& proposal, const RoroMorvPrepareServices& services) {
  services.runPreparation({"confirm", proposal.preparedURL().string(), proposal.preparedSHA256()});
  const std::filesystem::path signedConfig = proposal.workURL() / std::string(kSignedConfigName);
  if (::access(signedConfig.c_str(), R_OK) != 0) reject("prepFailed", "no readable signed configuration");
}

}  // namespace morve::app
