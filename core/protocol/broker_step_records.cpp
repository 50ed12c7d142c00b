/*
 * Converts the state-step request and its reply between structs, wire records and the broker
 * core's own types. A request goes from XpcRecord through fromRecord(), which only copies, to
 * message(), which parses and range-checks the values the core needs in stronger types. A core
 * result goes back through fromResult(), or rejection() when there is none to report, and then
 * record(). The reply's fromRecord() is the strict side for clients: it refuses claims of
 * authority or completion that the rest of the record does not support.
 */
#include "core/protocol/broker_step_records.h"

#include <limits>

#include "core/model/broker_error.h"
#include "core/model/broker_phase.h"
#include "core/model/journal_texts.h"
#include "platform/uuid.h"

namespace morve {

namespace {

namespace bounds = V2BrokerRecordBounds;

// With both limits the schemas take any signed 64-bit value. A sequence of -5 therefore reads as a
// record and is refused later by message(), with the broker's own error rather than a record
// error.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kRejectedPhase = "REJECTED";
constexpr std::string_view kUnqualifiedTrust = "DEV_UNQUALIFIED";

// The session is optional rather than defaulted, which keeps "no session" apart from an empty
// text. Absence becomes nullopt and is allowed by message(); an empty text counts as present and
// fails to parse.
XpcRecordSchema makeRequestSchema() {
  return {{
      xpcInteger("version", kInt64Min, kInt64Max).defaulted(0),
      xpcText("operationUUID", bounds::identifierBytes),
      xpcText("targetTokenDigest", bounds::digestBytes),
      xpcText("targetGeneration", bounds::digestBytes),
      xpcText("profileID", bounds::digestBytes),
      xpcInteger("profileVersion", kInt64Min, kInt64Max).defaulted(0),
      xpcText("profileDigest", bounds::digestBytes),
      xpcText("manifestDigest", bounds::digestBytes),
      xpcText("sourceJournalAnchor", bounds::digestBytes),
      xpcText("sourceIdentityDigest", bounds::digestBytes).defaulted(""),
      xpcText("payloadPolicyDigest", bounds::digestBytes).defaulted(""),
      xpcText("sourceShareDigest", bounds::digestBytes).defaulted(""),
      xpcText("volumeLabelHex", bounds::digestBytes).defaulted(""),
      xpcText("volumeLabelCapacityEvidenceSHA256", bounds::digestBytes).defaulted(""),
      xpcText("sessionID", bounds::identifierBytes).optional(),
      xpcInteger("sequence", kInt64Min, kInt64Max).defaulted(0),
      xpcText("phase", bounds::tokenBytes),
      xpcText("journalState", bounds::tokenBytes),
      xpcText("journalDigest", bounds::digestBytes),
  }};
}

// All four flags default to false, so a missing key never grants anything. If productionComplete
// is sent without ready, the two differ and fromRecord() refuses the reply.
XpcRecordSchema makeReplySchema() {
  return {{
      xpcBoolean("accepted").defaulted(false),
      xpcText("reason", bounds::reasonBytes),
      xpcText("phase", bounds::tokenBytes),
      xpcText("sessionID", bounds::identifierBytes).optional(),
      xpcInteger("sequence", kInt64Min, kInt64Max).defaulted(0),
      xpcText("journalDigest", bounds::digestBytes),
      xpcText("trustClass", bounds::tokenBytes),
      xpcBoolean("physicalAuthority").defaulted(false),
      xpcBoolean("productionComplete").defaulted(false),
      xpcBoolean("ready").defaulted(false),
  }};
}

// The single failure exit of message(). Every refusal there carries the same code, so the caller
// cannot tell which field was at fault.
[[noreturn]] void invalidRequest() { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); }

// For replies that are well formed on the wire but contradict themselves; the text says which rule
// was broken.
[[noreturn]] void refuseReply(std::string_view why) {
  throw XpcError(XpcErrorCode::malformedRecord, "record: " + std::string(why));
}

Uuid parseOrRefuse(std::string_view text) {
  const std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed) invalidRequest();
  return *parsed;
}

// The two reasons under which fromRecord() believes a completion claim. The match is exact, so
// changing either constant's text on one side only would make the other side refuse completed
// runs.
bool isReplayedTerminalReason(std::string_view reason) {
  return reason == kLiveGatesDurableAndReplayedReason || reason == kDurableLiveTerminalReplayedReason;
}

}  // namespace

