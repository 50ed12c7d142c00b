/*
 * Turns matching evidence about a source into one observation record, by either of two routes.
 * Both recompute the share digest from the contract's present fields and compare it with the
 * digests held by the binding, the anchor and the frozen inspection, so a mismatch throws before a
 * record exists. The broker's route then goes to the disk, with a new inspection held between two
 * looks at the anchor; the producer's route compares an inspection it is handed. Each ends by
 * hashing its own domain string and evidence into the observation digest, in a fixed order that
 * whoever recomputes it must follow.
 */
#include "core/source/source_after_observation.h"

#include "core/model/broker_error.h"
#include "core/source/frozen_manifest_inspection.h"
#include "platform/crypto.h"

namespace morve {

namespace {

// These pin the lengths alone: an edit that keeps the length still compiles, yet changes each
// observation digest made under that domain.
static_assert(V2BrokerSourceAfterMonitor::brokerDomain.size() == 25);
static_assert(V2BrokerSourceAfterMonitor::producerDomain.size() == 34);

using Code = V2SourceAfterErrorCode;
using Monitor = V2BrokerSourceAfterMonitor;

void require(bool condition, Code code) {
  if (!condition) throw V2SourceAfterError(code);
}

// The contract's digest as its fields give it now; a contract that cannot
// be written is no bound contract and fails with `code`.
std::string shareDigestOf(const V2SourceShareContract& source, Code code) {
  // The caller picks the code: observe() reports binding, attestedProducer() reports changed.
  // Exceptions of other types pass through as they are.
  try {
    return V2FrozenManifestInspector::currentShareDigest(source);
  } catch (const V2FrozenManifestError&) {
    throw V2SourceAfterError(code);
  }
}

// The preconditions of a broker re-inspection, checked before any read.
void requireBound(const V2BrokerBinding& binding, const std::string& shareDigest,
                  const V2NativeSourceVolumeAnchor& anchor,
                  const V2FrozenManifestInspection& frozen, std::uint64_t journalSequence) {
  // Zero is refused as a journal position, so a sequence left at its default can't enter an
  // observation.
  require(journalSequence != 0, Code::binding);
  require(binding.operationUUID == anchor.operation, Code::binding);
  require(binding.operationUUID == frozen.operation, Code::binding);
  require(binding.manifestDigest == frozen.digest, Code::binding);
  require(binding.sourceIdentityDigest == anchor.digest, Code::binding);
  // `shareDigest` was computed from the contract just now, while the others were stored earlier.
  // Holding the binding, the frozen inspection and the anchor to it catches a contract whose
  // fields changed after they were made.
  require(binding.sourceShareDigest == shareDigest, Code::binding);
  require(binding.sourceShareDigest == frozen.sourceShareDigest, Code::binding);
  require(binding.profileDigest == frozen.profileDigest, Code::binding);
  require(anchor.sourceShareDigest == shareDigest, Code::binding);
}

void requireUnchanged(const V2FrozenManifestInspection& now,
                      const V2FrozenManifestInspection& frozen) {
  // The inspection digest and the canonical bytes are compared as well as the counts, because
  // counts alone would miss a file swapped for another of the same size.
  require(now.inspectionDigest == frozen.inspectionDigest, Code::changed);
  require(now.canonicalBytes == frozen.canonicalBytes, Code::changed);
  require(now.fileCount == frozen.fileCount && now.directoryCount == frozen.directoryCount &&
              now.payloadBytes == frozen.payloadBytes,
          Code::changed);
}

void requireAttested(const V2BrokerBinding& binding, const std::string& shareDigest,
                     const V2NativeSourceVolumeAnchor& anchor,
                     const V2FrozenManifestInspection& frozen,
                     const V2FrozenManifestInspection& after, std::uint64_t journalSequence,
                     std::int32_t producerPID, std::uint32_t auditSession) {
  // A process id of 0, 1 or below is refused, as is audit session 0, so the digest can't name init
  // or an unset value as the producer.
  require(journalSequence != 0 && producerPID > 1 && auditSession != 0, Code::changed);
  require(binding.operationUUID == anchor.operation && binding.operationUUID == frozen.operation &&
              binding.operationUUID == after.operation,
          Code::changed);
  // Equality is chained from the binding through `frozen` to `after`, so the producer's inspection
  // is tied to the operation's manifest and not just to itself.
  require(binding.manifestDigest == frozen.digest && frozen.digest == after.digest &&
              frozen.canonicalBytes == after.canonicalBytes &&
              frozen.inspectionDigest == after.inspectionDigest,
          Code::changed);
  require(binding.sourceIdentityDigest == anchor.digest &&
              binding.sourceShareDigest == shareDigest && frozen.sourceShareDigest == shareDigest &&
              after.sourceShareDigest == shareDigest,
          Code::changed);
  require(
      binding.profileDigest == frozen.profileDigest && binding.profileDigest == after.profileDigest,
      Code::changed);
}

}  // namespace

const char* name(V2SourceAfterErrorCode code) {
  switch (code) {
    case V2SourceAfterErrorCode::binding: return "binding";
    case V2SourceAfterErrorCode::changed: return "changed";
  }
  // For a value outside the enumerators, the stricter reading is given.
  return "changed";
}

V2BrokerSourceAfterObservation Monitor::observe(const V2BrokerBinding& binding,
                                                const V2SourceShareContract& source,
                                                const V2NativeSourceVolumeAnchor& anchor,
                                                const V2FrozenManifestInspection& frozen,
                                                std::uint64_t journalSequence) {
  // This and the next call compare values in memory; they stand before the first reobserve so that
  // evidence which doesn't belong together never causes a disk read.
  const std::string shareDigest = shareDigestOf(source, Code::binding);
  requireBound(binding, shareDigest, anchor, frozen, journalSequence);
  // One look at the anchor before the inspection and one after it: the first shows that the
  // inspection starts on the right volume, the second that the volume was still there when it
  // ended. Without the second, a volume exchanged during the inspection could go unnoticed.
  anchor.reobserve(source);
  // Inspects the bytes held in `frozen`, so the comparison rests on the manifest that was
  // qualified. Churn in excluded content is let through here and recorded below instead of
  // failing.
  const V2FrozenManifestInspection now = V2FrozenManifestInspector::inspect(
      frozen.canonicalBytes, binding, source,
      {.allowExcludedContentChurn = true, .signedSourceProducerSnapshot = false});
  anchor.reobserve(source);
  requireUnchanged(now, frozen);

  // In hexadecimal a path can't contain the zero byte that separates elements: "A/x" enters as
  // "412f78".
  std::vector<std::string> churnHex;
  for (const std::string& path : now.excludedChurnPaths)
    churnHex.push_back(lowerHex(asBytes(path)));
  std::vector<std::string> elements = {std::string(brokerDomain),
                                       binding.operationUUID.lowercase(),
                                       anchor.authorityDigest,
                                       shareDigest,
                                       frozen.digest,
                                       frozen.inspectionDigest,
                                       std::to_string(journalSequence)};
  // The churn paths come last, after seven fixed elements, so their varying number never shifts
  // the others. They are copied in here, before `churnHex` is moved into the result.
  elements.insert(elements.end(), churnHex.begin(), churnHex.end());
  return {.operation = binding.operationUUID,
          .sourceAnchorDigest = anchor.digest,
          .manifestDigest = frozen.digest,
          .sourceShareDigest = shareDigest,
          .journalSequence = journalSequence,
          .observationDigest = observationDigest(elements),
          .excludedContentChurnPathHex = std::move(churnHex)};
}

V2BrokerSourceAfterObservation Monitor::attestedProducer(
    const V2BrokerBinding& binding, const V2SourceShareContract& source,
    const V2NativeSourceVolumeAnchor& anchor, const V2FrozenManifestInspection& frozen,
    const V2FrozenManifestInspection& after, std::uint64_t journalSequence,
    std::int32_t producerPID, const Uuid& producerNonce, std::uint32_t auditSession) {
  // The contract is digested anew on this route too, but a failure counts as changed, since the
  // run has already taken place.
  const std::string shareDigest = shareDigestOf(source, Code::changed);
  requireAttested(binding, shareDigest, anchor, frozen, after, journalSequence, producerPID,
                  auditSession);
  // Process id, nonce and audit session are part of the digest, so the same source attested by
  // another producer process gives another value. The leading domain keeps it apart from the
  // broker's own digests.
  const std::string digest = observationDigest(
      {std::string(producerDomain), binding.operationUUID.lowercase(), binding.targetTokenDigest,
       binding.targetGeneration, binding.profileDigest, binding.manifestDigest,
       anchor.authorityDigest, shareDigest, frozen.inspectionDigest,
       std::to_string(journalSequence), std::to_string(producerPID), producerNonce.lowercase(),
       std::to_string(auditSession)});
  // The record has no fields for the producer's id, nonce or session; they survive just inside the
  // digest. The churn list stays empty on this route.
  return {.operation = binding.operationUUID,
          .sourceAnchorDigest = anchor.digest,
          .manifestDigest = frozen.digest,
          .sourceShareDigest = shareDigest,
          .journalSequence = journalSequence,
          .observationDigest = digest,
          .excludedContentChurnPathHex = {}};
}

V2BrokerSourceAfterObservation Monitor::observeHostReturn(const V2BrokerBinding& binding,
                                                          const V2SourceShareContract& source,
                                                          const V2NativeSourceVolumeAnchor& anchor,
                                                          const V2FrozenManifestInspection& frozen,
                                                          std::uint64_t journalSequence,
                                                          bool delegatedSourceProducer) {
  // Refused before anything is compared or read, so a delegated operation can't fall back to the
  // broker's own inspection.
  if (delegatedSourceProducer) throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
  return observe(binding, source, anchor, frozen, journalSequence);
}

std::string Monitor::observationDigest(const std::vector<std::string>& elements) {
  std::string joined;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The separator keeps element borders in the digest: {"ab", "c"} and {"a", "bc"} would
    // otherwise both hash "abc". It is appended as a character, because the string literal "\0"
    // would append nothing.
    if (i != 0) joined += '\0';
    joined += elements[i];
  }
  return sha256Hex(joined);
}

}  // namespace morve
