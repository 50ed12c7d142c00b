// Planning a batch: the source's checks and its one freeze, the targets'
// identities and each job.
#include "coordinator/batch_plan.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "coordinator/canonical_batch.h"
#include "coordinator/printed_text.h"
#include "core/capacity/capacity_assessment.h"
#include "core/dcp/dcp_classification.h"
#include "core/model/entry_names.h"
#include "core/native/device_roots.h"
#include "core/native/target_observation.h"
#include "core/source/frozen_manifest_inspection.h"
#include "platform/crypto.h"
#include "platform/errno_text.h"
#include "platform/unique_fd.h"
#include "platform/xpc_record.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

// " (<step>: ENAME (description))", the cause a refusal names.
std::string cause(std::string_view step, int error) {
  return " (" + std::string(step) + ": " + errnoDescription(error) + ")";
}

[[noreturn]] void refuseUnreadable(const std::string& what, std::string_view step, int error) {
  throw Refusal("SOURCE_UNREADABLE: " + what + cause(step, error));
}

// Whether `folder` holds an asset map, without following a link to one;
// refuses a folder whose names cannot be looked at.
bool isPackage(const fs::path& folder, const std::string& shown) {
  for (const char* name : {"ASSETMAP.xml", "ASSETMAP"}) {
    struct stat status {};
    if (::lstat((folder / name).c_str(), &status) == 0) {
      if (S_ISREG(status.st_mode)) return true;
      continue;
    }
    if (errno != ENOENT && errno != ENOTDIR) refuseUnreadable(shown, "lstat", errno);
  }
  return false;
}

// The open folder `path`, or a refusal that names why it cannot be read.
UniqueFd openFolder(const std::string& path, const std::string& shown) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) refuseUnreadable(shown, "open", errno);
  return folder;
}

// How many entries at the top of `folder` are named as an asset map is
// ("ASSETMAP" or "ASSETMAP.xml", in any letter case); 0 when it cannot be
// listed.
std::size_t assetMapsAtTop(const fs::path& folder) {
  std::size_t found = 0;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    std::string upper = entry->path().filename().string();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "ASSETMAP" || upper == "ASSETMAP.XML") ++found;
  }
  return found;
}

// Why the folder `name` of the source is no DCP, in words, and what to do.
// A folder without an asset map can only be one inside a folder of DCPs
// (a chosen DCP folder has one, or it would have been read as such).
std::string notAPackageWords(const std::string& base, const std::string& name) {
  const std::size_t maps = assetMapsAtTop(fs::path(base) / name);
  if (maps > 1) {
    return "The folder " + name + " is not a DCP: it holds " + std::to_string(maps) +
           " asset maps at its top, where a DCP has one.";
  }
  return "The folder " + name + " in " + base +
         " is not a DCP: it holds no asset map (ASSETMAP or ASSETMAP.xml) at its top. Every folder in a folder of "
         "DCPs must be one: move " + name + " out of " + base + ", or choose the DCP folders one by one.";
}

// A classification refusal that blames a folder it could not list or open
// says why, when the folder itself cannot be opened.
void refuseWithCause(const V2SourceClassificationError& error, const std::string& base, const std::string& name) {
  const std::string& detail = error.detail();
  const std::string shown = name + (detail.empty() || detail == name ? "" : " (" + detail + ")");
  if (error.reasonCode() == "SOURCE_INVENTORY_UNKNOWN" || error.reasonCode() == "SOURCE_DRIFT") {
    const std::string path = detail.starts_with('/') ? detail : base + "/" + name + (detail.empty() ? "" : "/" + detail);
    const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened && errno != ENOENT && errno != ELOOP) {
      const std::string relative = path.size() > base.size() ? path.substr(base.size() + 1) : name;
      refuseUnreadable(relative, "open", errno);
    }
  }
  if (error.reasonCode() == "DCP_ASSETMAP_AMBIGUOUS") {
    throw Refusal(error.reasonCode() + ": " + shown, notAPackageWords(base, name));
  }
  throw Refusal(error.reasonCode() + ": " + shown);
}

// "3.21 GiB" or "812.0 MiB".
std::string sizeText(std::uint64_t bytes) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  char text[32];
  if (bytes >= 1024ULL * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / kGiB);
    return text;
  }
  return mebibytesText(bytes);
}