const XpcRecordSchema& V2AlphaBrokerRequest::schema() {
  static const XpcRecordSchema schema = makeRequestSchema();
  return schema;
}

// Leaves the session out of the initial list, since it is the one key that may be missing.
Json V2AlphaBrokerRequest::record() const {
  Json out{
      {"version", version},
      {"operationUUID", operationUUID},
      {"targetTokenDigest", targetTokenDigest},
      {"targetGeneration", targetGeneration},
      {"profileID", profileID},
      {"profileVersion", profileVersion},
      {"profileDigest", profileDigest},
      {"manifestDigest", manifestDigest},
      {"sourceJournalAnchor", sourceJournalAnchor},
      {"sourceIdentityDigest", sourceIdentityDigest},
      {"payloadPolicyDigest", payloadPolicyDigest},
      {"sourceShareDigest", sourceShareDigest},
      {"volumeLabelHex", volumeLabelHex},
      {"volumeLabelCapacityEvidenceSHA256", volumeLabelCapacityEvidenceSHA256},
      {"sequence", sequence},
      {"phase", phase},
      {"journalState", journalState},
      {"journalDigest", journalDigest},
  };
  // Adds the key only when a session is held, so that reading the record back gives nullopt again.
  // A session holding an empty text is still written.
  if (sessionID) out["sessionID"] = *sessionID;
  return out;
}

// Copies without judging, so a reader can hold and report a request that message() would refuse.
V2AlphaBrokerRequest V2AlphaBrokerRequest::fromRecord(const XpcRecord& record) {
  return {
      .version = record.integer("version"),
      .operationUUID = record.text("operationUUID"),
      .targetTokenDigest = record.text("targetTokenDigest"),
      .targetGeneration = record.text("targetGeneration"),
      .profileID = record.text("profileID"),
      .profileVersion = record.integer("profileVersion"),
      .profileDigest = record.text("profileDigest"),
      .manifestDigest = record.text("manifestDigest"),
      .sourceJournalAnchor = record.text("sourceJournalAnchor"),
      .sourceIdentityDigest = record.text("sourceIdentityDigest"),
      .payloadPolicyDigest = record.text("payloadPolicyDigest"),
      .sourceShareDigest = record.text("sourceShareDigest"),
      .volumeLabelHex = record.text("volumeLabelHex"),
      .volumeLabelCapacityEvidenceSHA256 = record.text("volumeLabelCapacityEvidenceSHA256"),
      .sessionID = record.optionalText("sessionID"),
      .sequence = record.integer("sequence"),
      .phase = record.text("phase"),
      .journalState = record.text("journalState"),
      .journalDigest = record.text("journalDigest"),
  };
}

// Builds the core's message or throws, never returning a partial one. The protocol version,
// digests, phase and journal texts pass through unchanged, so the receiver of the message must
// validate them.
V2BrokerMessage V2AlphaBrokerRequest::message() const {
  const Uuid operation = parseOrRefuse(operationUUID);
  std::optional<Uuid> session;
  if (sessionID) session = parseOrRefuse(*sessionID);
  // Must come before the narrowing cast below: 4294967296 would otherwise turn into profile
  // version 0. The limit is widened to int64_t so that the comparison stays signed and -1 fails
  // the first test.
  if (profileVersion < 1 || profileVersion > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    invalidRequest();
  }
  // Guards the unsigned cast below, where -1 would become 18446744073709551615. Zero is refused
  // too, so the lowest sequence passed on is 1.
  if (sequence < 1) invalidRequest();
  V2BrokerBinding binding{
      .operationUUID = operation,
      .targetTokenDigest = targetTokenDigest,
      .targetGeneration = targetGeneration,
      .profileID = profileID,
      .profileVersion = static_cast<std::uint32_t>(profileVersion),
      .profileDigest = profileDigest,
      .manifestDigest = manifestDigest,
      .sourceJournalAnchor = sourceJournalAnchor,
      .sourceIdentityDigest = sourceIdentityDigest,
      .payloadPolicyDigest = payloadPolicyDigest,
      .sourceShareDigest = sourceShareDigest,
      .volumeLabelHex = volumeLabelHex,
      .volumeLabelCapacityEvidenceSHA256 = volumeLabelCapacityEvidenceSHA256,
  };
  return V2BrokerMessage{
      .protocolVersion = version,
      .binding = std::move(binding),
      .sessionID = session,
      .sequence = static_cast<std::uint64_t>(sequence),
      .phase = phase,
      .journalState = journalState,
      .journalDigest = journalDigest,
  };
}

