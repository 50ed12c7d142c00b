/*
 * Converts the broker protocol's records other than the state step between C++ structs and their
 * wire form. For each type a schema fixes the keys, bounds and defaults, record() writes the
 * struct out as Json, and fromRecord() builds it back from an XpcRecord. The three must name the
 * same keys, because nothing ties them together at compile time. Only the progress reply checks
 * its values further while reading; the other readers copy fields as they stand. The capacity,
 * coordinator and authorization hand-offs nest a whole state step under "control" and leave its
 * conversion to V2AlphaBrokerRequest.
 */
#include "core/protocol/broker_operation_records.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "core/source/frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "core/source/source_volume_anchor.h"

namespace morve {

namespace {

namespace bounds = V2BrokerRecordBounds;

// Upper end of the integer fields here. Paired with a lower bound of 0, it shuts out negative
// values and nothing else.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Decimal texts of unsigned 64-bit counts: at most 20 digits.
constexpr std::size_t kCountTextBytes = 20;
// The complete set of stages the progress reader accepts. The comparison is exact and
// case-sensitive, so "copying" is refused. The struct's default stage has to stay in this list, or
// a default reply could not be read back.
constexpr std::array<std::string_view, 5> kStages = {"WAITING", "PREPARING", "FORMATTING", "COPYING", "VERIFYING"};

// Reports a value that has the right wire type but breaks a rule of the record. Because it never
// returns, callers can dereference an optional right after testing it.
[[noreturn]] void refuse(std::string_view why) {
  throw XpcError(XpcErrorCode::malformedRecord, "record: " + std::string(why));
}

// One definition of the nested state step for the three hand-off schemas, so its key and shape
// cannot drift apart between them. The readers fetch it back with record("control").
XpcField controlField() { return xpcRecord("control", V2AlphaBrokerRequest::schema()); }

}  // namespace

// ---------------------------------------------------------------- progress

const XpcRecordSchema& V2AlphaVisualProgressReply::schema() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this initialization run once even when threads race for it.
  static const XpcRecordSchema schema{{
      xpcText("stage", bounds::tokenBytes),
      xpcText("completedBytes", kCountTextBytes),
      xpcText("totalBytes", kCountTextBytes),
  }};
  return schema;
}

// std::to_string gives plain digits without sign or padding. The largest count,
// 18446744073709551615, has exactly 20 digits and so just fits kCountTextBytes. The counts are not
// compared here; their order is checked only on reading.
Json V2AlphaVisualProgressReply::record() const {
  return {{"stage", stage}, {"completedBytes", std::to_string(completedBytes)}, {"totalBytes", std::to_string(totalBytes)}};
}

// Checks run in a fixed order: stage, completed count, total count, then the relation between the
// counts. With several bad fields, the error names the first one met.
V2AlphaVisualProgressReply V2AlphaVisualProgressReply::fromRecord(const XpcRecord& record) {
  std::string stage = record.text("stage");
  bool known = false;
  for (const std::string_view candidate : kStages) known = known || stage == candidate;
  if (!known) refuse("stage is not one of the five stages");
  const std::optional<std::uint64_t> completed = parseStrictDecimal(record.text("completedBytes"));
  // An empty optional means the text did not parse. It must be ruled out before the dereferences
  // below, which would otherwise be undefined behaviour.
  if (!completed) refuse("completedBytes is not an unsigned 64-bit decimal");
  const std::optional<std::uint64_t> total = parseStrictDecimal(record.text("totalBytes"));
  if (!total) refuse("totalBytes is not an unsigned 64-bit decimal");
  // Equal counts pass, so 0 of 0 and 100 of 100 both read, while 101 completed of 100 is refused.
  // A consumer can therefore subtract completed from total without wrapping, but must still allow
  // for a total of 0 before dividing.
  if (*total < *completed) refuse("totalBytes is below completedBytes");
  return {.stage = std::move(stage), .completedBytes = *completed, .totalBytes = *total};
}

// ---------------------------------------------------------------- challenge

V2AlphaSourceChallengeReply V2AlphaSourceChallengeReply::rejection(std::string reason) {
  // Apart from the reason, this equals a default-constructed reply, so no nonce or journal
  // position goes out with a refusal.
  return {.accepted = false, .nonce = "", .reason = std::move(reason), .journalSequence = 0, .journalDigest = ""};
}

