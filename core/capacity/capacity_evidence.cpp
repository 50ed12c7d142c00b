/*
 * Copies the binding, the observation and the model's outcome into one record, adds the pinned
 * constants and a random nonce, then hashes the whole into the evidence digest. The constructor
 * fills the fields first, digestTexts turns them into an ordered list, and joinedDigest hashes
 * that list. Order and spelling of the texts are part of the digest, so a change to either gives a
 * different digest for the same observation.
 */
#include "core/capacity/capacity_evidence.h"

#include <utility>

#include "core/model/pinned_digests.h"
#include "platform/crypto.h"

namespace morve {

namespace {

static_assert(V2BrokerCapacityEvidence::evidenceDomain.size() == 30);

// Any profile digest other than the ext2 one gets the ext3 certificate; an unknown profile is not
// refused here. Both constants currently hold the same value.
std::string certificateFor(std::string_view profileDigest) {
  return std::string(profileDigest == kProfileExt2SingleMediaDigest
                         ? V2BrokerCapacityEvidence::ext2CertificateDigest
                         : V2BrokerCapacityEvidence::ext3CertificateDigest);
}

std::string joinedDigest(const std::vector<std::string>& texts) {
  Sha256 digest;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The explicit length 1 is needed: built from the bare literal, the view would be empty. The
    // separator keeps field borders distinct, so "12","3" and "1","23" hash differently.
    if (i > 0) digest.update(std::string_view("\0", 1));
    digest.update(texts[i]);
  }
  return digest.finishHex();
}

}  // namespace

V2BrokerCapacityEvidence::V2BrokerCapacityEvidence(
    const V2BrokerBinding& binding, const Uuid& session, const Uuid& coordinatorNonce,
    std::uint64_t exactBytes, std::uint64_t manifestPayloadBytes, std::int64_t manifestFileCount,
    const V2BrokerCapacityAssessment& assessment, std::uint32_t logicalSector,
    std::uint64_t journalSequence, std::string journalDigest)
    : operation_(binding.operationUUID),
      session_(session),
      coordinatorNonce_(coordinatorNonce),
      targetToken_(binding.targetTokenDigest),
      targetGeneration_(binding.targetGeneration),
      exactBytes_(exactBytes),
      logicalSector_(logicalSector),
      profileDigest_(binding.profileDigest),
      certificateDigest_(certificateFor(binding.profileDigest)),
      manifestDigest_(binding.manifestDigest),
      manifestPayloadBytes_(manifestPayloadBytes),
      manifestFileCount_(manifestFileCount),
      sourceShareDigest_(binding.sourceShareDigest),
      formatterDigest_(pinnedFormatterDigest),
      allocationModelDigest_(pinnedAllocationModelDigest),
      copyPathDigest_(pinnedCopyPathDigest),
      headroomPolicyVersion_(pinnedHeadroomPolicyVersion),
      journalSequence_(journalSequence),
      journalDigest_(std::move(journalDigest)),
      producerNonce_(Uuid::random()),
      decision_(assessment.decision),
      riskTier_(assessment.tier),
      formatterBudgetBlocks_(assessment.formatterBudgetBlocks),
      projectedBlocks_(assessment.projectedBlocks),
      transientReserveBlocks_(assessment.transientReserveBlocks),
      headroomWarning_(assessment.headroomWarning),
      workloadContract_(pinnedWorkloadContract) {
  // Must stay in the body: evidenceDigest_ is declared before decision_, riskTier_ and others that
  // digestTexts reads, so an initialiser would run before those members exist.
  evidenceDigest_ = joinedDigest(digestTexts());
}

// Leaves out evidenceDigest_, which is computed from this list.
std::vector<std::string> V2BrokerCapacityEvidence::digestTexts() const {
  return {
      std::string(evidenceDomain),
      operation_.lowercase(),
      session_.lowercase(),
      coordinatorNonce_.lowercase(),
      targetToken_,
      targetGeneration_,
      std::to_string(exactBytes_),
      std::to_string(logicalSector_),
      profileDigest_,
      manifestDigest_,
      std::to_string(manifestPayloadBytes_),
      std::to_string(manifestFileCount_),
      sourceShareDigest_,
      formatterDigest_,
      allocationModelDigest_,
      copyPathDigest_,
      headroomPolicyVersion_,
      certificateDigest_,
      std::to_string(journalSequence_),
      journalDigest_,
      producerNonce_.lowercase(),
      workloadContract_,
      riskTier_,
      std::to_string(formatterBudgetBlocks_),
      std::to_string(projectedBlocks_),
      std::to_string(transientReserveBlocks_),
      headroomWarning_ ? "true" : "false",
      decision_,
  };
}

}  // namespace morve
