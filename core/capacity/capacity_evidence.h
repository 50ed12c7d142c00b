// The broker's sealed record of one read-only capacity observation: the
// capacity model's outcome for the operation's frozen manifest on its target,
// tied to the binding, the broker session, the coordinator, the journal
// position, the pinned formatter and allocation model, and a nonce of its
// own. Its evidence digest names the observation; the broker core keeps the
// newest record and compares its fields with the live values before each
// physical step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/broker_binding.h"
#include "core/capacity/capacity_assessment.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerCapacityEvidence {
 public:
  // Fixed values of the system, the same in every program that builds or
  // checks this evidence.
  static constexpr std::string_view evidenceDomain = "MORVE_V2_CAPACITY_EVIDENCE_V01";
  static constexpr std::string_view ext3CertificateDigest =
      "b80272688bcc9e868782818a0f827b8dd353f7453acd0e649826bdd37f5eccd6";
  static constexpr std::string_view ext2CertificateDigest = ext3CertificateDigest;
  static constexpr std::string_view pinnedFormatterDigest =
      "d35b57f747b5730a50fbc01476d2cae29f957c1dcbedded69ca897c53f780ac2";
  static constexpr std::string_view pinnedAllocationModelDigest =
      "b910953df2d98a656ce0da1f51ad2be4f04a1c3ab7636713dbb77b15ede245a6";
  static constexpr std::string_view pinnedCopyPathDigest =
      "7a57982aa1909e3ad7e148b16ebe107e5f75e778dfaf54cf124c936fefad8384";
  // The policy's name is historical: the model warns at 95 %, not 90 %.
  static constexpr std::string_view pinnedHeadroomPolicyVersion = "V2_90_PERCENT_WARNING_CANDIDATE";
  static constexpr std::string_view pinnedWorkloadContract = "PINNED_DCP_SINGLE_PASS_V1";

  // Seals one observation. Checks nothing: the caller has assessed the
  // manifest and compared binding, session and journal already, and a
  // blocking assessment still makes a complete record. Draws a fresh
  // producer nonce, so no two records share a digest.
  V2BrokerCapacityEvidence(const V2BrokerBinding& binding, const Uuid& session,
                           const Uuid& coordinatorNonce, std::uint64_t exactBytes,
                           std::uint64_t manifestPayloadBytes, std::int64_t manifestFileCount,
                           const V2BrokerCapacityAssessment& assessment,
                           std::uint32_t logicalSector, std::uint64_t journalSequence,
                           std::string journalDigest);

  const Uuid& operation() const { return operation_; }
  const Uuid& session() const { return session_; }
  const Uuid& coordinatorNonce() const { return coordinatorNonce_; }
  const std::string& targetToken() const { return targetToken_; }
  const std::string& targetGeneration() const { return targetGeneration_; }
  std::uint64_t exactBytes() const { return exactBytes_; }
  std::uint32_t logicalSector() const { return logicalSector_; }
  const std::string& profileDigest() const { return profileDigest_; }
  const std::string& certificateDigest() const { return certificateDigest_; }
  const std::string& manifestDigest() const { return manifestDigest_; }
  std::uint64_t manifestPayloadBytes() const { return manifestPayloadBytes_; }
  std::int64_t manifestFileCount() const { return manifestFileCount_; }
  const std::string& sourceShareDigest() const { return sourceShareDigest_; }
  const std::string& formatterDigest() const { return formatterDigest_; }
  const std::string& allocationModelDigest() const { return allocationModelDigest_; }
  const std::string& copyPathDigest() const { return copyPathDigest_; }
  const std::string& headroomPolicyVersion() const { return headroomPolicyVersion_; }
  std::uint64_t journalSequence() const { return journalSequence_; }
  const std::string& journalDigest() const { return journalDigest_; }
  const Uuid& producerNonce() const { return producerNonce_; }
  const std::string& evidenceDigest() const { return evidenceDigest_; }
  const std::string& decision() const { return decision_; }
  const std::string& riskTier() const { return riskTier_; }
  std::uint64_t formatterBudgetBlocks() const { return formatterBudgetBlocks_; }
  std::uint64_t projectedBlocks() const { return projectedBlocks_; }
  std::uint64_t transientReserveBlocks() const { return transientReserveBlocks_; }
  bool headroomWarning() const { return headroomWarning_; }
  const std::string& workloadContract() const { return workloadContract_; }

  // True only for the decision that lets a write go ahead.
  bool admits() const { return decision_ == V2BrokerCapacityAssessment::decisionAdmitNormal; }

  // The 28 texts the evidence digest covers, in order, the domain first:
  // UUIDs in lowercase, integers in plain decimal, booleans as "true" or
  // "false". The digest is SHA-256 of them joined by single zero bytes.
  std::vector<std::string> digestTexts() const;

 private:
  Uuid operation_;
  Uuid session_;
  Uuid coordinatorNonce_;
  std::string targetToken_;
  std::string targetGeneration_;
  std::uint64_t exactBytes_;
  std::uint32_t logicalSector_;
  std::string profileDigest_;
  std::string certificateDigest_;
  std::string manifestDigest_;
  std::uint64_t manifestPayloadBytes_;
  std::int64_t manifestFileCount_;
  std::string sourceShareDigest_;
  std::string formatterDigest_;
  std::string allocationModelDigest_;
  std::string copyPathDigest_;
  std::string headroomPolicyVersion_;
  std::uint64_t journalSequence_;
  std::string journalDigest_;
  Uuid producerNonce_;
  std::string evidenceDigest_;
  std::string decision_;
  std::string riskTier_;
  std::uint64_t formatterBudgetBlocks_;
  std::uint64_t projectedBlocks_;
  std::uint64_t transientReserveBlocks_;
  bool headroomWarning_;
  std::string workloadContract_;
};

}  // namespace morve
