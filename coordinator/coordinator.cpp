// Marnock's command line, its checks before anything is written, the plan of
// the batch and its run.
#include "coordinator/coordinator.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "coordinator/batch_driver.h"
#include "coordinator/canonical_batch.h"
#include "coordinator/interrupts.h"
#include "core/capacity/capacity_assessment.h"
#include "core/dcp/dcp_classification.h"
#include "core/model/pinned_digests.h"
#include "core/native/device_roots.h"
#include "core/native/native.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/reference_manifest_writer.h"
#include "core/target/target_token.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/paths.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

// Where the coordinator finds the rest of the product: beside itself in the
// application bundle ("Contents/Helpers/Marnock").
constexpr std::string_view kLunketInBundle = "Frameworks/libLunket.so";
constexpr std::string_view kRuntimeClientInBundle = "Helpers/MorveRuntime.app/Contents/MacOS/Corvath";
constexpr std::string_view kGuestInBundle = "Helpers/MorveRuntime.app/Contents/Resources/guest";

bool isPackage(const fs::path& folder) {
  return fs::is_regular_file(folder / "ASSETMAP.xml") || fs::is_regular_file(folder / "ASSETMAP");
}

bool labelCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// The size of a target: a whole disk by its kernel name (below `devRoot`),
// or an image file.
std::uint64_t targetBytes(const std::string& target, bool imagesAllowed, const std::string& devRoot) {
  struct stat status {};
  if (imagesAllowed && ::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  if (target.find('/') != std::string::npos && !imagesAllowed) throw Refusal("TARGET_UNAVAILABLE: " + target);
  const std::string node =
      target.starts_with('/') ? target : (devRoot.empty() ? native::systemDeviceRoots().dev : devRoot) + "/" + target;
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Refusal("TARGET_UNAVAILABLE: " + target);
  std::uint64_t bytes = 0;
  const int result = ::ioctl(fd, BLKGETSIZE64, &bytes);
  ::close(fd);
  if (result != 0) throw Refusal("TARGET_UNAVAILABLE: " + target);
  return bytes;
}

std::vector<std::string> passedEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const char* name : {"HOME", "MORVE_SYSROOT", "MORVE_LOG_DEBUG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::string fileDigest(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Refusal("GUEST_IMAGE_UNAVAILABLE: " + path.string());
  return sha256OfOpenFile(fd.get());
}

// A stop or cancel request the runtime clients look for beside their
// configurations; a request that cannot be written is said, and the run
// goes on (a second interrupt still stops every client).
void writeCancelRequest(const fs::path& path, const std::string& text) {
  try {
    publishFile(path, asBytes(text), IfExists::replace, {.mode = 0600});
  } catch (const std::exception& error) {
    std::cerr << "MARNOCK_CANCEL_REQUEST_FAILED " << path.string() << ": " << error.what() << '\n' << std::flush;
  }
}

void printReport(const BatchReport& report, std::ostream& out) {
  out << "\nMORV report (batch " << report.batchState << ")\n";
  for (const TargetReport& target : report.targets) {
    out << "  target " << (target.slot + 1) << " (" << target.name << "): " << target.result;
    if (!target.reason.empty()) out << " [" << target.reason << "]";
    if (target.result == "success") {
      out << ", " << target.bytes << " bytes";
    } else {
      out << ", copied " << target.copiedBytes << " of " << target.totalBytes << " bytes, read back "
          << target.verifiedBytes << " bytes";
    }
    out << ", " << static_cast<std::uint64_t>(target.seconds * 1000) / 1000.0 << " s, " << target.verifier;
    if (!target.clientExit.empty() && target.clientExit != "exit status 0") out << ", client " << target.clientExit;
    out << '\n';
  }
  out << (report.allSucceeded() ? "MORV_PASS\n" : "MORV_FAIL\n") << std::flush;
}

}  // namespace