// A payload the drive cannot hold, in words: what it needs against what the
// drive offers once formatted, in bytes and in the file system's blocks (or
// in inodes, when the files are too many rather than too large).
std::string insufficientWords(const V2BrokerCapacityAssessment& assessment, bool ext2, const std::string& name) {
  using Assessment = V2BrokerCapacityAssessment;
  const std::string filesystem = ext2 ? "ext2" : "ext3";
  const std::uint64_t needed = assessment.projectedBlocks + assessment.transientReserveBlocks;
  if (needed > assessment.formatterBudgetBlocks) {
    return "The DCP does not fit " + name + ": with the file system's reserve it needs " +
           sizeText(needed * Assessment::blockBytes) + " (" + std::to_string(needed) + " blocks of 4 KiB), and " +
           name + " holds " + sizeText(assessment.formatterBudgetBlocks * Assessment::blockBytes) + " (" +
           std::to_string(assessment.formatterBudgetBlocks) + " blocks) for files once formatted " + filesystem +
           ". Choose a larger drive or a smaller DCP.";
  }
  return "The DCP does not fit " + name + ": its " + std::to_string(assessment.requiredInodes) +
         " files and folders need as many inodes, and " + name + " has " +
         std::to_string(Assessment::availableInodes(assessment.filesystemBlocks)) + " once formatted " + filesystem +
         ". Choose a larger drive or a DCP of fewer files.";
}

std::uint64_t targetBytes(const std::string& target, bool imagesAllowed, const std::string& devRoot) {
  struct stat status {};
  if (imagesAllowed && ::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  if (target.find('/') != std::string::npos && !imagesAllowed) {
    throw Refusal("TARGET_UNAVAILABLE: " + target,
                  "A target is named by its kernel name, as lsblk lists it (sdb, or /dev/sdb), not by the path " +
                      target + ".");
  }
  const std::string node =
      target.starts_with('/') ? target : (devRoot.empty() ? native::systemDeviceRoots().dev : devRoot) + "/" + target;
  const UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    throw Refusal("TARGET_UNAVAILABLE: " + target + cause("open", errno),
                  "No drive " + target + " is connected to this computer (lsblk lists the drives by these names).");
  }
  if (!fd) throw Refusal("TARGET_UNAVAILABLE: " + target + cause("open", errno));
  std::uint64_t bytes = 0;
  if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
    throw Refusal("TARGET_UNAVAILABLE: " + target + cause("BLKGETSIZE64", errno));
  }
  return bytes;
}

// The source's manifest sealed for `operation`, with the writer's copy
// access when only the source reader reads the source.
V2ReferenceManifestWriter::Frozen manifestFor(const FrozenSource& source, const Uuid& operation) {
  const V2ReferenceManifestWriter::Frozen sealed = V2ReferenceManifestWriter::forOperation(source.manifest, operation);
  return source.copyAccess ? V2ReferenceManifestWriter::withCopyAccess(sealed, *source.copyAccess) : sealed;
}

}  // namespace

SourceLayout sourceLayout(const std::string& source) {
  std::error_code error;
  const fs::path folder = fs::canonical(source, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    throw Refusal("SOURCE_UNAVAILABLE: " + source);
  }
  if (error) refuseUnreadable(source, "realpath", error.value());
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) refuseUnreadable(source, "stat", errno);
  if (!S_ISDIR(status.st_mode)) throw Refusal("SOURCE_UNAVAILABLE: " + source);
  const UniqueFd opened = openFolder(folder.string(), source);
  if (isPackage(folder, source)) return {folder.parent_path().string(), {folder.filename().string()}};

  // A folder of packages: every folder directly inside is one. Anything
  // that is neither a folder nor a plain file is refused by name, as it is
  // inside a package: a link to a package would be left out, and the batch
  // would pass without it.
  SourceLayout layout{folder.string(), {}};
  fs::directory_iterator entries(folder, error);
  if (error) refuseUnreadable(source, "opendir", error.value());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    const std::string name = entry.path().filename().string();
    const fs::file_status kind = entry.symlink_status(error);
    if (error) refuseUnreadable(name, "lstat", error.value());
    if (fs::is_directory(kind)) {
      layout.roots.push_back(name);
    } else if (!fs::is_regular_file(kind)) {
      throw Refusal("UNSAFE_SOURCE_ENTRY: " + name + (fs::is_symlink(kind) ? " (a link)" : " (not a folder or file)"));
    }
  }
  if (error) refuseUnreadable(source, "readdir", error.value());
  std::sort(layout.roots.begin(), layout.roots.end());
  if (layout.roots.empty()) {
    throw Refusal("DCP_ASSETMAP_MISSING: no DCP folder in " + folder.string(),
                  "The folder " + folder.string() +
                      " is not a DCP: it holds no asset map (ASSETMAP or ASSETMAP.xml) at its top, and no folder "
                      "inside it that could be a DCP. Choose the DCP's own folder (the one that holds its asset "
                      "map), or a folder of DCP folders.");
  }
  return layout;
}

