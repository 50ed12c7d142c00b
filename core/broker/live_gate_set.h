// The thirteen receipts that prove the receipt-backed gates of one live
// success, bound to the operation, its broker session, target, profile,
// manifest, source share and the journal row that recorded the host return,
// and sealed by one digest. The finalizer writes the receipts and the digest
// into the closing journal rows; the terminal replay recomputes the digest
// from those rows alone, so both sides use digestOf() below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/live_gate_schema.h"
#include "core/broker/producer_context.h"
#include "core/broker/sealed_carrier_proof.h"
#include "core/source/source_after_observation.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerLiveGateSet {
  struct PrivateTag {};

 public:
  // Heads the set digest input; the same in every program that issues or
  // replays a set.
  static constexpr std::string_view gateSetDomain = "MORVE_V2_LIVE_GATE_SET_V001";

  // Producer digests longer than this would not replay.
  static constexpr std::size_t maxProducerDigestBytes = 128;

  struct Receipt {
    std::string name;
    std::string role;
    std::string producerDigest;
    std::string evidenceDigest;
    // The gate's position in the schema, 1 to 13.
    std::int64_t ordinal = 0;

    bool operator==(const Receipt&) const = default;

    // The object written under "live_gate_receipts" in the gates row.
    Json journalForm() const;
  };

  // What the set digest binds besides the receipts, as the texts hashed.
  struct DigestBinding {
    // Lowercase canonical UUID texts when issued.
    std::string operation;
    std::string brokerSession;
    std::string targetDigest;
    std::string generation;
    std::string profileDigest;
    std::string manifestDigest;
    std::string sourceShareDigest;
    std::string hostJournalDigest;
    std::string schemaDigest = std::string(V2CompleteGateSchema::sourceSHA256);
  };

  // SHA-256, in lowercase hexadecimal, of the domain, the nine binding texts
  // in declaration order and the five texts of each receipt (name, role,
  // producer digest, evidence digest, ordinal in decimal), joined by single
  // zero bytes.
  static std::string digestOf(const DigestBinding& binding, const std::vector<Receipt>& receipts);

  // Issues the set of `context`'s operation after the host return, from the
  // sealed writer and verifier proofs, the source-after observation and the
  // three host digests. Throws V2BrokerError bindingDrift at the first
  // check that fails (a missing or revoked qualified manifest, proofs of
  // another operation, role, process or binding, an evidence digest that
  // is not a lowercase digest, a producer digest that is empty or too long);
  // nothing is issued then. Keeps no state.
  static std::shared_ptr<V2BrokerLiveGateSet> issue(
      const V2BrokerProducerContext& context, const V2SealedCarrierProof& writer,
      const V2SealedCarrierProof& verifier, const V2BrokerSourceAfterObservation& sourceAfter,
      std::string_view hostTopologyDigest, std::string_view hostSourceDigest,
      std::string_view daReleaseDigest);

  // For issue() only.
  V2BrokerLiveGateSet(PrivateTag, const V2BrokerProducerContext& context,
                      std::vector<Receipt> receipts, std::string digest);

  // A copy could be finalized a second time.
  V2BrokerLiveGateSet(const V2BrokerLiveGateSet&) = delete;
  V2BrokerLiveGateSet& operator=(const V2BrokerLiveGateSet&) = delete;

  const Uuid& operation() const { return operation_; }
  const Uuid& brokerSession() const { return brokerSession_; }
  const std::string& targetDigest() const { return targetDigest_; }
  const std::string& generation() const { return generation_; }
  const std::string& profileDigest() const { return profileDigest_; }
  const std::string& manifestDigest() const { return manifestDigest_; }
  const std::string& sourceShareDigest() const { return sourceShareDigest_; }
  // The digest of the journal's last row at issue: the host-return row.
  const std::string& hostJournalDigest() const { return hostJournalDigest_; }
  // Exactly 13, in schema order.
  const std::vector<Receipt>& receipts() const { return receipts_; }
  const std::string& digest() const { return digest_; }

  // Set by the finalizer once the closing rows are written; a consumed set
  // is never finalized again. Not synchronised: one user at a time.
  bool consumed() const { return consumed_; }
  void setConsumed(bool consumed) { consumed_ = consumed; }

  // The receipts' journal forms, in order, for the gates row.
  std::vector<Json> journalReceipts() const;

 private:
  const Uuid operation_;
  const Uuid brokerSession_;
  const std::string targetDigest_;
  const std::string generation_;
  const std::string profileDigest_;
  const std::string manifestDigest_;
  const std::string sourceShareDigest_;
  const std::string hostJournalDigest_;
  const std::vector<Receipt> receipts_;
  const std::string digest_;
  bool consumed_ = false;
};

}  // namespace morve