Options parseOptions(std::span<const std::string_view> arguments) {
  Options options;
  std::map<std::string_view, bool> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    if (option == "--check-only") {
      options.checkOnly = true;
      continue;
    }
    if (option != "--source" && option != "--target" && option != "--mode" && option != "--filesystem" &&
        option != "--label" && option != "--work" && option != "--sysfs-root" && option != "--dev-root" &&
        option != "--boot-id-file") {
      throw UsageError("unknown option " + std::string(option));
    }
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) throw UsageError(std::string(option) + " needs a value");
    const std::string value(arguments[++i]);
    if (option != "--target" && seen[option]) throw UsageError(std::string(option) + " given twice");
    seen[option] = true;
    if (option == "--source") options.source = value;
    if (option == "--target") options.targets.push_back(value);
    if (option == "--mode") options.mode = value;
    if (option == "--filesystem") options.filesystem = value;
    if (option == "--label") options.label = value;
    if (option == "--work") options.work = value;
    if (option == "--sysfs-root") options.sysfsRoot = value;
    if (option == "--dev-root") options.devRoot = value;
    if (option == "--boot-id-file") options.bootIdFile = value;
  }
  const int roots = !options.sysfsRoot.empty() + !options.devRoot.empty() + !options.bootIdFile.empty();
  if (roots != 0 && roots != 3) throw UsageError("--sysfs-root, --dev-root and --boot-id-file go together");
  if (options.source.empty()) throw UsageError("--source is required");
  if (options.targets.empty() || options.targets.size() > 4) throw UsageError("one to four targets");
  std::vector<std::string> sorted = options.targets;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw UsageError("a target is named twice");
  if (options.mode != "Serial" && options.mode != "Parallel") throw UsageError("--mode is Serial or Parallel");
  if (options.mode == "Parallel" && options.targets.size() < 2) throw UsageError("Parallel needs two to four targets");
  if (options.filesystem != "ext2" && options.filesystem != "ext3") throw UsageError("--filesystem is ext2 or ext3");
  if (options.label.empty() || options.label.size() > 16 ||
      !std::all_of(options.label.begin(), options.label.end(), labelCharacter)) {
    throw UsageError("--label: 1 to 16 letters, digits, '_' or '-'");
  }
  return options;
}

SourceLayout sourceLayout(const std::string& source) {
  std::error_code error;
  const fs::path folder = fs::canonical(source, error);
  if (error || !fs::is_directory(folder)) throw Refusal("SOURCE_UNAVAILABLE: " + source);
  if (isPackage(folder)) return {folder.parent_path().string(), {folder.filename().string()}};
  SourceLayout layout{folder.string(), {}};
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory() && !entry.is_symlink()) layout.roots.push_back(entry.path().filename().string());
  }
  std::sort(layout.roots.begin(), layout.roots.end());
  if (layout.roots.empty()) throw Refusal("DCP_ASSETMAP_MISSING: no DCP folder in " + folder.string());
  return layout;
}

void classifySource(const SourceLayout& layout, bool onlyNamedFiles) {
  for (const std::string& name : layout.roots) {
    const std::string root = layout.base + "/" + name;
    try {
      std::set<std::string> files;
      for (const std::string& entry : V2DCPSourceClassification::entries(root)) {
        if (fs::is_regular_file(fs::symlink_status(entry))) files.insert(entry.substr(root.size() + 1));
      }
      const std::set<std::string> named = V2DCPSourceClassification::essential(root, files, {});
      if (onlyNamedFiles && named != files) {
        std::string extra;
        for (const std::string& file : files) {
          if (!named.contains(file)) extra += (extra.empty() ? "" : ", ") + file;
        }
        throw Refusal("DCP_CLASSIFICATION_MISMATCH: " + name + " (not in the package: " + extra + ")");
      }
    } catch (const V2SourceClassificationError& error) {
      const std::string& detail = error.detail();
      throw Refusal(error.reasonCode() + ": " + name + (detail.empty() || detail == name ? "" : " (" + detail + ")"));
    }
  }
}

void checkCapacity(const std::string& manifestBytes, bool ext2, std::uint64_t exactBytes, const std::string& name) {
  const Json document = Json::parse(manifestBytes);
  std::int64_t files = 0, directories = 0;
  for (const Json& entry : document.at("included").at("entries")) {
    (entry.value("type", "") == "directory" ? directories : files) += 1;
  }
  const std::string& profile = ext2 ? V2FrozenManifestInspection::pinnedEXT2AlphaProfile()
                                    : V2FrozenManifestInspection::pinnedEXT3AlphaProfile();
  V2BrokerCapacityAssessment assessment;
  try {
    assessment = V2BrokerCapacityAssessment::assess(asBytes(manifestBytes), profile,
                                                    V2FrozenManifestInspection::pinnedPolicy(), files, directories,
                                                    exactBytes, V2BrokerCapacityAssessment::logicalSectorBytes);
  } catch (const std::exception& error) {
    throw Refusal(std::string("BLOCK_UNKNOWN: ") + error.what() + " on " + name);
  }
  if (!assessment.admits()) throw Refusal(assessment.decision + " " + assessment.tier + " on " + name);
}

