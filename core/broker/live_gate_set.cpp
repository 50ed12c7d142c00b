/*
 * Turns the sealed proofs and host observations of one finished operation into thirteen ordered
 * receipts and one digest over them. Issuing follows a fixed sequence: the manifest is checked,
 * the carrier proofs, the source observation and the host digests are tied to the context, and
 * only then is each schema gate looked up in a local evidence table. The digest comes last, over
 * the binding texts and the receipts. A failed check throws before the set object exists, so a
 * caller gets a complete set or none.
 */
#include "core/broker/live_gate_set.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "core/model/broker_error.h"
#include "platform/crypto.h"

namespace morve {

namespace {

// Who vouches for a gate's evidence.
enum class ProducerSource { coordinatorNonce, sourceAnchorAuthority, writer, verifier };

// What a gate's evidence is.
enum class EvidenceSource {
  // Serves both target_identity_valid and vm_termination, whose receipts therefore differ only in
  // name and ordinal.
  hostTopology,
  // Read from the inspection inside the qualified manifest, whereas hostSource is handed to
  // issue() by its caller.
  frozenInspection,
  writerTranscript,
  writerFrame,
  // Backs three gates with one digest, so a malformed value would spoil all three receipts.
  verifierDetailed,
  hostSource,
  daRelease,
  // The context's journal digest. It enters the set digest twice: as one of the nine binding texts
  // and as the evidence of gate 13.
  hostJournal,
};

// One row names the two enumerators that producerDigestOf() and evidenceDigestOf() resolve for a
// gate. The views point at string literals, so maps keyed by them cannot dangle.
struct GateEvidenceSource {
  std::string_view name;
  std::string_view role;
  ProducerSource producer;
  EvidenceSource evidence;
};

// The issuer's own account of every gate. It is checked against the schema
// at each issue, so a gate added to one and not the other refuses every set
// instead of sealing one that the replay would reject.
constexpr std::array<GateEvidenceSource, 13> kGateEvidence = {{
    {"target_identity_valid", "BROKER", ProducerSource::coordinatorNonce,
     EvidenceSource::hostTopology},
    {"source_manifest_stable", "SOURCE_GUARD", ProducerSource::sourceAnchorAuthority,
     EvidenceSource::frozenInspection},
    {"guest_operation_success", "WRITER", ProducerSource::writer, EvidenceSource::writerTranscript},
    {"copy_success", "WRITER", ProducerSource::writer, EvidenceSource::writerFrame},
    {"source_destination_inventory_match", "VERIFIER", ProducerSource::verifier,
     EvidenceSource::verifierDetailed},
    {"physical_destination_sha", "VERIFIER", ProducerSource::verifier,
     EvidenceSource::verifierDetailed},
    {"filesystem_e2fsck", "VERIFIER", ProducerSource::verifier, EvidenceSource::verifierDetailed},
    {"source_after_consistency", "SOURCE_GUARD", ProducerSource::sourceAnchorAuthority,
     EvidenceSource::hostSource},
    {"guest_clean_unmount", "WRITER", ProducerSource::writer, EvidenceSource::writerTranscript},
    {"source_share_unmount", "WRITER", ProducerSource::writer, EvidenceSource::writerTranscript},
    {"vm_termination", "BROKER", ProducerSource::coordinatorNonce, EvidenceSource::hostTopology},
    {"fd_da_release", "BROKER", ProducerSource::coordinatorNonce, EvidenceSource::daRelease},
    {"host_return_observed", "HOST_OBSERVER", ProducerSource::coordinatorNonce,
     EvidenceSource::hostJournal},
}};

// Borrows issue()'s arguments through references and views, so it is valid only during that call.
struct IssueInputs {
  const V2BrokerProducerContext& context;
  const V2BrokerQualifiedFrozenManifest& manifest;
  const V2SealedCarrierProof& writer;
  const V2SealedCarrierProof& verifier;
  std::string_view hostTopologyDigest;
  std::string_view hostSourceDigest;
  std::string_view daReleaseDigest;
};

// Owns its strings because both resolvers return by value; a view of their results would dangle.
struct GateEvidence {
  std::string producerDigest;
  std::string evidenceDigest;
};

// Gives the refusals here one common code: the caller learns that the inputs do not belong
// together, not which check failed.
void requireBound(bool rule) {
  if (!rule) throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
}

// Every evidence digest is a digest the system computed, so anything but
// lowercase hexadecimal of 64 characters did not come from it.
bool isDigest(std::string_view text) { return isLowerHexDigest(text); }

// Producer digests are digests or the coordinator's nonce; a zero byte
// would blur the boundaries of the set digest's input.
bool isProducerDigest(std::string_view text) {
  // The limit counts bytes: 128 pass and 129 do not, so a 36-character nonce and a 64-character
  // digest both fit. UTF-8 is required because the text also goes into a JSON receipt.
  return !text.empty() && text.size() <= V2BrokerLiveGateSet::maxProducerDigestBytes &&
         text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

// Pins both proofs to the context before any of their digests is used as evidence.
void requireProofsOfThisOperation(const IssueInputs& in) {
  const V2CarrierOperationBinding& binding = in.context.binding;
  requireBound(in.writer.operation() == binding.operationUUID &&
               in.verifier.operation() == binding.operationUUID);
  // Both parameters of issue() have the same type, so a call with the proofs swapped compiles; the
  // roles expose it here.
  requireBound(in.writer.role() == V2SealedCarrierProof::roleWrite &&
               in.verifier.role() == V2SealedCarrierProof::roleVerify);
  // Writing and verifying must come from separate processes with separate nonces. One equal value
  // is enough to refuse the pair.
  requireBound(in.writer.pid() != in.verifier.pid() && in.writer.nonce() != in.verifier.nonce());
  for (const V2SealedCarrierProof* proof : {&in.writer, &in.verifier}) {
    // Goes beyond the operation check above: a proof of the same operation with another target,
    // session or manifest fails too. The source share is not part of the binding and needs its own
    // comparison.
    requireBound(proof->context().binding == binding &&
                 proof->context().sourceShareDigest == in.context.sourceShareDigest);
  }
  // Detailed evidence belongs to the verifier alone. A writer proof that carries some is refused
  // rather than having it ignored.
  requireBound(in.writer.detailedEvidenceDigest().empty() &&
               isDigest(in.verifier.detailedEvidenceDigest()));
}

// Holds the frozen inspection and the source-after observation to the same binding.manifestDigest.
// Since both must equal it, they also agree with each other.
void requireSourceOfThisOperation(const IssueInputs& in,
                                  const V2BrokerSourceAfterObservation& sourceAfter) {
  const V2CarrierOperationBinding& binding = in.context.binding;
  requireBound(sourceAfter.operation == binding.operationUUID &&
               sourceAfter.sourceShareDigest == in.context.sourceShareDigest &&
               sourceAfter.sourceAnchorDigest == in.manifest.sourceAnchor().digest &&
               sourceAfter.manifestDigest == binding.manifestDigest);
  requireBound(isDigest(in.hostSourceDigest));
  const V2FrozenManifestInspection& inspection = in.manifest.inspection();
  requireBound(inspection.operation == binding.operationUUID &&
               inspection.digest == binding.manifestDigest);
}

std::string producerDigestOf(ProducerSource source, const IssueInputs& in) {
  switch (source) {
    case ProducerSource::coordinatorNonce:
      // A UUID text, not a digest, which is why producers get the looser isProducerDigest() test.
      return in.context.coordinatorNonce.lowercase();
    case ProducerSource::sourceAnchorAuthority:
      return in.manifest.sourceAnchor().authorityDigest;
    case ProducerSource::writer:
      return in.writer.producerDigest();
    case ProducerSource::verifier:
      return in.verifier.producerDigest();
  }
  // Reached only by a value outside the enumerators. isProducerDigest() refuses the empty text, so
  // no receipt can come of it.
  return {};
}

std::string evidenceDigestOf(EvidenceSource source, const IssueInputs& in) {
  switch (source) {
    case EvidenceSource::hostTopology:
      return std::string(in.hostTopologyDigest);
    case EvidenceSource::frozenInspection:
      return in.manifest.inspection().inspectionDigest;
    case EvidenceSource::writerTranscript:
      return in.writer.transcriptDigest();
    case EvidenceSource::writerFrame:
      return in.writer.frameDigest();
    case EvidenceSource::verifierDetailed:
      return in.verifier.detailedEvidenceDigest();
    case EvidenceSource::hostSource:
      return std::string(in.hostSourceDigest);
    case EvidenceSource::daRelease:
      return std::string(in.daReleaseDigest);
    case EvidenceSource::hostJournal:
      return in.context.journalDigest;
  }
  // As above, but here isDigest() refuses the empty text.
  return {};
}

// Resolves the evidence table into maps by gate name, then walks the schema. Order comes from the
// schema alone: reordering kGateEvidence changes nothing, while reordering the schema changes the
// ordinals and the set digest.
std::vector<V2BrokerLiveGateSet::Receipt> receiptsOf(const IssueInputs& in) {
  std::map<std::string_view, GateEvidence> evidenceTable;
  std::map<std::string_view, std::string_view> roleTable;
  for (const GateEvidenceSource& gate : kGateEvidence) {
    // A repeated name overwrites the earlier entry, which would leave 12 entries instead of 13 and
    // fail the size check below.
    evidenceTable[gate.name] = {producerDigestOf(gate.producer, in),
                                evidenceDigestOf(gate.evidence, in)};
    roleTable[gate.name] = gate.role;
  }
  const auto& schema = V2CompleteGateSchema::nonterminal;
  requireBound(schema.size() == 13 && evidenceTable.size() == schema.size() &&
               roleTable.size() == 13);
  // The schema's names are distinct and the counts are equal, so finding each one also rules out a
  // table row that the schema lacks.
  requireBound(std::all_of(schema.begin(), schema.end(), [&](const V2LiveGate& gate) {
    return evidenceTable.contains(gate.name);
  }));

  std::vector<V2BrokerLiveGateSet::Receipt> receipts;
  for (std::size_t index = 0; index < schema.size(); ++index) {
    const V2LiveGate& gate = schema[index];
    const auto role = roleTable.find(gate.name);
    const auto evidence = evidenceTable.find(gate.name);
    // The role is stated in both tables and must agree: if copy_success were VERIFIER here and
    // WRITER in the schema, nothing would be issued.
    requireBound(role != roleTable.end() && role->second == gate.role &&
                 evidence != evidenceTable.end());
    // One bad value stops the whole set. An empty writer transcript digest, for example, throws at
    // index 2, guest_operation_success, and the two receipts already built are discarded.
    requireBound(isProducerDigest(evidence->second.producerDigest) &&
                 isDigest(evidence->second.evidenceDigest));
    // Index 0 becomes ordinal 1 and index 12 becomes ordinal 13.
    receipts.push_back({std::string(gate.name), std::string(gate.role),
                        evidence->second.producerDigest, evidence->second.evidenceDigest,
                        static_cast<std::int64_t>(index + 1)});
  }
  return receipts;
}

}  // namespace

Json V2BrokerLiveGateSet::Receipt::journalForm() const {
  return Json{{"name", name},
              {"producer_role", role},
              {"producer_digest", producerDigest},
              {"evidence_digest", evidenceDigest},
              {"ordinal", ordinal}};
}

// The fields carry no lengths, so the zero byte alone keeps neighbours apart: without it "ab", "c"
// and "a", "bc" would hash alike. This needs fields free of zero bytes. Thirteen receipts give 9 +
// 13 * 5 = 74 fields and 73 separators. Changing the order here would make digests already
// journaled stop matching.
std::string V2BrokerLiveGateSet::digestOf(const DigestBinding& binding,
                                          const std::vector<Receipt>& receipts) {
  std::vector<std::string> fields = {
      binding.operation,         binding.brokerSession,     binding.targetDigest,
      binding.generation,        binding.profileDigest,     binding.manifestDigest,
      binding.sourceShareDigest, binding.hostJournalDigest, binding.schemaDigest,
  };
  for (const Receipt& receipt : receipts) {
    fields.insert(fields.end(), {receipt.name, receipt.role, receipt.producerDigest,
                                 receipt.evidenceDigest, std::to_string(receipt.ordinal)});
  }
  std::string joined;
  for (const std::string& field : fields) {
    // Recognises the first field by address, not by value, so a later field with the same text
    // still gets its separator.
    if (&field != &fields.front()) joined.push_back('\0');
    joined += field;
  }
  // The domain and the zero byte after it come from domainSha256Hex.
  return domainSha256Hex(gateSetDomain, joined);
}

std::shared_ptr<V2BrokerLiveGateSet> V2BrokerLiveGateSet::issue(
    const V2BrokerProducerContext& context, const V2SealedCarrierProof& writer,
    const V2SealedCarrierProof& verifier, const V2BrokerSourceAfterObservation& sourceAfter,
    std::string_view hostTopologyDigest, std::string_view hostSourceDigest,
    std::string_view daReleaseDigest) {
  // A context without its manifest has nothing to be checked against.
  requireBound(context.qualifiedManifest != nullptr);
  const V2BrokerQualifiedFrozenManifest& manifest = *context.qualifiedManifest;
  requireBound(!manifest.revoked());
  const IssueInputs in{context,          manifest,       writer, verifier, hostTopologyDigest,
                       hostSourceDigest, daReleaseDigest};
  requireProofsOfThisOperation(in);
  requireSourceOfThisOperation(in, sourceAfter);
  // hostSourceDigest is absent because requireSourceOfThisOperation() has already tested it.
  requireBound(isDigest(context.journalDigest) && isDigest(hostTopologyDigest) &&
               isDigest(daReleaseDigest));

  std::vector<Receipt> receipts = receiptsOf(in);
  const V2CarrierOperationBinding& binding = context.binding;
  // schemaDigest is not named, so its default, the pinned schema digest, is hashed as the ninth
  // text.
  std::string digest = digestOf(
      {
          .operation = binding.operationUUID.lowercase(),
          .brokerSession = binding.brokerSessionUUID.lowercase(),
          .targetDigest = binding.targetDigest,
          .generation = binding.targetGeneration,
          .profileDigest = binding.profileDigest,
          .manifestDigest = binding.manifestDigest,
          .sourceShareDigest = context.sourceShareDigest,
          .hostJournalDigest = context.journalDigest,
      },
      receipts);
  // The receipts are moved away here, so the digest has to be computed before this point.
  return std::make_shared<V2BrokerLiveGateSet>(PrivateTag{}, context, std::move(receipts),
                                               std::move(digest));
}

// Copies the binding's values out of the context, so the set does not depend on the context's
// lifetime.
V2BrokerLiveGateSet::V2BrokerLiveGateSet(PrivateTag, const V2BrokerProducerContext& context,
                                         std::vector<Receipt> receipts, std::string digest)
    : operation_(context.binding.operationUUID),
      brokerSession_(context.binding.brokerSessionUUID),
      targetDigest_(context.binding.targetDigest),
      generation_(context.binding.targetGeneration),
      profileDigest_(context.binding.profileDigest),
      manifestDigest_(context.binding.manifestDigest),
      sourceShareDigest_(context.sourceShareDigest),
      hostJournalDigest_(context.journalDigest),
      receipts_(std::move(receipts)),
      digest_(std::move(digest)) {}

std::vector<Json> V2BrokerLiveGateSet::journalReceipts() const {
  std::vector<Json> forms;
  for (const Receipt& receipt : receipts_) forms.push_back(receipt.journalForm());
  return forms;
}

}  // namespace morve