void classifySource(const SourceLayout& layout, bool onlyNamedFiles) {
  for (const std::string& name : layout.roots) {
    // The package folder's own name is written too: the same rule as every
    // name inside it, before anything is read. Marnock escapes what it prints.
    if (!isSafeEntryName(name)) throw Refusal("UNSAFE_SOURCE_NAME: " + name);
    const std::string root = layout.base + "/" + name;
    try {
      openFolder(root, name);
      // Every file is read when the source is frozen: one that cannot be
      // is refused here, by name and with its reason.
      const V2DCPPackageFiles package = V2DCPSourceClassification::package(root, [&](const std::string& entry) {
        if (!UniqueFd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))) {
          refuseUnreadable(entry.substr(layout.base.size() + 1), "open", errno);
        }
      });
      const std::vector<std::string> unnamed = package.unnamed();
      if (onlyNamedFiles && !unnamed.empty()) {
        std::string extra;
        for (const std::string& file : unnamed) extra += (extra.empty() ? "" : ", ") + file;
        throw Refusal("DCP_CLASSIFICATION_MISMATCH: " + name + " (not in the package: " + extra + ")");
      }
    } catch (const V2SourceClassificationError& error) {
      refuseWithCause(error, layout.base, name);
    }
  }
}

void checkCapacity(const V2ReferenceManifestWriter::Frozen& manifest, bool ext2, std::uint64_t exactBytes,
                   const std::string& name) {
  std::int64_t files = 0, directories = 0;
  for (const Json& entry : manifest.document.at("included").at("entries")) {
    (entry.value("type", "") == "directory" ? directories : files) += 1;
  }
  const std::string& profile = ext2 ? V2FrozenManifestInspection::pinnedEXT2AlphaProfile()
                                    : V2FrozenManifestInspection::pinnedEXT3AlphaProfile();
  V2BrokerCapacityAssessment assessment;
  try {
    assessment = V2BrokerCapacityAssessment::assess(manifest.bytes, profile, V2FrozenManifestInspection::pinnedPolicy(),
                                                    files, directories, exactBytes,
                                                    V2BrokerCapacityAssessment::logicalSectorBytes);
  } catch (const std::exception& error) {
    throw Refusal(std::string("BLOCK_UNKNOWN: ") + error.what() + " on " + name);
  }
  if (!assessment.admits()) {
    const std::string reason = assessment.decision + " " + assessment.tier + " on " + name;
    if (assessment.decision == V2BrokerCapacityAssessment::decisionBlockInsufficient) {
      throw Refusal(reason, insufficientWords(assessment, ext2, name));
    }
    throw Refusal(reason);
  }
}

Uuid batchIdentifier(const Options& options) {
  return options.batchId.empty() ? Uuid::random() : Uuid::parse(options.batchId).value();
}

FrozenSource checkSource(const Options& options) {
  FrozenSource source;
  source.layout = sourceLayout(options.source);
  source.ext2 = options.filesystem == "ext2";
  source.qualified = options.targets.size() > 1 || options.mode == "Parallel";
  classifySource(source.layout, source.qualified);
  source.batch = batchIdentifier(options);
  // Only in memory: nothing is written before every target is known to
  // take the payload.
  const auto form = source.qualified ? V2ReferenceManifestWriter::Form::metadataOnly
                                     : V2ReferenceManifestWriter::Form::fullContent;
  try {
    source.manifest =
        V2ReferenceManifestWriter::freeze(source.layout.base, source.layout.roots, source.batch, source.ext2, form);
  } catch (const std::system_error& error) {
    throw Refusal(std::string("SOURCE_UNREADABLE: ") + error.what());
  }
  checkTargets(source, options);
  return source;
}

void checkTargets(const FrozenSource& source, const Options& options) {
  for (const std::string& target : options.targets) {
    checkCapacity(source.manifest, source.ext2, targetBytes(target, options.checkOnly, options.devRoot), target);
  }
}

std::vector<S4JobContext> BatchPlan::contexts() const {
  std::vector<S4JobContext> all;
  for (const PlannedJob& planned : jobs) all.push_back(planned.context);
  return all;
}

