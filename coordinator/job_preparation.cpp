// The bundle around Marnock and each job's folder.
#include "coordinator/job_preparation.h"

#include <fcntl.h>

#include <future>
#include <stdexcept>

#include "coordinator/coordinator_error.h"
#include "coordinator/source_reader_run.h"
#include "core/model/pinned_digests.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/reference_manifest.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLunketInBundle = "Frameworks/libLunket.so";
constexpr std::string_view kRuntimeClientInBundle = "Helpers/MorveRuntime.app/Contents/MacOS/Corvath";
constexpr std::string_view kReportWriterInBundle = "Helpers/Pellory";
// A folder, not a file: vmlinuz, initrd-writer.cpio and initrd-verifier.cpio are looked up in it.
constexpr std::string_view kGuestInBundle = "Helpers/MorveRuntime.app/Contents/Resources/guest";

// Hashes through the opened descriptor, which closes on return or throw. The Refusal may arise on
// one of the worker threads of locate(), where the future keeps it until get() throws it again.
std::string fileDigest(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Refusal("GUEST_IMAGE_UNAVAILABLE: " + path.string() + " (open: " + errnoDescription(errno) + ")");
  return sha256OfOpenFile(fd.get());
}

}  // namespace

// Only composes paths: whether the programs exist is not looked at, and the three digests stay
// unset.
Bundle Bundle::locateFolders() {
  const std::optional<std::string> contents = currentBundleContentsFolder();
  if (!contents) throw CoordinatorError(CoordinatorErrorCode::bundle, "not inside the application bundle");
  Bundle bundle;
  bundle.contents = *contents;
  bundle.lunket = *contents + "/" + std::string(kLunketInBundle);
  bundle.runtimeClient = *contents + "/" + std::string(kRuntimeClientInBundle);
  bundle.reportWriter = *contents + "/" + std::string(kReportWriterInBundle);
  bundle.guest = *contents + "/" + std::string(kGuestInBundle);
  return bundle;
}

Bundle Bundle::locate() {
  Bundle bundle = locateFolders();
  // The kernel is the largest of the three: the images are hashed beside it.
  auto writer = std::async(std::launch::async, fileDigest, bundle.guest / "initrd-writer.cpio");
  auto verifier = std::async(std::launch::async, fileDigest, bundle.guest / "initrd-verifier.cpio");
  // Hashed on the calling thread while the two workers run. If this throws, the futures'
  // destructors wait for both workers before the Refusal leaves, so no thread outlives the call.
  bundle.kernelDigest = fileDigest(bundle.guest / "vmlinuz");
  // get() blocks until the worker is done and rethrows its Refusal; with both disk images
  // unreadable, the writer's is the one told.
  bundle.writerDigest = writer.get();
  bundle.verifierDigest = verifier.get();
  return bundle;
}

fs::path batchFolder(const fs::path& work, const BatchPlan& plan) { return work / ("operation-" + plan.spec.batchId); }

fs::path jobFolder(const fs::path& batchFolder, std::size_t slot) { return batchFolder / ("job" + std::to_string(slot)); }

