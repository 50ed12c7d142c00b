/*
 * Closes one carrier run under a single SHA-256 digest. The constructor stores the run's values
 * and its context, lists them as texts in a fixed order, joins them with zero bytes and hashes the
 * result. The list is public, so the digest can be recomputed from a proof.
 */
#include "core/broker/sealed_carrier_proof.h"

#include <utility>

#include "platform/crypto.h"

namespace morve {

namespace {

// The separator keeps neighbouring texts apart: "ab", "c" and "a", "bc" give different bytes. An
// empty text still keeps its place between separators.
std::string joinedWithZeroBytes(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) joined.push_back('\0');
    joined += texts[index];
  }
  return joined;
}

}  // namespace

// `context` is read for operation_ before context_ moves it away. Members are initialised in the
// order the class declares them, so operation_ must stay declared ahead of context_.
V2SealedCarrierProof::V2SealedCarrierProof(V2BrokerProducerContext context, std::int32_t pid,
                                           std::uint32_t uid, std::uint32_t auditSession,
                                           Uuid nonce, std::string transcriptDigest,
                                           std::string role, std::string frameDigest,
                                           std::string detailedEvidenceDigest)
    : operation_(context.binding.operationUUID),
      pid_(pid),
      uid_(uid),
      auditSession_(auditSession),
      nonce_(nonce),
      transcriptDigest_(std::move(transcriptDigest)),
      frameDigest_(std::move(frameDigest)),
      detailedEvidenceDigest_(std::move(detailedEvidenceDigest)),
      role_(std::move(role)),
      context_(std::move(context)) {
  // Must come last: the list is read from the members, not from the moved-out parameters.
  producerDigest_ = sha256Hex(joinedWithZeroBytes(producerDigestTexts()));
}

std::vector<std::string> V2SealedCarrierProof::producerDigestTexts() const {
  const V2CarrierOperationBinding& binding = context_.binding;
  // A context always carries its manifest; without one the two manifest
  // texts are empty and the gate set, which checks the manifest, refuses it.
  const auto& manifest = context_.qualifiedManifest;
  // Order and count are part of the digest, so a text moved, added or dropped here changes the
  // producer digest.
  return {
      std::string(producerDomain),
      role_,
      binding.operationUUID.lowercase(),
      binding.brokerSessionUUID.lowercase(),
      binding.targetDigest,
      binding.targetGeneration,
      binding.profileDigest,
      binding.manifestDigest,
      context_.sourceShareDigest,
      manifest ? manifest->inspection().inspectionDigest : std::string(),
      manifest ? manifest->sourceAnchor().authorityDigest : std::string(),
      context_.coordinatorNonce.lowercase(),
      context_.journalDigest,
      std::to_string(context_.journalSequence),
      std::to_string(pid_),
      std::to_string(uid_),
      std::to_string(auditSession_),
      nonce_.lowercase(),
      transcriptDigest_,
      frameDigest_,
      detailedEvidenceDigest_,
  };
}

}  // namespace morve