const XpcRecordSchema& V2AlphaSourceChallengeReply::schema() {
  // A missing "accepted" reads as false, so an incomplete reply cannot pass for a granted
  // challenge. The nonce and reason have no default, which is why a rejection still writes its
  // nonce as an empty text.
  static const XpcRecordSchema schema{{
      xpcBoolean("accepted").defaulted(false),
      xpcText("nonce", bounds::identifierBytes),
      xpcText("reason", bounds::reasonBytes),
      xpcInteger("journalSequence", 0, kInt64Max).defaulted(0),
      xpcText("journalDigest", bounds::digestBytes).defaulted(""),
  }};
  return schema;
}

Json V2AlphaSourceChallengeReply::record() const {
  return {{"accepted", accepted},
          {"nonce", nonce},
          {"reason", reason},
          {"journalSequence", journalSequence},
          {"journalDigest", journalDigest}};
}

// Fields are not checked against each other: whether an accepted reply carries a usable nonce or
// digest is left to the caller.
V2AlphaSourceChallengeReply V2AlphaSourceChallengeReply::fromRecord(const XpcRecord& record) {
  return {.accepted = record.boolean("accepted"),
          .nonce = record.text("nonce"),
          .reason = record.text("reason"),
          .journalSequence = record.integer("journalSequence"),
          .journalDigest = record.text("journalDigest")};
}

// ---------------------------------------------------------------- live operation

const XpcRecordSchema& V2AlphaSourceAfterPrepareRequest::schema() {
  static const XpcRecordSchema schema{{
      xpcText("operationUUID", bounds::identifierBytes),
      xpcText("brokerSession", bounds::identifierBytes),
  }};
  return schema;
}

Json V2AlphaSourceAfterPrepareRequest::record() const {
  return {{"operationUUID", operationUUID}, {"brokerSession", brokerSession}};
}

// Takes both texts unparsed. The schema bounds their length, but nothing here proves that they are
// UUIDs.
V2AlphaSourceAfterPrepareRequest V2AlphaSourceAfterPrepareRequest::fromRecord(const XpcRecord& record) {
  return {.operationUUID = record.text("operationUUID"), .brokerSession = record.text("brokerSession")};
}

// ---------------------------------------------------------------- evidence

const XpcRecordSchema& V2AlphaSourceEvidenceRequest::schema() {
  // Only journalSequence has a default. The list bound gives the number of names first, then the
  // bytes per name: at most 64 names of 1024 bytes, or 65536 bytes in total.
  static const XpcRecordSchema schema{{
      xpcText("operationUUID", bounds::identifierBytes),
      xpcText("purpose", bounds::tokenBytes),
      xpcText("brokerSession", bounds::identifierBytes),
      xpcText("producerNonce", bounds::identifierBytes),
      xpcInteger("journalSequence", 0, kInt64Max).defaulted(0),
      xpcText("journalDigest", bounds::digestBytes),
      xpcText("sourceClass", bounds::tokenBytes),
      xpcText("sourceBase", bounds::pathBytes),
      xpcTextList("selectedNames", bounds::maxNames, bounds::nameBytes),
      xpcText("controlPath", bounds::pathBytes),
      xpcText("sourceIdentityDigest", bounds::digestBytes),
      xpcText("sourceShareDigest", bounds::digestBytes),
      xpcText("inspectionDigest", bounds::digestBytes),
      // Each at most its producer's own limit.
      xpcBytes("manifestBytes", static_cast<std::size_t>(V2FrozenManifestInspection::maxManifestBytes)),
      xpcBytes("sourceObservationBytes", V2SourceShareContract::maxSnapshotBytes),
      xpcBytes("anchorObservationBytes", V2NativeSourceVolumeAnchor::maxSnapshotBytes),
  }};
  return schema;
}

// The three byte fields are wrapped as binary values to match their xpcBytes entries in the
// schema. Digests and paths travel as ordinary texts.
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

V2AlphaSourceEvidenceRequest V2AlphaSourceEvidenceRequest::fromRecord(const XpcRecord& record) {
  // The outer braces initialize the derived struct and the inner ones its V2SourceEvidenceRequest
  // base, which owns all these members. Designators must follow the base's declaration order, so
  // reordering its members means reordering this list.
  return {{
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
  }};
}

// ---------------------------------------------------------------- capacity

const XpcRecordSchema& V2AlphaBrokerCapacityRequest::schema() {
  // The wire key is "bsdLocator" although the member is wholeDiskLocator. Schema, writer and
  // reader must all use the wire key.
  static const XpcRecordSchema schema{{controlField(), xpcText("bsdLocator", bounds::locatorBytes)}};
  return schema;
}