int runCoordinator(std::span<const std::string_view> arguments) {
  Options options;
  try {
    options = parseOptions(arguments);
  } catch (const UsageError& error) {
    std::cerr << "MARNOCK_USAGE " << error.what() << '\n';
    return kExitUsage;
  }
  const bool ext2 = options.filesystem == "ext2";
  try {
    const SourceLayout layout = sourceLayout(options.source);
    const bool qualified = options.targets.size() > 1 || options.mode == "Parallel";
    classifySource(layout, qualified);
    const Uuid batch = Uuid::random();
    // The frozen document, first only in memory: nothing is written before
    // every target is known to take the payload.
    const V2ReferenceManifestWriter::Frozen preview = V2ReferenceManifestWriter::freeze(layout.base, layout.roots, batch, ext2);
    const std::string manifestText(preview.bytes.begin(), preview.bytes.end());
    for (const std::string& target : options.targets) {
      checkCapacity(manifestText, ext2, targetBytes(target, options.checkOnly, options.devRoot), target);
    }
    std::cout << "MORV source " << layout.base << " (" << layout.roots.size() << " DCP folder"
              << (layout.roots.size() == 1 ? "" : "s") << ") fits every target\n"
              << std::flush;
    if (options.checkOnly) return 0;

    // The product around this program.
    const std::optional<std::string> contents = currentBundleContentsFolder();
    if (!contents) throw std::runtime_error("not inside the application bundle");
    LunketLibrary lunket(*contents + "/" + std::string(kLunketInBundle));
    const std::string runtimeClient = *contents + "/" + std::string(kRuntimeClientInBundle);
    const fs::path guest = *contents + "/" + std::string(kGuestInBundle);
    const std::string kernelDigest = fileDigest(guest / "vmlinuz");
    const std::string writerDigest = fileDigest(guest / "initrd-writer.cpio");
    const std::string verifierDigest = fileDigest(guest / "initrd-verifier.cpio");

    // The batch: one job, operation and master handle per target.
    BatchSpec spec;
    spec.batchId = batch.lowercase();
    spec.source = layout.base;
    spec.filesystem = ext2 ? "EXT2" : "EXT3";
    spec.volumeLabelPolicy = "DCP_LABEL";
    spec.executionPolicy = options.mode;
    std::vector<S4JobContext> contexts;
    std::vector<V2TargetIdentityV2> tokens;
    for (std::size_t n = 0; n < options.targets.size(); ++n) {
      v2_phaseb_target_observation observation{};
      const v2_phaseb_roots roots{options.sysfsRoot.c_str(), options.devRoot.c_str(), options.bootIdFile.c_str()};
      if (v2_phaseb_observe_target_at(options.sysfsRoot.empty() ? nullptr : &roots, options.targets[n].c_str(),
                                      &observation) != 0) {
        throw Refusal("TARGET_NOT_A_USB_DISK: " + options.targets[n]);
      }
      tokens.push_back(V2TargetIdentityV2::fromNative(observation));
      const V2TargetIdentityV2& token = tokens.back();
      JobSpec job;
      job.jobId = Uuid::random().lowercase();
      job.attemptId = Uuid::random().lowercase();
      job.operationId = Uuid::random().lowercase();
      // The job's target as the broker binds it: the operation's target
      // token and the drive's attachment generation.
      job.target = TargetIdentity{token.operationToken(*Uuid::parse(job.operationId)), token.generationDigest(),
                                  token.exactBytes(), token.logicalSectorBytes(), token.external(), false, "USB",
                                  ResourceKind::physical};
      job.humanName = options.targets[n];
      job.prepEvidence = sha256Hex(job.operationId + token.canonicalJson());
      spec.jobs.push_back(job);
    }
    spec.sourceDigest = preview.manifestDigest;

    // Each job's manifest, frozen for its operation. One Serial target is
    // described in the plain form over the full-content manifest; a batch of
    // several targets needs the qualified form, whose snapshot digest is
    // taken over metadata-only manifests.
    const auto form = qualified ? V2ReferenceManifestWriter::Form::metadataOnly
                                : V2ReferenceManifestWriter::Form::fullContent;
    const std::string sourceIdentity = V2ReferenceManifestWriter::sourceIdentityDigest(layout.base, layout.roots);
    std::vector<V2ReferenceManifestWriter::Frozen> manifests;
    for (const JobSpec& job : spec.jobs) {
      manifests.push_back(
          V2ReferenceManifestWriter::freeze(layout.base, layout.roots, *Uuid::parse(job.operationId), ext2, form));
    }
    CanonicalBatch canonical{.batchId = spec.batchId,
                             .execution = options.mode,
                             .ext2 = ext2,
                             .volumeLabelHex = lowerHex(asBytes(options.label)),
                             .targets = {},
                             .sourceSnapshotDigest = std::nullopt,
                             .sourceIdentityDigest = std::nullopt};
    for (std::size_t n = 0; n < spec.jobs.size(); ++n) {
      const TargetIdentity& target = spec.jobs[n].target;
      canonical.targets.push_back({.stableDigest = target.stableDigest,
                                   .generation = target.generation,
                                   .serialSHA256 = tokens[n].serialSHA256(),
                                   .capacity = target.capacity,
                                   .logicalSector = target.logicalSector,
                                   .manifestDigest = manifests[n].manifestDigest});
    }
    if (qualified) {
      canonical.sourceSnapshotDigest = sourceSnapshotDigest(manifests.front().document);
      for (const auto& manifest : manifests) {
        if (sourceSnapshotDigest(manifest.document) != *canonical.sourceSnapshotDigest) {
          throw std::runtime_error("the source changed while it was frozen");
        }
      }
      canonical.sourceIdentityDigest = sourceIdentity;
    }
    const std::string canonicalBytes = canonicalBatchBytes(canonical);
    const std::string canonicalText = base64Encode(asBytes(canonicalBytes));
    const std::string batchDigest = sha256Hex(canonicalBytes);
    for (std::size_t n = 0; n < spec.jobs.size(); ++n) {
      const JobSpec& job = spec.jobs[n];
      contexts.push_back(S4JobContext{static_cast<std::int64_t>(n), CallbackKey{spec.batchId, job.jobId, job.attemptId, job.operationId},
                                      job.target, Uuid::random().lowercase(), batchDigest, "morv"});
    }

    // Each job's folder: its configuration, and its private control folder
    // holding the source's reference manifest frozen for its operation.
    const fs::path work = options.work.empty() ? fs::path(temporaryFolder()) / ("morve-batch-" + spec.batchId)
                                               : fs::path(options.work);
    fs::create_directories(work);

    // A new execution cycle of the daemon's slots first, as the application
    // starts every job: whatever an earlier batch left on the slots (a
    // target that failed and never returned) is retired, and the batch
    // runs under a fresh epoch.
    // From here an interrupt is the batch driver's to answer; the children
    // run in process groups of their own, so a terminal's interrupt reaches
    // only Marnock.
    watchInterrupts();
    {
      const UniqueFd log(::open((work / "execution-cycle.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ChildProcess cycle = ChildProcess::spawn(
          runtimeClient, {.arguments = {runtimeClient, "--initialize-execution-cycle"},
                          .environment = passedEnvironment(),
                          .descriptors = {{1, log.get()}, {2, log.get()}},
                          .ownProcessGroup = true});
      const std::optional<ExitStatus> status = cycle.waitFor(std::chrono::seconds(60));
      if (!status || !status->succeeded()) {
        throw std::runtime_error("the daemon did not begin a new execution cycle (" +
                                 (status ? describe(*status) : std::string("no answer within a minute")) + "; see " +
                                 (work / "execution-cycle.log").string() + ")");
      }
      std::cout << "MORV batch: the daemon began a new execution cycle\n" << std::flush;
    }

    BatchDriver driver(
        lunket, spec, contexts, options.targets,
        [&]() -> std::optional<AuthorizationForm> {
          // One form for the whole batch: for every target what its runtime
          // client opens with it (the disk read-only and read-write, each
          // partition read-only).
          std::vector<std::string> rights;
          for (std::size_t n = 0; n < options.targets.size(); ++n) {
            const std::string disk = "/dev/" + options.targets[n];
            rights.push_back(readOnlyRight(disk));
            const Json identity = tokens[n].toJson();
            for (const Json& child : identity.value("children", Json::array())) {
              rights.push_back(readOnlyRight("/dev/" + child.value("bsd", std::string())));
            }
            rights.push_back(readWriteRight(disk));
          }
          rights = withoutDuplicateRights(rights);
          try {
            const AuthorizationGrant grant = AuthorizationClient().requestForm(rights);
            if (grant.verdict != AuthorizationVerdict::granted) return std::nullopt;
            return grant.form;
          } catch (const std::exception& error) {
            std::cerr << "MARNOCK_AUTHORIZATION_FAILED " << error.what() << '\n';
            return std::nullopt;
          }
        },
        work, std::cout);
    const fs::path batchFolder = work / ("operation-" + spec.batchId);
    driver.cancelOnInterrupt(CancelRequests{
        .batch = [&] { writeCancelRequest(batchFolder / "cancel.req", "CANCEL\n"); },
        .target =
            [&](int slot) {
              const JobSpec& job = spec.jobs.at(static_cast<std::size_t>(slot));
              writeCancelRequest(batchFolder / ("job" + std::to_string(slot)) / "CLIENT_CANCEL_REQUEST",
                                 "CANCEL " + job.operationId + "\n");
            }});
    for (std::size_t n = 0; n < spec.jobs.size(); ++n) {
      const JobSpec& job = spec.jobs[n];
      // <work>/operation-<batch>/job<slot>/S4_CONFIG.json: where the runtime
      // client keeps its diagnostics beside its configuration.
      const fs::path folder = batchFolder / ("job" + std::to_string(n));
      const fs::path control = folder / "control";
      fs::create_directories(control);
      fs::permissions(folder, fs::perms::owner_all);
      fs::permissions(control, fs::perms::owner_all);
      const V2ReferenceManifestWriter::Frozen& frozen = manifests[n];
      publishFile(control / V2ReferenceManifest::fileName, frozen.bytes, IfExists::replace, {.mode = 0600});
      // The volume label the writer's guest formats with (the binding's
      // hexadecimal form), read from the control share.
      publishFile(control / "VOLUME_LABEL_HEX", asBytes(lowerHex(asBytes(options.label)) + "\n"), IfExists::replace,
                  {.mode = 0600});
      Json configuration{{"schema", "v2_alpha_signed_safe_preflight_v1"},
                         {"authority", "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA"},
                         {"operation_uuid", job.operationId},
                         {"selected_names", layout.roots},
                         {"manifest_digest", frozen.manifestDigest},
                         {"source_identity_digest", sourceIdentity},
                         {"payload_policy_digest", V2FrozenManifestInspection::pinnedPolicy()},
                         {"source_base", layout.base},
                         {"control_path", control.string()},
                         {"source_class", "LOCAL_APFS"},
                         {"volume_label_hex", lowerHex(asBytes(options.label))},
                         {"volume_label_capacity_evidence_sha256", std::string(kVolumeLabelCapacityEvidenceDigest)},
                         {"s4_slot", n},
                         {"s4_batch_digest", batchDigest},
                         {"target_token_digest", tokens[n].operationToken(*Uuid::parse(job.operationId))},
                         {"target_generation", tokens[n].generationDigest()},
                         {"profile_id", std::string(ext2 ? kProfileExt2SingleMediaID : kProfile7FeatureID)},
                         {"profile_digest", std::string(ext2 ? kProfileExt2SingleMediaDigest : kProfile7FeatureDigest)},
                         {"delegated_source_producer", true},
                         {"target_bsd_locator", options.targets[n]},
                         {"target_identity", tokens[n].toJson()},
                         {"runtime_kernel", (guest / "vmlinuz").string()},
                         {"runtime_write_initrd", (guest / "initrd-writer.cpio").string()},
                         {"runtime_verify_initrd", (guest / "initrd-verifier.cpio").string()},
                         {"runtime_kernel_sha256", kernelDigest},
                         {"runtime_write_initrd_sha256", writerDigest},
                         {"runtime_verify_initrd_sha256", verifierDigest},
                         {"s4_job_context", contexts[n].toJson()},
                         {"canonical_batch", canonicalText}};
      const fs::path path = folder / "S4_CONFIG.json";
      const std::string text = configuration.dump();
      publishFile(path, asBytes(text), IfExists::replace, {.mode = 0600});

      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
      UniqueFd mine(pair[0]);
      UniqueFd theirs(pair[1]);
      const UniqueFd log(::open((folder / "client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ChildProcess client = ChildProcess::spawn(
          runtimeClient, {.arguments = {runtimeClient, "--s4-job", path.string()},
                          .environment = passedEnvironment(),
                          .descriptors = {{1, log.get()}, {2, log.get()}, {3, theirs.get()}},
                          .ownProcessGroup = true});
      driver.addClient(static_cast<int>(n), std::move(client), std::move(mine));
    }
    const BatchReport report = driver.run();
    printReport(report, std::cout);
    return report.allSucceeded() ? 0 : 1;
  } catch (const Refusal& refusal) {
    std::cout << "MORV_REFUSED " << refusal.what() << '\n' << std::flush;
    return kExitRefused;
  } catch (const std::exception& error) {
    std::cerr << "MARNOCK_FAIL " << error.what() << '\n';
    return kExitUnavailable;
  }
}

}  // namespace morve::coordinator
