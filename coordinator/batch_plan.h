// The plan of one batch, a value decided before anything is written: the
// source classified, read and frozen once, the payload checked against every
// target, each target's identity as the broker binds it, one job per target
// with the frozen manifest sealed for its operation, and the canonical batch
// every slot hands the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/batch_options.h"
#include "core/batch/batch_records.h"
#include "core/bridge/job_context.h"
#include "core/source/reference_manifest_writer.h"
#include "core/target/target_token.h"
#include "platform/uuid.h"

namespace morve::coordinator {

// The source base and its DCP folders: DIR itself when it is one package
// (its parent is the base), else every folder directly inside DIR. Refuses
// "SOURCE_UNAVAILABLE" (no such folder), "SOURCE_UNREADABLE" with the
// failing step and errno, and "UNSAFE_SOURCE_ENTRY" for a link or special
// file in a folder of DCPs.
struct SourceLayout {
  std::string base;
  std::vector<std::string> roots;
};
SourceLayout sourceLayout(const std::string& source);

// Classifies every DCP folder; throws Refusal "<reason code>: <detail>", and
// "SOURCE_UNREADABLE: <path> (<step>: <errno>)" for a folder or file that
// cannot be read. With `onlyNamedFiles` (a batch of several targets, whose
// manifests record metadata only) a folder must also hold nothing but the
// files its package names: "DCP_CLASSIFICATION_MISMATCH: <folder> (not in
// the package: ...)".
void classifySource(const SourceLayout& layout, bool onlyNamedFiles = false);

// The capacity decision for the payload `manifest` describes on a target of
// `exactBytes`; throws Refusal "<decision> <tier> on <name>" unless it
// admits the write.
void checkCapacity(const V2ReferenceManifestWriter::Frozen& manifest, bool ext2, std::uint64_t exactBytes,
                   const std::string& name);

// The source as every job of the batch will carry it.
struct FrozenSource {
  SourceLayout layout;
  bool ext2 = false;
  // A batch of several targets, or a Parallel one: admitted in the canonical
  // batch's qualified form over metadata-only manifests. One Serial target
  // takes the plain form over a full-content manifest.
  bool qualified = false;
  Uuid batch;
  // The one reading of the source, frozen under the batch's identifier in
  // the form the batch needs.
  V2ReferenceManifestWriter::Frozen manifest;
  // A source only the source reader reads (stick_source.h): the writer's
  // copy access, which every job's manifest is sealed with, and the
  // source's identity digest; nothing for a folder the host reads.
  std::optional<Json> copyAccess;
  std::string listedIdentityDigest;
};

// The batch's identifier, which names its operation folder: the one the
// machine mode's job names, else a new one. Both sources are frozen under it.
Uuid batchIdentifier(const Options& options);

// Classifies every DCP folder, freezes the source once in memory and checks
// that the payload fits every target (an image file too, with
// --check-only). Throws Refusal with the classification's or the capacity
// check's reason; writes nothing.
FrozenSource checkSource(const Options& options);

// The capacity check of `source` against every target of `options` (an
// image file too, with --check-only).
void checkTargets(const FrozenSource& source, const Options& options);

struct PlannedJob {
  JobSpec job;
  V2TargetIdentityV2 token;
  // The source's manifest sealed for the job's operation.
  V2ReferenceManifestWriter::Frozen manifest;
  S4JobContext context;
};

struct BatchPlan {
  FrozenSource source;
  std::string sourceIdentityDigest;
  BatchSpec spec;
  // In slot order.
  std::vector<PlannedJob> jobs;
  // The canonical batch document in Base64, and its SHA-256 (the batch
  // digest every job context carries).
  std::string canonicalBatchText;
  std::string batchDigest;

  std::vector<S4JobContext> contexts() const;
};

// Observes every target as a USB disk (Refusal "TARGET_NOT_A_USB_DISK"
// otherwise) and plans its job. Reads nothing of the source again.
BatchPlan planBatch(const Options& options, FrozenSource source);

// The plan over the targets' observed identities (`tokens`, one per target
// in order).
BatchPlan planBatchOf(const Options& options, FrozenSource source, const std::vector<V2TargetIdentityV2>& tokens);

}  // namespace morve::coordinator
