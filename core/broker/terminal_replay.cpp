#include "core/broker/terminal_replay.h"

#include "core/model/journal_texts.h"

#include <limits>
#include <string_view>

#include "core/broker/live_gate_schema.h"
#include "core/broker/live_gate_set.h"
#include "platform/crypto.h"

namespace morve {

namespace {

constexpr std::string_view kHostReturnPhase = "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE";
constexpr std::string_view kHostReturnEffect = "HOST_RETURN_OBSERVED_DURABLE";

using Expected = V2LiveTerminalReplayProof::Expected;
using Receipt = V2BrokerLiveGateSet::Receipt;

void require(bool rule) {
  if (!rule) throw V2LiveTerminalReplayError(V2LiveTerminalReplayErrorCode::mismatch);
}

// The value under `key`, or null when the row has none.
const Json* valueAt(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  const auto found = row.find(key);
  return found == row.end() ? nullptr : &*found;
}

// The text under `key`, or null when it is absent or not a text.
const std::string* textAt(const Json& row, const char* key) {
  const Json* value = valueAt(row, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool textIs(const Json& row, const char* key, std::string_view expected) {
  const std::string* text = textAt(row, key);
  return text != nullptr && *text == expected;
}

bool booleanIs(const Json& row, const char* key, bool expected) {
  const Json* value = valueAt(row, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

std::optional<std::uint64_t> unsignedAt(const Json& row, const char* key) {
  const Json* value = valueAt(row, key);
  return value == nullptr ? std::nullopt : readStrictUnsigned(*value);
}

std::optional<std::int64_t> signedAt(const Json& row, const char* key) {
  const Json* value = valueAt(row, key);
  if (value == nullptr) return std::nullopt;
  return readStrictSigned(*value, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
}

// The ledger leaves a volume label key out when there is no label; a key
// present with anything but text was not written by it.
bool optionalTextIs(const Json& row, const char* key, std::string_view expected) {
  if (valueAt(row, key) == nullptr) return expected.empty();
  return textIs(row, key, expected);
}

const Json& receiptsOf(const Json& gates) {
  const Json* receipts = valueAt(gates, "live_gate_receipts");
  require(receipts != nullptr && receipts->is_array() &&
          receipts->size() == V2CompleteGateSchema::nonterminal.size());
  for (const Json& receipt : *receipts) require(receipt.is_object());
  return *receipts;
}

// Each receipt as the issuer made it, checked against the schema gate at
// its position.
std::vector<Receipt> schemaReceipts(const Json& journalReceipts) {
  std::vector<Receipt> receipts;
  for (std::size_t index = 0; index < journalReceipts.size(); ++index) {
    const Json& receipt = journalReceipts[index];
    const V2LiveGate& gate = V2CompleteGateSchema::nonterminal[index];
    const auto ordinal = static_cast<std::int64_t>(index + 1);
    const std::string* producer = textAt(receipt, "producer_digest");
    const std::string* evidence = textAt(receipt, "evidence_digest");
    require(textIs(receipt, "name", gate.name) && textIs(receipt, "producer_role", gate.role) &&
            signedAt(receipt, "ordinal") == ordinal);
    require(producer != nullptr && !producer->empty() &&
            producer->size() <= V2BrokerLiveGateSet::maxProducerDigestBytes);
    require(evidence != nullptr && isLowerHexDigest(*evidence));
    receipts.push_back(
        {std::string(gate.name), std::string(gate.role), *producer, *evidence, ordinal});
  }
  return receipts;
}

void requireHostReturnRow(const Json& hostReturn, std::string_view hostReturnDigest) {
  require(textIs(hostReturn, "phase", kHostReturnPhase) &&
          textIs(hostReturn, "effect_kind", kHostReturnEffect) &&
          textIs(hostReturn, "producer_class", kNativeEffectProducerClass) &&
          textIs(hostReturn, "digest", hostReturnDigest));
  require(booleanIs(hostReturn, "production_complete", false) &&
          booleanIs(hostReturn, "ready", false));
}

void requireBoundClosingRow(const Json& row, const V2BrokerBinding& binding) {
  require(textIs(row, "operation_uuid", binding.operationUUID.lowercase()) &&
          textIs(row, "target_token_digest", binding.targetTokenDigest) &&
          textIs(row, "target_generation", binding.targetGeneration) &&
          textIs(row, "profile_id", binding.profileID) &&
          signedAt(row, "profile_version") == std::int64_t{binding.profileVersion});
  require(textIs(row, "profile_digest", binding.profileDigest) &&
          textIs(row, "manifest_digest", binding.manifestDigest) &&
          textIs(row, "source_identity_digest", binding.sourceIdentityDigest) &&
          textIs(row, "payload_policy_digest", binding.payloadPolicyDigest) &&
          textIs(row, "source_share_contract_digest", binding.sourceShareDigest));
  require(optionalTextIs(row, "volume_label_hex", binding.volumeLabelHex) &&
          optionalTextIs(row, "volume_label_capacity_evidence_sha256",
                         binding.volumeLabelCapacityEvidenceSHA256));
  require(textIs(row, "source_journal_anchor", binding.sourceJournalAnchor));
}

}  // namespace

const char* name(V2LiveTerminalReplayErrorCode code) {
  switch (code) {
    case V2LiveTerminalReplayErrorCode::mismatch:
      return "mismatch";
  }
  return "unknown";
}

Expected Expected::fromBinding(const V2BrokerBinding& binding, const std::optional<Uuid>& session) {
  Expected expected{.binding = binding, .session = std::nullopt};
  if (session) expected.session = session->lowercase();
  return expected;
}

V2LiveTerminalReplayProof V2LiveTerminalReplayProof::validate(const std::vector<Json>& verifiedRows,
                                                              const Expected& expected) {
  const std::size_t count = verifiedRows.size();
  require(count >= 4);
  const Json& hostReturn = verifiedRows[count - 4];
  const Json& gates = verifiedRows[count - 3];
  const Json& candidate = verifiedRows[count - 2];
  const Json& terminal = verifiedRows[count - 1];

  require(textIs(gates, "phase", kLiveGatesDurablePhase) && textIs(candidate, "phase", kLiveSuccessCandidatePhase) &&
          textIs(terminal, "phase", kLiveSuccessTerminalPhase));
  const Json& journalReceipts = receiptsOf(gates);
  require(textIs(gates, "gate_schema_sha256", V2CompleteGateSchema::sourceSHA256));
  const std::string* claimedSetDigest = textAt(gates, "gate_set_digest");
  const std::string* session = textAt(gates, "session_uuid");
  require(claimedSetDigest != nullptr && session != nullptr && Uuid::parse(*session));
  require(!expected.session || *expected.session == *session);
  // The host-return row's digest, as the ledger wrote it.
  const std::string* hostReturnDigest = textAt(gates, "previous");
  require(hostReturnDigest != nullptr && isLowerHexDigest(*hostReturnDigest));
  const std::string* gatesDigest = textAt(gates, "digest");
  const std::string* candidateDigest = textAt(candidate, "digest");
  require(gatesDigest != nullptr && candidateDigest != nullptr &&
          textIs(candidate, "previous", *gatesDigest) &&
          textIs(terminal, "previous", *candidateDigest));
  require(textIs(terminal, "journal_finalization_gate", kFinalizationGatePassed));
  requireHostReturnRow(hostReturn, *hostReturnDigest);

  const std::vector<Receipt> receipts = schemaReceipts(journalReceipts);
  const std::string setDigest = V2BrokerLiveGateSet::digestOf(
      {
          .operation = expected.binding.operationUUID.lowercase(),
          .brokerSession = *session,
          .targetDigest = expected.binding.targetTokenDigest,
          .generation = expected.binding.targetGeneration,
          .profileDigest = expected.binding.profileDigest,
          .manifestDigest = expected.binding.manifestDigest,
          .sourceShareDigest = expected.binding.sourceShareDigest,
          .hostJournalDigest = *hostReturnDigest,
          .schemaDigest = std::string(V2CompleteGateSchema::sourceSHA256),
      },
      receipts);
  require(setDigest == *claimedSetDigest);

  const std::optional<std::uint64_t> gatesSequence = unsignedAt(gates, "sequence");
  require(gatesSequence && *gatesSequence < std::numeric_limits<std::uint64_t>::max() - 2);
  const Json* closingRows[] = {&gates, &candidate, &terminal};
  for (std::uint64_t k = 0; k < 3; ++k) {
    const Json& row = *closingRows[k];
    const bool last = k == 2;
    requireBoundClosingRow(row, expected.binding);
    require(textIs(row, "session_uuid", *session) &&
            textIs(row, "gate_set_digest", *claimedSetDigest) &&
            textIs(row, "producer_class", kLiveGateFinalizerProducerClass));
    require(booleanIs(row, "physical_authority", false) &&
            booleanIs(row, "production_complete", last) && booleanIs(row, "ready", last));
    require(unsignedAt(row, "sequence") == *gatesSequence + k);
  }

  const std::string* terminalDigest = textAt(terminal, "digest");
  const std::optional<std::uint64_t> terminalSequence = unsignedAt(terminal, "sequence");
  require(terminalDigest != nullptr && isLowerHexDigest(*terminalDigest) && terminalSequence &&
          *terminalSequence > 0);
  return {*terminalSequence, *terminalDigest};
}

}  // namespace morve
