/*
 * Validation runs from position to content: the last four rows are picked by index, their phases
 * and digest links are checked, and then the gate set digest is recomputed. The recomputation
 * takes the binding from the caller, the session and host-return digest from the gates row, and
 * the receipts after they were matched to the schema. A final loop holds the gates, candidate and
 * terminal rows to one binding, one session and consecutive sequences. The helpers return
 * references or pointers into the caller's rows, so nothing may change those rows while validation
 * runs.
 */
#include "core/broker/terminal_replay.h"

#include "core/model/journal_texts.h"

#include <limits>
#include <string_view>

#include "core/broker/live_gate_schema.h"
#include "core/broker/live_gate_set.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

constexpr std::string_view kHostReturnPhase = "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE";
constexpr std::string_view kHostReturnEffect = "HOST_RETURN_OBSERVED_DURABLE";

using Expected = V2LiveTerminalReplayProof::Expected;
using Receipt = V2BrokerLiveGateSet::Receipt;

// Turns a failed rule into the one mismatch error, so a caller can't tell which check failed.
// Later lines dereference pointers and index rows on the strength of earlier calls, so the order
// of the checks matters.
void require(bool rule) {
  if (!rule) throw V2LiveTerminalReplayError(V2LiveTerminalReplayErrorCode::mismatch);
}

// The ledger leaves a volume label key out when there is no label; a key
// present with anything but text was not written by it.
bool optionalTextIs(const Json& row, const char* key, std::string_view expected) {
  // An absent key matches only an empty expected label; with a label expected, its absence is a
  // mismatch.
  if (jsonMember(row, key) == nullptr) return expected.empty();
  return jsonTextIs(row, key, expected);
}

// Returns a reference into `gates`, valid only as long as that row. The exact size check is what
// lets schemaReceipts index the schema by receipt position without a bound check of its own.
const Json& receiptsOf(const Json& gates) {
  const Json* receipts = jsonMember(gates, "live_gate_receipts");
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
    // Ordinals count from 1, so the receipt at index 0 must carry ordinal 1. Together with the
    // name and role check this rejects receipts that are reordered or repeated.
    const auto ordinal = static_cast<std::int64_t>(index + 1);
    const std::string* producer = jsonTextMember(receipt, "producer_digest");
    const std::string* evidence = jsonTextMember(receipt, "evidence_digest");
    require(jsonTextIs(receipt, "name", gate.name) && jsonTextIs(receipt, "producer_role", gate.role) &&
            jsonSigned(receipt, "ordinal") == ordinal);
    // The producer digest is only bounded in length, while the evidence digest must be lowercase
    // hex. Both are copied into the receipt and so enter the recomputed set digest.
    require(producer != nullptr && !producer->empty() &&
            producer->size() <= V2BrokerLiveGateSet::maxProducerDigestBytes);
    require(evidence != nullptr && isLowerHexDigest(*evidence));
    receipts.push_back(
        {std::string(gate.name), std::string(gate.role), *producer, *evidence, ordinal});
  }
  return receipts;
}

// Ties the row before the gates row to it: its own digest must be the one the gates row names as
// "previous". Both flags must be false here, because only the terminal row may claim completion.
void requireHostReturnRow(const Json& hostReturn, std::string_view hostReturnDigest) {
  require(jsonTextIs(hostReturn, "phase", kHostReturnPhase) &&
          jsonTextIs(hostReturn, "effect_kind", kHostReturnEffect) &&
          jsonTextIs(hostReturn, "producer_class", kNativeEffectProducerClass) &&
          jsonTextIs(hostReturn, "digest", hostReturnDigest));
  require(jsonFlagIs(hostReturn, "production_complete", false) &&
          jsonFlagIs(hostReturn, "ready", false));
}

// Compares one closing row with the caller's binding, field by field. It is run on the gates,
// candidate and terminal rows, so a row from another operation, target or profile can't stand
// among them.
void requireBoundClosingRow(const Json& row, const V2BrokerBinding& binding) {
  require(jsonTextIs(row, "operation_uuid", binding.operationUUID.lowercase()) &&
          jsonTextIs(row, "target_token_digest", binding.targetTokenDigest) &&
          jsonTextIs(row, "target_generation", binding.targetGeneration) &&
          jsonTextIs(row, "profile_id", binding.profileID) &&
          jsonSigned(row, "profile_version") == std::int64_t{binding.profileVersion});
  require(jsonTextIs(row, "profile_digest", binding.profileDigest) &&
          jsonTextIs(row, "manifest_digest", binding.manifestDigest) &&
          jsonTextIs(row, "source_identity_digest", binding.sourceIdentityDigest) &&
          jsonTextIs(row, "payload_policy_digest", binding.payloadPolicyDigest) &&
          jsonTextIs(row, "source_share_contract_digest", binding.sourceShareDigest));
  require(optionalTextIs(row, "volume_label_hex", binding.volumeLabelHex) &&
          optionalTextIs(row, "volume_label_capacity_evidence_sha256",
                         binding.volumeLabelCapacityEvidenceSHA256));
  require(jsonTextIs(row, "source_journal_anchor", binding.sourceJournalAnchor));
}

}  // namespace