Json V2AlphaBrokerCapacityRequest::record() const {
  return {{"control", control.record()}, {"bsdLocator", wholeDiskLocator}};
}

V2AlphaBrokerCapacityRequest V2AlphaBrokerCapacityRequest::fromRecord(const XpcRecord& record) {
  // Reading the nested step only copies its fields. Its UUIDs, profile version and sequence are
  // not judged until V2AlphaBrokerRequest::message() is called on control.
  return {.control = V2AlphaBrokerRequest::fromRecord(record.record("control")),
          .wholeDiskLocator = record.text("bsdLocator")};
}

// ---------------------------------------------------------------- coordinator

const XpcRecordSchema& V2AlphaBrokerCoordinatorHandoff::schema() {
  // Both read-only flags default to false, so a sender that omits one is never taken to have
  // claimed a read-only share.
  static const XpcRecordSchema schema{{
      controlField(),
      xpcText("sourceIdentityDigest", bounds::digestBytes),
      xpcText("payloadPolicyDigest", bounds::digestBytes),
      xpcText("sourceClass", bounds::tokenBytes),
      xpcText("sourceBase", bounds::pathBytes),
      xpcTextList("selectedNames", bounds::maxNames, bounds::nameBytes),
      xpcText("controlPath", bounds::pathBytes),
      xpcText("shareDigest", bounds::digestBytes),
      xpcBoolean("payloadReadOnly").defaulted(false),
      xpcBoolean("controlReadOnly").defaulted(false),
      // A count of devices: never negative.
      xpcInteger("networkDeviceCount", 0, kInt64Max).defaulted(0),
  }};
  return schema;
}

// The identity and policy digests appear here and again inside control, and shareDigest sits
// beside the step's own sourceShareDigest. Both copies are written as held, without comparing
// them.
Json V2AlphaBrokerCoordinatorHandoff::record() const {
  return {{"control", control.record()},
          {"sourceIdentityDigest", sourceIdentityDigest},
          {"payloadPolicyDigest", payloadPolicyDigest},
          {"sourceClass", sourceClass},
          {"sourceBase", sourceBase},
          {"selectedNames", selectedNames},
          {"controlPath", controlPath},
          {"shareDigest", shareDigest},
          {"payloadReadOnly", payloadReadOnly},
          {"controlReadOnly", controlReadOnly},
          {"networkDeviceCount", networkDeviceCount}};
}

// Does not compare the outer digests with those inside control, so code that relies on their
// agreement has to check it.
V2AlphaBrokerCoordinatorHandoff V2AlphaBrokerCoordinatorHandoff::fromRecord(const XpcRecord& record) {
  return {.control = V2AlphaBrokerRequest::fromRecord(record.record("control")),
          .sourceIdentityDigest = record.text("sourceIdentityDigest"),
          .payloadPolicyDigest = record.text("payloadPolicyDigest"),
          .sourceClass = record.text("sourceClass"),
          .sourceBase = record.text("sourceBase"),
          .selectedNames = record.textList("selectedNames"),
          .controlPath = record.text("controlPath"),
          .shareDigest = record.text("shareDigest"),
          .payloadReadOnly = record.boolean("payloadReadOnly"),
          .controlReadOnly = record.boolean("controlReadOnly"),
          .networkDeviceCount = record.integer("networkDeviceCount")};
}

// ---------------------------------------------------------------- authorization

const XpcRecordSchema& V2AlphaBrokerAuthorizationHandoff::schema() {
  // The form's bound here is an upper limit, not an exact size: a 40-byte form fits the 256 bytes
  // and still reads.
  static const XpcRecordSchema schema{{
      controlField(),
      xpcText("bsdLocator", bounds::locatorBytes),
      xpcBytes("externalForm", bounds::externalFormBytes),
  }};
  return schema;
}

Json V2AlphaBrokerAuthorizationHandoff::record() const {
  return {{"control", control.record()},
          {"bsdLocator", wholeDiskLocator},
          {"externalForm", Json::binary(externalForm)}};
}

// Returns the form with whatever length arrived, so a caller must check the length before treating
// it as a fixed-size value.
V2AlphaBrokerAuthorizationHandoff V2AlphaBrokerAuthorizationHandoff::fromRecord(const XpcRecord& record) {
  return {.control = V2AlphaBrokerRequest::fromRecord(record.record("control")),
          .wholeDiskLocator = record.text("bsdLocator"),
          .externalForm = record.bytes("externalForm")};
}

}  // namespace morve