// Builds the document in memory and writes nothing. The bundle must come from Bundle::locate(), as
// locateFolders() leaves unset the digests that are copied here. A slot beyond the plan's jobs
// throws std::out_of_range from at().
Json jobConfiguration(const BatchPlan& plan, std::size_t slot, const std::string& target, const std::string& labelHex,
                      const Bundle& bundle, const fs::path& control) {
  const PlannedJob& planned = plan.jobs.at(slot);
  const JobSpec& job = planned.job;
  // One flag picks both the profile's id and its digest below, so the two cannot name different
  // profiles.
  const bool ext2 = plan.source.ext2;
  Json configuration{
      {"schema", "v2_alpha_signed_safe_preflight_v1"},
      {"authority", "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA"},
      {"operation_uuid", job.operationId},
      {"selected_names", plan.source.layout.roots},
      {"manifest_digest", planned.manifest.manifestDigest},
      {"source_identity_digest", plan.sourceIdentityDigest},
      {"payload_policy_digest", V2FrozenManifestInspection::pinnedPolicy()},
      {"source_base", plan.source.layout.base},
      {"control_path", control.string()},
      {"source_class", "LOCAL_APFS"},
      {"volume_label_hex", labelHex},
      {"volume_label_capacity_evidence_sha256", std::string(kVolumeLabelCapacityEvidenceDigest)},
      {"s4_slot", slot},
      {"s4_batch_digest", plan.batchDigest},
      {"target_token_digest", job.target.stableDigest},
      {"target_generation", planned.token.generationDigest()},
      {"profile_id", std::string(ext2 ? kProfileExt2SingleMediaID : kProfile7FeatureID)},
      {"profile_digest", std::string(ext2 ? kProfileExt2SingleMediaDigest : kProfile7FeatureDigest)},
      {"delegated_source_producer", true},
      {"target_bsd_locator", target},
      {"target_identity", planned.token.toJson()},
      {"runtime_kernel", (bundle.guest / "vmlinuz").string()},
      {"runtime_write_initrd", (bundle.guest / "initrd-writer.cpio").string()},
      {"runtime_verify_initrd", (bundle.guest / "initrd-verifier.cpio").string()},
      {"runtime_kernel_sha256", bundle.kernelDigest},
      {"runtime_write_initrd_sha256", bundle.writerDigest},
      {"runtime_verify_initrd_sha256", bundle.verifierDigest},
      {"s4_job_context", planned.context.toJson()},
      {"canonical_batch", plan.canonicalBatchText}};
  // A source on a stick is lent by the reader, never a host folder.
  if (plan.source.copyAccess) {
    const V2SourceShareContract::Lent lent = lentOf(*plan.source.copyAccess);
    // Replaces the LOCAL_APFS entered above; lent_source exists in the configuration only on this
    // path.
    configuration["source_class"] = std::string(V2SourceShareContract::lentClass);
    configuration["lent_source"] = Json{{"identity", lent.identity}, {"generation", lent.generation}};
  }
  return configuration;
}

// Publishes the configuration last, after the manifest and the label in the folder that
// control_path names, so a failure before that throws without a new S4_CONFIG.json. Calling it
// again for the same slot replaces the files.
fs::path prepareJob(const BatchPlan& plan, std::size_t slot, const Options& options, const Bundle& bundle,
                    const fs::path& batchFolder) {
  const PlannedJob& planned = plan.jobs.at(slot);
  // Two lower-case digits per byte of the label: "MORV" becomes 4d4f5256. The file and the
  // configuration get the same digits, the file with a newline added.
  const std::string labelHex = lowerHex(asBytes(options.label));
  // <work>/operation-<batch>/job<slot>/S4_CONFIG.json: where the runtime
  // client keeps its diagnostics beside its configuration.
  const fs::path folder = jobFolder(batchFolder, slot);
  const fs::path control = folder / "control";
  // Makes the batch and job folders on the way and accepts ones already there. The two calls after
  // it set the job and control folders to mode 0700 whatever the umask gave.
  fs::create_directories(control);
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(control, fs::perms::owner_all);
  publishFile(control / V2ReferenceManifest::fileName, planned.manifest.bytes, IfExists::replace, {.mode = 0600});
  // The volume label the writer's guest formats with (the binding's
  // hexadecimal form), read from the control share.
  publishFile(control / "VOLUME_LABEL_HEX", asBytes(labelHex + "\n"), IfExists::replace, {.mode = 0600});
  // targets and plan.jobs are matched by position: entry n of one must belong to entry n of the
  // other.
  const Json configuration = jobConfiguration(plan, slot, options.targets.at(slot), labelHex, bundle, control);
  const fs::path path = folder / "S4_CONFIG.json";
  publishFile(path, asBytes(configuration.dump()), IfExists::replace, {.mode = 0600});
  return path;
}

}  // namespace morve::coordinator