BatchPlan planBatch(const Options& options, FrozenSource source) {
  const v2_phaseb_roots roots{options.sysfsRoot.c_str(), options.devRoot.c_str(), options.bootIdFile.c_str()};
  std::vector<V2TargetIdentityV2> tokens;
  for (const std::string& name : options.targets) {
    v2_phaseb_target_observation observation{};
    if (v2_phaseb_observe_target_at(options.sysfsRoot.empty() ? nullptr : &roots, name.c_str(), &observation) != 0) {
      throw Refusal("TARGET_NOT_A_USB_DISK: " + name);
    }
    tokens.push_back(V2TargetIdentityV2::fromNative(observation));
  }
  return planBatchOf(options, std::move(source), tokens);
}

BatchPlan planBatchOf(const Options& options, FrozenSource source, const std::vector<V2TargetIdentityV2>& tokens) {
  BatchPlan plan{.source = std::move(source), .sourceIdentityDigest = {}, .spec = {}, .jobs = {},
                 .canonicalBatchText = {}, .batchDigest = {}};
  const FrozenSource& frozen = plan.source;
  // A source on a stick is known by the identity it was listed under; a
  // folder is observed now.
  plan.sourceIdentityDigest =
      frozen.copyAccess ? frozen.listedIdentityDigest
                        : V2ReferenceManifestWriter::sourceIdentityDigest(frozen.layout.base, frozen.layout.roots);
  BatchSpec& spec = plan.spec;
  spec.batchId = frozen.batch.lowercase();
  spec.source = frozen.layout.base;
  spec.sourceDigest = frozen.manifest.manifestDigest;
  spec.filesystem = frozen.ext2 ? "EXT2" : "EXT3";
  spec.volumeLabelPolicy = "DCP_LABEL";
  spec.executionPolicy = options.mode;

  for (std::size_t n = 0; n < options.targets.size(); ++n) {
    const std::string& name = options.targets[n];
    const V2TargetIdentityV2& token = tokens.at(n);
    const Uuid operation =
        n < options.operationIds.size() ? Uuid::parse(options.operationIds[n]).value() : Uuid::random();
    JobSpec job;
    job.jobId = Uuid::random().lowercase();
    job.attemptId = Uuid::random().lowercase();
    job.operationId = operation.lowercase();
    // The job's target as the broker binds it: the operation's target token
    // and the drive's attachment generation.
    job.target = TargetIdentity{token.operationToken(operation), token.generationDigest(), token.exactBytes(),
                                token.logicalSectorBytes(), token.external(), false, "USB", ResourceKind::physical};
    job.humanName = name;
    job.prepEvidence = sha256Hex(job.operationId + token.canonicalJson());
    spec.jobs.push_back(job);
    plan.jobs.push_back(PlannedJob{.job = std::move(job),
                                   .token = token,
                                   .manifest = manifestFor(frozen, operation),
                                   .context = {}});
  }

  CanonicalBatch canonical{.batchId = spec.batchId,
                           .execution = options.mode,
                           .ext2 = frozen.ext2,
                           .volumeLabelHex = lowerHex(asBytes(options.label)),
                           .targets = {},
                           .sourceSnapshotDigest = std::nullopt,
                           .sourceIdentityDigest = std::nullopt};
  for (const PlannedJob& planned : plan.jobs) {
    const TargetIdentity& target = planned.job.target;
    canonical.targets.push_back({.stableDigest = target.stableDigest,
                                 .generation = target.generation,
                                 .serialSHA256 = planned.token.serialSHA256(),
                                 .capacity = target.capacity,
                                 .logicalSector = target.logicalSector,
                                 .manifestDigest = planned.manifest.manifestDigest});
  }
  if (frozen.qualified) {
    // Every job's manifest is the same reading: one snapshot digest.
    canonical.sourceSnapshotDigest = sourceSnapshotDigest(plan.jobs.front().manifest.document);
    canonical.sourceIdentityDigest = plan.sourceIdentityDigest;
  }
  const std::string canonicalBytes = canonicalBatchBytes(canonical);
  plan.canonicalBatchText = base64Encode(asBytes(canonicalBytes));
  plan.batchDigest = sha256Hex(canonicalBytes);
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    PlannedJob& planned = plan.jobs[n];
    const JobSpec& job = planned.job;
    planned.context = S4JobContext{static_cast<std::int64_t>(n),
                                   CallbackKey{spec.batchId, job.jobId, job.attemptId, job.operationId},
                                   job.target,
                                   Uuid::random().lowercase(),
                                   plan.batchDigest,
                                   "morv"};
  }
  return plan;
}

}  // namespace morve::coordinator