const char* name(V2LiveTerminalReplayErrorCode code) {
  switch (code) {
    case V2LiveTerminalReplayErrorCode::mismatch:
      return "mismatch";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// With no session given, `expected.session` stays empty and validate accepts whichever well-formed
// session the gates row names, but still demands that session in the candidate and terminal rows.
Expected Expected::fromBinding(const V2BrokerBinding& binding, const std::optional<Uuid>& session) {
  Expected expected{.binding = binding, .session = std::nullopt};
  if (session) expected.session = session->lowercase();
  return expected;
}

V2LiveTerminalReplayProof V2LiveTerminalReplayProof::validate(const std::vector<Json>& verifiedRows,
                                                              const Expected& expected) {
  const std::size_t count = verifiedRows.size();
  // Must come before the indexing below: with three rows, `count - 4` would wrap around to a huge
  // unsigned index.
  require(count >= 4);
  const Json& hostReturn = verifiedRows[count - 4];
  const Json& gates = verifiedRows[count - 3];
  const Json& candidate = verifiedRows[count - 2];
  const Json& terminal = verifiedRows[count - 1];

  require(jsonTextIs(gates, "phase", kLiveGatesDurablePhase) && jsonTextIs(candidate, "phase", kLiveSuccessCandidatePhase) &&
          jsonTextIs(terminal, "phase", kLiveSuccessTerminalPhase));
  const Json& journalReceipts = receiptsOf(gates);
  require(jsonTextIs(gates, "gate_schema_sha256", V2CompleteGateSchema::sourceSHA256));
  const std::string* claimedSetDigest = jsonTextMember(gates, "gate_set_digest");
  const std::string* session = jsonTextMember(gates, "session_uuid");
  // The pointers are dereferenced from here on, so the null checks stand first. Parsing only
  // proves that the session is a UUID; the comparisons after it use the text as written.
  require(claimedSetDigest != nullptr && session != nullptr && Uuid::parse(*session));
  require(!expected.session || *expected.session == *session);
  // The host-return row's digest, as the ledger wrote it.
  const std::string* hostReturnDigest = jsonTextMember(gates, "previous");
  require(hostReturnDigest != nullptr && isLowerHexDigest(*hostReturnDigest));
  const std::string* gatesDigest = jsonTextMember(gates, "digest");
  const std::string* candidateDigest = jsonTextMember(candidate, "digest");
  // Links the rows by digest: the candidate names the gates row as its predecessor and the
  // terminal names the candidate. Rows that merely have the right phases in the right places don't
  // pass.
  require(gatesDigest != nullptr && candidateDigest != nullptr &&
          jsonTextIs(candidate, "previous", *gatesDigest) &&
          jsonTextIs(terminal, "previous", *candidateDigest));
  require(jsonTextIs(terminal, "journal_finalization_gate", kFinalizationGatePassed));
  requireHostReturnRow(hostReturn, *hostReturnDigest);

  const std::vector<Receipt> receipts = schemaReceipts(journalReceipts);
  // Operation, target, profile, manifest and share come from the expected binding and not from the
  // row, so a set digest made for another operation fails to match even if its row is consistent
  // in itself.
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

  const std::optional<std::uint64_t> gatesSequence = jsonUnsigned(gates, "sequence");
  // Leaves room for the two rows that follow, so `*gatesSequence + k` can't wrap in the loop
  // below.
  require(gatesSequence && *gatesSequence < std::numeric_limits<std::uint64_t>::max() - 2);
  const Json* closingRows[] = {&gates, &candidate, &terminal};
  // Rows must be numbered without a gap: a gates row at 41 needs the candidate at 42 and the
  // terminal at 43. Only the last row, k = 2, must have "production_complete" and "ready" true;
  // "physical_authority" must be false in all three.
  for (std::uint64_t k = 0; k < 3; ++k) {
    const Json& row = *closingRows[k];
    const bool last = k == 2;
    requireBoundClosingRow(row, expected.binding);
    require(jsonTextIs(row, "session_uuid", *session) &&
            jsonTextIs(row, "gate_set_digest", *claimedSetDigest) &&
            jsonTextIs(row, "producer_class", kLiveGateFinalizerProducerClass));
    require(jsonFlagIs(row, "physical_authority", false) &&
            jsonFlagIs(row, "production_complete", last) && jsonFlagIs(row, "ready", last));
    require(jsonUnsigned(row, "sequence") == *gatesSequence + k);
  }

  const std::string* terminalDigest = jsonTextMember(terminal, "digest");
  const std::optional<std::uint64_t> terminalSequence = jsonUnsigned(terminal, "sequence");
  // No later row repeats this digest as its "previous", so its form is checked here before it is
  // handed out as the proof.
  require(terminalDigest != nullptr && isLowerHexDigest(*terminalDigest) && terminalSequence &&
          *terminalSequence > 0);
  return {*terminalSequence, *terminalDigest};
}

}  // namespace morve
