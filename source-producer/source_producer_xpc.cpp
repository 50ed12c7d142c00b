/*
 * Defines the wire form of the evidence request and of the broker's reply, and converts both
 * between structs and records. Two schemas bound every field and are joined with the frame limits
 * into one interface that offers a single method. The sender calls record() and the receiver
 * fromRecord(), so a field name has to agree in the schema and in both conversions. A reply cannot
 * carry physical authority: it is written as false and refused when read as true.
 */
#include "source-producer/source_producer_xpc.h"

#include <limits>

#include "platform/xpc_record.h"

namespace morve {

namespace V2AlphaSourceProducerXPC {

namespace {

// The hyphenated text form: 32 hex digits and 4 hyphens.
constexpr std::size_t kUuidBytes = 36;
constexpr std::size_t kDigestBytes = 64;
// Fixed upper-case texts: purposes, phases, trust classes.
constexpr std::size_t kTokenBytes = 64;
// The journal digest travels as the runtime client gave it; the broker
// judges it, the record only keeps it bounded.
constexpr std::size_t kJournalDigestBytes = 256;
// A refusal's reason is an error's text, which may name a path.
constexpr std::size_t kReasonBytes = 8192;

// The limits count bytes, not characters, so a name in UTF-8 can reach its limit with fewer
// characters. The sequence may be 0 here, although the producer's own parser starts at 1; the
// record checks only the form.
XpcRecordSchema makeEvidenceRequestSchema() {
  return {{
      xpcText("operationUUID", kUuidBytes),
      xpcText("purpose", kTokenBytes),
      xpcText("brokerSession", kUuidBytes),
      xpcText("producerNonce", kUuidBytes),
      xpcInteger("journalSequence", 0, std::numeric_limits<std::int64_t>::max()),
      xpcText("journalDigest", kJournalDigestBytes),
      xpcText("sourceClass", kTokenBytes),
      xpcText("sourceBase", maxPathBytes),
      xpcTextList("selectedNames", maxSelectedNames, maxNameBytes),
      xpcText("controlPath", maxPathBytes),
      xpcText("sourceIdentityDigest", kDigestBytes),
      xpcText("sourceShareDigest", kDigestBytes),
      xpcText("inspectionDigest", kDigestBytes),
      xpcBytes("manifestBytes", maxManifestBytes),
      xpcBytes("sourceObservationBytes", maxSnapshotBytes),
      xpcBytes("anchorObservationBytes", maxSnapshotBytes),
  }};
}

// The flags default to false, so a reply that leaves out "accepted" reads as a refusal. The
// session may be absent, but a producer waiting for its own session then does not take the reply
// as qualified.
XpcRecordSchema makeBrokerReplySchema() {
  return {{
      xpcBoolean("accepted").defaulted(false),
      xpcText("reason", kReasonBytes),
      xpcText("phase", kTokenBytes),
      xpcText("sessionID", kUuidBytes).optional(),
      xpcInteger("sequence", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
          .defaulted(0),
      xpcText("journalDigest", kJournalDigestBytes),
      xpcText("trustClass", kTokenBytes),
      xpcBoolean("physicalAuthority").defaulted(false),
      xpcBoolean("productionComplete").defaulted(false),
      xpcBoolean("ready").defaulted(false),
  }};
}

}  // namespace

// Built on the first call, which C++ makes safe across threads, and kept until the program ends,
// so callers may hold the reference. Being local to the function, it does not depend on the order
// in which other files set up their globals.
const XpcRecordSchema& evidenceRequestSchema() {
  static const XpcRecordSchema schema = makeEvidenceRequestSchema();
  return schema;
}

const XpcRecordSchema& brokerReplySchema() {
  static const XpcRecordSchema schema = makeBrokerReplySchema();
  return schema;
}

std::shared_ptr<const XpcInterface> interface() {
  // All callers share this one object. The frame limits bound a whole message, in addition to the
  // limits of its single fields.
  static const std::shared_ptr<const XpcInterface> shared = std::make_shared<const XpcInterface>(
      std::string(interfaceName),
      std::vector<XpcMethod>{XpcMethod{.name = std::string(submitSourceEvidence),
                                       .request = evidenceRequestSchema(),
                                       .reply = brokerReplySchema(),
                                       .maxRequestBytes = maxRequestFrameBytes,
                                       .maxReplyBytes = maxReplyFrameBytes}});
  return shared;
}

}  // namespace V2AlphaSourceProducerXPC

// The three byte fields are wrapped as binary to match xpcBytes in the schema; a plain byte vector
// would turn into a list of numbers.
Json V2AlphaSourceEvidenceRequest::record() const {
  return Json{
      {"operationUUID", operationUUID},
      {"purpose", purpose},
      {"brokerSession", brokerSession},
      {"producerNonce", producerNonce},
      {"journalSequence", journalSequence},
      {"journalDigest", journalDigest},
      {"sourceClass", sourceClass},
      {"sourceBase", sourceBase},
      {"selectedNames", selectedNames},
      {"controlPath", controlPath},
      {"sourceIdentityDigest", sourceIdentityDigest},
      {"sourceShareDigest", sourceShareDigest},
      {"inspectionDigest", inspectionDigest},
      {"manifestBytes", Json::binary(manifestBytes)},
      {"sourceObservationBytes", Json::binary(sourceObservationBytes)},
      {"anchorObservationBytes", Json::binary(anchorObservationBytes)},
  };
}

// Takes the values as they are and does not interpret them: purpose, digests and UUIDs remain
// text, and judging them is left to the receiver.
V2AlphaSourceEvidenceRequest V2AlphaSourceEvidenceRequest::fromRecord(const XpcRecord& record) {
  return {
      .operationUUID = record.text("operationUUID"),
      .purpose = record.text("purpose"),
      .brokerSession = record.text("brokerSession"),
      .producerNonce = record.text("producerNonce"),
      .journalSequence = record.integer("journalSequence"),
      .journalDigest = record.text("journalDigest"),
      .sourceClass = record.text("sourceClass"),
      .sourceBase = record.text("sourceBase"),
      .selectedNames = record.textList("selectedNames"),
      .controlPath = record.text("controlPath"),
      .sourceIdentityDigest = record.text("sourceIdentityDigest"),
      .sourceShareDigest = record.text("sourceShareDigest"),
      .inspectionDigest = record.text("inspectionDigest"),
      .manifestBytes = record.bytes("manifestBytes"),
      .sourceObservationBytes = record.bytes("sourceObservationBytes"),
      .anchorObservationBytes = record.bytes("anchorObservationBytes"),
  };
}

// Writes physicalAuthority as false whatever the member holds, so setting that member has no
// effect on what is sent.
Json V2AlphaBrokerReply::record() const {
  Json out{
      {"accepted", accepted},
      {"reason", reason},
      {"phase", phase},
      {"sequence", sequence},
      {"journalDigest", journalDigest},
      {"trustClass", trustClass},
      {"physicalAuthority", false},
      {"productionComplete", productionComplete},
      {"ready", ready},
  };
  // An unset session is left out altogether rather than sent as null, which fits the optional
  // field in the schema.
  if (sessionID) out["sessionID"] = *sessionID;
  return out;
}

V2AlphaBrokerReply V2AlphaBrokerReply::fromRecord(const XpcRecord& record) {
  // Tested before any other field is taken, so such a reply yields no object at all. The error is
  // an XpcError, which the producer's exchange reports as productionUnavailable.
  if (record.boolean("physicalAuthority")) {
    throw XpcError(XpcErrorCode::malformedRecord, "record.physicalAuthority: a reply never grants physical authority");
  }
  // The authority flag can be a constant here, because a true value has already thrown above.
  return {
      .accepted = record.boolean("accepted"),
      .reason = record.text("reason"),
      .phase = record.text("phase"),
      .sessionID = record.optionalText("sessionID"),
      .sequence = record.integer("sequence"),
      .journalDigest = record.text("journalDigest"),
      .trustClass = record.text("trustClass"),
      .physicalAuthority = false,
      .productionComplete = record.boolean("productionComplete"),
      .ready = record.boolean("ready"),
  };
}

}  // namespace morve
