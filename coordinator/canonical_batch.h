// The canonical batch document: the coordinator's description of one batch
// (one source onto one to four targets, "Serial" or "Parallel") that every
// job's runtime client hands the broker, Base64-encoded, when its slot
// registers, and whose SHA-256 every job context carries as its freeze
// digest. The broker admits a slot only when the document agrees with what
// it holds for that slot: the job context, the operation's binding and the
// frozen manifest the slot qualified.
//
// Two forms. The plain form names one frozen manifest for the whole batch
// and admits "Serial" batches only. The qualified form names each target's
// own manifest (each job's manifest is frozen for its own operation), the
// source snapshot digest (the same for every job's manifest of one source)
// and the source identity digest; a batch of several targets needs it, and
// so do "Parallel" batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve::coordinator {

struct CanonicalBatchTarget {
  std::string stableDigest;
  std::string generation;
  std::string serialSHA256;
  std::uint64_t capacity = 0;
  std::uint32_t logicalSector = 0;
  // The job's frozen manifest digest.
  std::string manifestDigest;
};

struct CanonicalBatch {
  std::string batchId;
  // "Serial" or "Parallel".
  std::string execution;
  bool ext2 = false;
  // The volume label in lowercase hexadecimal, as the bindings carry it.
  std::string volumeLabelHex;
  // In slot order.
  std::vector<CanonicalBatchTarget> targets;
  // Both set: the qualified form.
  std::optional<std::string> sourceSnapshotDigest;
  std::optional<std::string> sourceIdentityDigest;
};

// The document's bytes: compact, keys sorted. The plain form's
// "sourceDigest" is the first target's manifest digest (every target must
// have that one); the qualified form's is the first target's too, and each
// target names its own. Throws std::invalid_argument for a batch no broker
// admits: no or more than four targets, "Parallel" with fewer than two, a
// plain form whose targets differ in manifest or that is "Parallel", a
// qualified form with only one of its two digests, a digest that is not 64
// lowercase hexadecimal characters, a target repeated (stable digest or
// generation), no capacity or a sector other than 512 or 4096.
std::string canonicalBatchBytes(const CanonicalBatch& batch);

// The source snapshot digest of a metadata-only frozen manifest: SHA-256 of
// its ten snapshot members written compact with sorted keys (escaped
// slashes, as the broker writes them). Throws std::invalid_argument for a
// document that is not a schema-4 manifest holding all ten.
std::string sourceSnapshotDigest(const Json& manifest);

}  // namespace morve::coordinator
