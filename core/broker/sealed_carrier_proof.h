// The sealed proof of one carrier run that has ended: the carrier process,
// its rendezvous nonce, the digests of what its guest reported, and the
// producer context of the operation it served, closed by one producer digest
// over all of it. Immutable once made; shared by reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/producer_context.h"
#include "platform/uuid.h"

namespace morve {

class V2SealedCarrierProof {
 public:
  // Opens the producer digest input; the same in every program that seals
  // or checks a proof.
  static constexpr std::string_view producerDomain = "MORVE_V2_SEALED_CARRIER_V001";
  static_assert(producerDomain.size() == 28);

  // The runs a proof can stand for.
  static constexpr std::string_view roleWrite = "write";
  static constexpr std::string_view roleCancelledWrite = "cancelled-write";
  static constexpr std::string_view roleVerify = "verify";
  static constexpr std::string_view roleCancelledVerify = "cancelled-verify";
  static constexpr std::string_view roleCancelledWriteAfterComplete =
      "cancelled-write-after-complete";

  // Checks nothing: only the carrier registry seals proofs, from values it
  // has checked. The operation is the context's carrier binding's.
  V2SealedCarrierProof(V2BrokerProducerContext context, std::int32_t pid, std::uint32_t uid,
                       std::uint32_t auditSession, Uuid nonce, std::string transcriptDigest,
                       std::string role, std::string frameDigest,
                       std::string detailedEvidenceDigest = "");

  const Uuid& operation() const { return operation_; }
  std::int32_t pid() const { return pid_; }
  std::uint32_t uid() const { return uid_; }
  std::uint32_t auditSession() const { return auditSession_; }
  const Uuid& nonce() const { return nonce_; }
  const std::string& transcriptDigest() const { return transcriptDigest_; }
  const std::string& frameDigest() const { return frameDigest_; }
  // Empty for every role but "verify".
  const std::string& detailedEvidenceDigest() const { return detailedEvidenceDigest_; }
  const std::string& role() const { return role_; }
  const V2BrokerProducerContext& context() const { return context_; }
  const std::string& producerDigest() const { return producerDigest_; }

  // The 21 texts the producer digest covers, in order, the domain first;
  // the digest is SHA-256 of them joined by single zero bytes.
  std::vector<std::string> producerDigestTexts() const;

 private:
  Uuid operation_;
  std::int32_t pid_;
  std::uint32_t uid_;
  std::uint32_t auditSession_;
  Uuid nonce_;
  std::string transcriptDigest_;
  std::string frameDigest_;
  std::string detailedEvidenceDigest_;
  std::string role_;
  V2BrokerProducerContext context_;
  std::string producerDigest_;
};

}  // namespace morve