V2AlphaBrokerReply V2AlphaBrokerReply::fromResult(const V2BrokerResult& result) {
  // Every condition must hold for completion to be reported. An accepted result with a 63-byte
  // digest still goes out as accepted, but with both completion flags false. The reason is not
  // part of this test; fromRecord() checks it on the reading side.
  const bool complete = result.accepted() && result.productionComplete() && result.ready() &&
                        result.trustClass() == V2BrokerTrustClass::productionSigned &&
                        result.phase() == kLiveSuccessTerminalPhase && !result.sessionID() &&
                        result.journalDigest().size() == 64;
  // One value feeds both completion flags, so a reply made here always meets the reader's rule
  // that they agree. The session is written in lowercase, giving one spelling for text comparison.
  return {
      .accepted = result.accepted(),
      .reason = result.reason(),
      .phase = result.phase(),
      .sessionID = result.sessionID() ? std::optional(result.sessionID()->lowercase()) : std::nullopt,
      // A journal sequence never reaches 2^63 (the core refuses to append there).
      .sequence = static_cast<std::int64_t>(result.sequence()),
      .journalDigest = result.journalDigest(),
      .trustClass = std::string(text(result.trustClass())),
      .physicalAuthority = false,
      .productionComplete = complete,
      .ready = complete,
  };
}

V2AlphaBrokerReply V2AlphaBrokerReply::rejection(std::string reason) {
  // The initializer stops at the trust class; the remaining flags take their in-class default of
  // false.
  return {.accepted = false,
          .reason = std::move(reason),
          .phase = std::string(kRejectedPhase),
          .sessionID = std::nullopt,
          .sequence = 0,
          .journalDigest = "",
          .trustClass = std::string(kUnqualifiedTrust)};
}

const XpcRecordSchema& V2AlphaBrokerReply::schema() {
  static const XpcRecordSchema schema = makeReplySchema();
  return schema;
}

// Authority is a literal false, so a reply whose field was set to true does not compare equal to
// itself after a round trip. The completion flags are written as held, and a pair that differs is
// refused on reading.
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
  // As in the request, no session means no key, not an empty text.
  if (sessionID) out["sessionID"] = *sessionID;
  return out;
}

// Tests the authority claim before building anything, so such a record is refused even when the
// rest of it is in order.
V2AlphaBrokerReply V2AlphaBrokerReply::fromRecord(const XpcRecord& record) {
  if (record.boolean("physicalAuthority")) refuseReply("a reply never grants physical authority");
  const bool productionComplete = record.boolean("productionComplete");
  // Once this passes, one variable stands for both flags, which is why ready is filled from
  // productionComplete below.
  if (productionComplete != record.boolean("ready")) refuseReply("productionComplete and ready differ");
  V2AlphaBrokerReply reply{
      .accepted = record.boolean("accepted"),
      .reason = record.text("reason"),
      .phase = record.text("phase"),
      .sessionID = record.optionalText("sessionID"),
      .sequence = record.integer("sequence"),
      .journalDigest = record.text("journalDigest"),
      .trustClass = record.text("trustClass"),
      .physicalAuthority = false,
      .productionComplete = productionComplete,
      .ready = productionComplete,
  };
  // Only a completion claim needs proof. A rejection or an intermediate step has both flags false
  // and is returned with its phase, reason and digest unchecked.
  if (productionComplete) {
    // Accepted, phase, trust class, reason and digest must all fit at once. The digest is tested
    // for its length of 64 only, not for its characters or for matching any journal.
    const bool proven = reply.accepted && reply.phase == kLiveSuccessTerminalPhase &&
                        reply.trustClass == text(V2BrokerTrustClass::productionSigned) &&
                        isReplayedTerminalReason(reply.reason) && reply.journalDigest.size() == 64;
    if (!proven) refuseReply("a completed production run without the shape of a durable live success");
  }
  return reply;
}

}  // namespace morve
