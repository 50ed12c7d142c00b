/*
 * Refuses a batch that breaks one of its rules, writes the rest as canonical JSON, and digests the
 * ten snapshot members of a manifest. Both results go through canonicalJson in the same
 * escaped-slash form, because a digest taken over the text holds only while the bytes stay
 * identical. Nothing is kept between calls, and a refusal is thrown as std::invalid_argument
 * before any bytes are returned.
 */
#include "coordinator/canonical_batch.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve::coordinator {

namespace {

// The order here is free, since the canonical form sorts keys. Adding or dropping a name changes
// the digest of every manifest.
constexpr const char* kSnapshotKeys[] = {"schema_version", "state",     "kind",
                                         "payload_policy", "delivery_profile",
                                         "source_roots",   "included",  "exclusion_ledger",
                                         "warnings",       "source_metadata_inventory"};

// Uppercase is refused although it spells the same value: digests are compared as text below, so
// two spellings of one digest would pass as different.
bool isDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void requireDigest(const std::string& text, const char* what) {
  if (!isDigest(text)) throw std::invalid_argument(std::string(what) + " is not a SHA-256 digest");
}

}  // namespace

std::string canonicalBatchBytes(const CanonicalBatch& batch) {
  const std::size_t count = batch.targets.size();
  if (count < 1 || count > 4) throw std::invalid_argument("one to four targets");
  if (batch.execution != "Serial" && batch.execution != "Parallel") throw std::invalid_argument("execution");
  if (batch.execution == "Parallel" && count < 2) throw std::invalid_argument("Parallel needs two to four targets");
  // Once both are known to be set or unset together, testing one is enough to choose the form, and
  // both can be dereferenced further down.
  if (batch.sourceSnapshotDigest.has_value() != batch.sourceIdentityDigest.has_value()) {
    throw std::invalid_argument("the qualified form needs both source digests");
  }
  const bool qualified = batch.sourceSnapshotDigest.has_value();
  if (!qualified && batch.execution == "Parallel") throw std::invalid_argument("Parallel needs the qualified form");
  if (batch.volumeLabelHex.empty()) throw std::invalid_argument("no volume label");

  Json targets = Json::array();
  std::set<std::string> stable, generations;
  for (const CanonicalBatchTarget& target : batch.targets) {
    requireDigest(target.stableDigest, "stableDigest");
    requireDigest(target.generation, "generation");
    requireDigest(target.serialSHA256, "serialSHA256");
    requireDigest(target.manifestDigest, "manifestDigest");
    // Either repeat is enough: two targets that share a stableDigest are refused even when their
    // generations differ.
    if (!stable.insert(target.stableDigest).second || !generations.insert(target.generation).second) {
      throw std::invalid_argument("a target is named twice");
    }
    if (target.capacity == 0 || (target.logicalSector != 512 && target.logicalSector != 4096)) {
      throw std::invalid_argument("a target without size or sector");
    }
    // The plain form writes no manifest per target, so a differing one would vanish from the
    // document unnoticed.
    if (!qualified && target.manifestDigest != batch.targets.front().manifestDigest) {
      throw std::invalid_argument("the plain form has one manifest for every target");
    }
    Json item{{"stableDigest", target.stableDigest},
              {"generation", target.generation},
              {"serialSHA256", target.serialSHA256},
              {"capacity", target.capacity},
              {"logicalSector", target.logicalSector},
              {"external", true},
              {"systemOrSource", false}};
    if (qualified) item["manifestDigest"] = target.manifestDigest;
    targets.push_back(std::move(item));
  }
  // The count check above makes front() valid here. The label stays in hexadecimal: "MO" arrives
  // as 4d4f and is written "UTF8-hex:4d4f".
  Json document{{"batchId", batch.batchId},
                {"execution", batch.execution},
                {"operation", "MORV"},
                {"filesystem", batch.ext2 ? "EXT2" : "EXT3"},
                {"sourceDigest", batch.targets.front().manifestDigest},
                {"volumeLabelPolicy", "UTF8-hex:" + batch.volumeLabelHex},
                {"targets", std::move(targets)}};
  if (qualified) {
    requireDigest(*batch.sourceSnapshotDigest, "sourceSnapshotDigest");
    requireDigest(*batch.sourceIdentityDigest, "sourceIdentityDigest");
    document["sourceSnapshotDigest"] = *batch.sourceSnapshotDigest;
    document["sourceIdentityDigest"] = *batch.sourceIdentityDigest;
  }
  return canonicalJson(document, CanonicalForm::escapedSlash);
}

std::string sourceSnapshotDigest(const Json& manifest) {
  if (!manifest.is_object()) throw std::invalid_argument("the manifest is not an object");
  if (jsonSigned(manifest, "schema_version") != 4) {
    throw std::invalid_argument("not a metadata-only (schema 4) manifest");
  }
  Json snapshot = Json::object();
  // Members outside the ten never reach the digest, so manifests that differ only there give the
  // same one. A missing member throws instead of being skipped, which would yield a digest over
  // fewer members.
  for (const char* key : kSnapshotKeys) {
    const auto found = manifest.find(key);
    if (found == manifest.end()) throw std::invalid_argument(std::string("the manifest has no ") + key);
    snapshot[key] = *found;
  }
  return sha256Hex(canonicalJson(snapshot, CanonicalForm::escapedSlash));
}

}  // namespace morve::coordinator
