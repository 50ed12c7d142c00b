/*
 * Defines the wire schemas of the carrier rendezvous records and converts each record between its
 * struct, JSON and a received XpcRecord. Both ends use the same three steps: recordSchema states
 * keys, types and bounds, record writes the JSON, and fromRecord reads a record back. The requests
 * are copied field by field, since their schemas make every key required. The replies have
 * optional keys, so their fromRecord also checks which keys may appear together and throws
 * malformedRecord when the combination is wrong. The interface function ties the schemas to the
 * four methods with their frame sizes and descriptor counts.
 */
#include "core/protocol/carrier_xpc_records.h"

#include <limits>
#include <utility>

#include "core/protocol/broker_step_records.h"

namespace morve {

namespace {

namespace bounds = V2BrokerRecordBounds;
namespace carrierXpc = V2AlphaCarrierRendezvousXPC;

// Room for every text at its bound, escaped.
constexpr std::size_t kRequestFrameBytes = 16 * 1024;
// Allows four characters for every three transcript bytes, plus 16 KiB for the other fields: 65536
// / 3 * 4 is 87380, and with 16384 added the frame holds 103764 bytes. The division rounds down,
// and the added room covers the few characters lost. Raising maxProbeTranscriptBytes raises this
// with it.
constexpr std::size_t kFinishFrameBytes = carrierXpc::maxProbeTranscriptBytes / 3 * 4 + 16 * 1024;
constexpr std::size_t kReplyFrameBytes = 64 * 1024;
// Every root name and path at its bound, each byte possibly escaped.
constexpr std::size_t kRegistrationReplyFrameBytes = 4 * 1024 * 1024;
// The entry list is the bulk of this reply: 256 entries with 512 bytes of name and 16 of kind come
// to 135168 bytes before keys and punctuation. Raising maxProbeEntries or the name bound must keep
// the sum below this.
constexpr std::size_t kFinishReplyFrameBytes = 1024 * 1024;
// A whole-disk entry name is 1 to 255 bytes, in hexadecimal.
constexpr std::size_t kEntryNameHexBytes = 512;
constexpr std::size_t kEntryKindBytes = 16;
// For numbers sent as text; the largest unsigned 64-bit value has 20 digits and fits.
constexpr std::size_t kNumberBytes = 32;

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Throws the same error code as a record that does not fit its schema, so a caller sees one kind
// of failure for both; only the text after "record: " tells which rule broke.
[[noreturn]] void refuseReply(const std::string& why) {
  throw XpcError(XpcErrorCode::malformedRecord, "record: " + why);
}

// Any integer that fits 32 bits: a version other than 1 is the broker's to
// refuse with its own reason.
XpcField schemaField() { return xpcInteger("schema", kInt32Min, kInt32Max); }

// The fields shared by the carrier probe and the registration request. The key names are repeated
// in bindingRecord and readBinding, so a key added or renamed here must change in both, or the two
// ends stop agreeing.
std::vector<XpcField> bindingFields() {
  return {schemaField(),
          xpcText("operation_uuid", bounds::identifierBytes),
          xpcText("broker_session_uuid", bounds::identifierBytes),
          xpcText("target_digest", bounds::digestBytes),
          xpcText("target_generation", bounds::digestBytes),
          xpcText("profile_digest", bounds::digestBytes),
          xpcText("manifest_digest", bounds::digestBytes)};
}

// The keys that open each reply of this service. The reason is optional because an accepted reply
// may leave it out; the readers turn a missing one into an empty string.
std::vector<XpcField> replyHead() {
  return {xpcBoolean("accepted"), xpcText("reason", bounds::reasonBytes).optional(),
          xpcBoolean("physical_authority")};
}

// Called first in each reply's fromRecord, so a reply claiming authority is thrown out before any
// of its other values is used.
void requireNoAuthority(const XpcRecord& record) {
  if (record.boolean("physical_authority")) refuseReply("a reply never grants physical authority");
}

// Works for both request types because they name their binding members alike. The registration
// adds its role to the result afterwards.
template <typename Request>
Json bindingRecord(const Request& request) {
  return Json{{"schema", request.schema},
              {"operation_uuid", request.operationUUID},
              {"broker_session_uuid", request.brokerSessionUUID},
              {"target_digest", request.targetDigest},
              {"target_generation", request.targetGeneration},
              {"profile_digest", request.profileDigest},
              {"manifest_digest", request.manifestDigest}};
}

// Copies the texts as received and parses neither UUIDs nor digests. The schema version is taken
// as sent too, so a value other than 1 reaches the code that handles the request.
template <typename Request>
void readBinding(const XpcRecord& record, Request& request) {
  request.schema = record.integer("schema");
  request.operationUUID = record.text("operation_uuid");
  request.brokerSessionUUID = record.text("broker_session_uuid");
  request.targetDigest = record.text("target_digest");
  request.targetGeneration = record.text("target_generation");
  request.profileDigest = record.text("profile_digest");
  request.manifestDigest = record.text("manifest_digest");
}

// Leaves request.schema at its default, the current version. The UUIDs are written in lowercase
// and the digests are copied unchanged, so a comparison of the resulting texts depends on that
// spelling.
template <typename Request>
void fillBinding(const V2CarrierOperationBinding& binding, Request& request) {
  request.operationUUID = binding.operationUUID.lowercase();
  request.brokerSessionUUID = binding.brokerSessionUUID.lowercase();
  request.targetDigest = binding.targetDigest;
  request.targetGeneration = binding.targetGeneration;
  request.profileDigest = binding.profileDigest;
  request.manifestDigest = binding.manifestDigest;
}

// The descriptor count defaults to zero, so a method that carries a descriptor has to say so, as
// registerCarrier does with its 1.
XpcMethod method(std::string_view name, const XpcRecordSchema& request, const XpcRecordSchema& reply,
                 std::size_t maxRequestBytes, std::size_t maxReplyBytes, std::size_t descriptors = 0) {
  return XpcMethod{.name = std::string(name),
                   .request = request,
                   .reply = reply,
                   .maxRequestBytes = maxRequestBytes,
                   .maxReplyBytes = maxReplyBytes,
                   .maxRequestDescriptors = descriptors};
}

}  // namespace

namespace V2AlphaCarrierRendezvousXPC {

// The interface is built on the first call and shared by later callers; the language makes that
// first initialisation thread-safe. The schemas come from functions with their own static locals,
// so nothing here depends on the order in which source files are initialised. The probe and the
// registration share a reply schema but not a frame size, since only a registration reply carries
// the payload roots.
std::shared_ptr<const XpcInterface> interface() {
  static const std::shared_ptr<const XpcInterface> shared = std::make_shared<const XpcInterface>(
      std::string(interfaceName),
      std::vector<XpcMethod>{
          method(beginReadOnlyProbe, V2ReadOnlyProbeBeginRequest::recordSchema(),
                 V2ReadOnlyProbeBeginReply::recordSchema(), kRequestFrameBytes, kReplyFrameBytes),
          method(finishReadOnlyProbe, V2ReadOnlyProbeFinishRequest::recordSchema(),
                 V2ReadOnlyProbeFinishReply::recordSchema(), kFinishFrameBytes, kFinishReplyFrameBytes),
          method(probeCarrier, V2CarrierProbeRequest::recordSchema(), V2CarrierRendezvousReply::recordSchema(),
                 kRequestFrameBytes, kReplyFrameBytes),
          method(registerCarrier, V2CarrierRegistrationRequest::recordSchema(),
                 V2CarrierRendezvousReply::recordSchema(), kRequestFrameBytes, kRegistrationReplyFrameBytes, 1),
      });
  return shared;
}

}  // namespace V2AlphaCarrierRendezvousXPC

// ---------------------------------------------------------------- carrier probe

V2CarrierProbeRequest V2CarrierProbeRequest::forBinding(const V2CarrierOperationBinding& binding) {
  V2CarrierProbeRequest request;
  fillBinding(binding, request);
  return request;
}

// The schema is built on first use and kept for the rest of the program, so the returned reference
// may be held. The other recordSchema functions work the same way.
const XpcRecordSchema& V2CarrierProbeRequest::recordSchema() {
  static const XpcRecordSchema schema{bindingFields()};
  return schema;
}

Json V2CarrierProbeRequest::record() const { return bindingRecord(*this); }

V2CarrierProbeRequest V2CarrierProbeRequest::fromRecord(const XpcRecord& record) {
  V2CarrierProbeRequest request;
  readBinding(record, request);
  return request;
}

// ---------------------------------------------------------------- registration

V2CarrierRegistrationRequest V2CarrierRegistrationRequest::forBinding(const V2CarrierOperationBinding& binding,
                                                                      std::string role) {
  V2CarrierRegistrationRequest request;
  fillBinding(binding, request);
  request.role = std::move(role);
  return request;
}

// Starts from the binding fields and appends a required role. The schema limits only the length of
// the role; which roles are admitted is not decided here.
const XpcRecordSchema& V2CarrierRegistrationRequest::recordSchema() {
  static const XpcRecordSchema schema = [] {
    XpcRecordSchema made{bindingFields()};
    made.fields.push_back(xpcText("role", bounds::tokenBytes));
    return made;
  }();
  return schema;
}

Json V2CarrierRegistrationRequest::record() const {
  Json out = bindingRecord(*this);
  out["role"] = role;
  return out;
}

V2CarrierRegistrationRequest V2CarrierRegistrationRequest::fromRecord(const XpcRecord& record) {
  V2CarrierRegistrationRequest request;
  readBinding(record, request);
  request.role = record.text("role");
  return request;
}

// ---------------------------------------------------------------- probe and registration reply

V2CarrierRendezvousReply V2CarrierRendezvousReply::refusal(std::string reason) {
  // accepted keeps its default of false and the optional members stay empty, which is the shape
  // fromRecord demands of a refusal.
  V2CarrierRendezvousReply reply;
  reply.reason = std::move(reason);
  return reply;
}

// One schema serves three shapes: a refusal, an accepted probe and an accepted registration. It
// can only say that a key may be missing, so the keys after the head are all optional here, and
// fromRecord checks which of them belong together.
const XpcRecordSchema& V2CarrierRendezvousReply::recordSchema() {
  static const XpcRecordSchema schema = [] {
    XpcRecordSchema made{replyHead()};
    for (XpcField field : {xpcText("operation_uuid", bounds::identifierBytes),
                           xpcText("broker_session_uuid", bounds::identifierBytes),
                           xpcText("rendezvous_nonce", bounds::identifierBytes),
                           xpcText("source_share_digest", bounds::digestBytes),
                           xpcText("payload_tag", bounds::tokenBytes),
                           xpcTextMap("payload_roots", carrierXpc::maxPayloadRoots, bounds::nameBytes,
                                      bounds::pathBytes),
                           xpcText("control_path", bounds::pathBytes)}) {
      made.fields.push_back(field.optional());
    }
    return made;
  }();
  return schema;
}

// Writes the reason even when it is empty, unlike the begin and finish replies, which drop an
// empty reason from an accepted reply. The authority flag is a constant and not a member, so no
// caller can set it.
Json V2CarrierRendezvousReply::record() const {
  Json out{{"accepted", accepted}, {"reason", reason}, {"physical_authority", false}};
  const auto put = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("operation_uuid", operationUUID);
  put("broker_session_uuid", brokerSessionUUID);
  put("rendezvous_nonce", rendezvousNonce);
  put("source_share_digest", sourceShareDigest);
  put("payload_tag", payloadTag);
  // Tests whether the map is set, not whether it has entries: an empty map is still written and
  // counts as present when read back.
  if (payloadRoots) out["payload_roots"] = *payloadRoots;
  put("control_path", controlPath);
  return out;
}

// Reads the values first and then checks the combination of keys. Presence is what counts: an
// empty text in a key still counts as that key being there.
V2CarrierRendezvousReply V2CarrierRendezvousReply::fromRecord(const XpcRecord& record) {
  requireNoAuthority(record);
  V2CarrierRendezvousReply reply;
  reply.accepted = record.boolean("accepted");
  reply.reason = record.optionalText("reason").value_or("");
  reply.operationUUID = record.optionalText("operation_uuid");
  reply.brokerSessionUUID = record.optionalText("broker_session_uuid");
  reply.rendezvousNonce = record.optionalText("rendezvous_nonce");
  reply.sourceShareDigest = record.optionalText("source_share_digest");
  reply.payloadTag = record.optionalText("payload_tag");
  if (record.has("payload_roots")) reply.payloadRoots = record.textMap("payload_roots");
  reply.controlPath = record.optionalText("control_path");
  if (reply.accepted && (!reply.operationUUID || !reply.brokerSessionUUID)) {
    refuseReply("an accepted reply names its operation and session");
  }
  // True as soon as one of the five registration keys is present; the next check then asks for the
  // other four. An accepted reply with only control_path besides its UUIDs is refused, while one
  // with none of the five passes as a probe reply. The caller of a registration must therefore
  // look at the optional members before using them.
  const bool registration = reply.rendezvousNonce || reply.sourceShareDigest || reply.payloadTag ||
                            reply.payloadRoots || reply.controlPath;
  if (registration && !(reply.rendezvousNonce && reply.sourceShareDigest && reply.payloadTag &&
                        reply.payloadRoots && reply.controlPath)) {
    refuseReply("a registration reply holds all of its keys");
  }
  // Must cover each optional member above: a key added to the reply but not to this test or to
  // registration could arrive with a refusal unnoticed.
  if (!reply.accepted && (reply.operationUUID || reply.brokerSessionUUID || registration)) {
    refuseReply("a refusal carries nothing but its reason");
  }
  return reply;
}

// ---------------------------------------------------------------- read-only probe begin

const XpcRecordSchema& V2ReadOnlyProbeBeginRequest::recordSchema() {
  // The key bsd_locator fills the member wholeDiskLocator; the other keys match their members'
  // names. The token and the generation share the digest length bound.
  static const XpcRecordSchema schema{{schemaField(), xpcText("operation_uuid", bounds::identifierBytes),
                                       xpcText("bsd_locator", bounds::locatorBytes),
                                       xpcText("target_token", bounds::digestBytes),
                                       xpcText("target_generation", bounds::digestBytes)}};
  return schema;
}

Json V2ReadOnlyProbeBeginRequest::record() const {
  return Json{{"schema", schema},
              {"operation_uuid", operationUUID},
              {"bsd_locator", wholeDiskLocator},
              {"target_token", targetToken},
              {"target_generation", targetGeneration}};
}

V2ReadOnlyProbeBeginRequest V2ReadOnlyProbeBeginRequest::fromRecord(const XpcRecord& record) {
  // Designated initialisers must follow the order in which the struct declares its members, so
  // reordering the struct means reordering this list.
  return {.schema = record.integer("schema"),
          .operationUUID = record.text("operation_uuid"),
          .wholeDiskLocator = record.text("bsd_locator"),
          .targetToken = record.text("target_token"),
          .targetGeneration = record.text("target_generation")};
}

// Besides the head, each key is optional, because a refusal leaves them all out; fromRecord
// requires them again for an accepted reply. The schema version is an optional integer here, while
// the disk's three numbers travel as text.
const XpcRecordSchema& V2ReadOnlyProbeBeginReply::recordSchema() {
  static const XpcRecordSchema schema = [] {
    XpcRecordSchema made{replyHead()};
    for (XpcField field : {schemaField(), xpcText("operation_uuid", bounds::identifierBytes),
                           xpcText("probe_nonce", bounds::identifierBytes), xpcText("expected_rdev", kNumberBytes),
                           xpcText("exact_bytes", kNumberBytes), xpcText("logical_sector", kNumberBytes)}) {
      made.fields.push_back(field.optional());
    }
    return made;
  }();
  return schema;
}

// Writes whatever members are set without looking at accepted, so the caller must fill all six for
// an acceptance and none for a refusal; the reader throws on anything between.
Json V2ReadOnlyProbeBeginReply::record() const {
  Json out{{"accepted", accepted}, {"physical_authority", false}};
  // A refusal keeps its reason key even when the text is empty; an accepted reply names a reason
  // only when it has one.
  if (!accepted || !reason.empty()) out["reason"] = reason;
  if (schema) out["schema"] = *schema;
  const auto put = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("operation_uuid", operationUUID);
  put("probe_nonce", probeNonce);
  put("expected_rdev", expectedRdev);
  put("exact_bytes", exactBytes);
  put("logical_sector", logicalSector);
  return out;
}

V2ReadOnlyProbeBeginReply V2ReadOnlyProbeBeginReply::fromRecord(const XpcRecord& record) {
  requireNoAuthority(record);
  V2ReadOnlyProbeBeginReply reply;
  reply.accepted = record.boolean("accepted");
  reply.reason = record.optionalText("reason").value_or("");
  // Only the presence of the version matters to the check below; its value is passed on to the
  // caller uncompared.
  if (record.has("schema")) reply.schema = record.integer("schema");
  reply.operationUUID = record.optionalText("operation_uuid");
  reply.probeNonce = record.optionalText("probe_nonce");
  reply.expectedRdev = record.optionalText("expected_rdev");
  reply.exactBytes = record.optionalText("exact_bytes");
  reply.logicalSector = record.optionalText("logical_sector");
  // Two tests are needed because not complete is weaker than none: with five of the six keys,
  // complete is false and any is true. Such a reply is refused whether it says accepted or not.
  const bool complete = reply.schema && reply.operationUUID && reply.probeNonce && reply.expectedRdev &&
                        reply.exactBytes && reply.logicalSector;
  const bool any = reply.schema || reply.operationUUID || reply.probeNonce || reply.expectedRdev ||
                   reply.exactBytes || reply.logicalSector;
  if (reply.accepted ? !complete : any) refuseReply("a begin reply is either the whole claim or a refusal");
  return reply;
}

// ---------------------------------------------------------------- read-only probe finish

const XpcRecordSchema& V2ReadOnlyProbeFinishRequest::recordSchema() {
  // The transcript is the one field sent as bytes instead of text, with its own limit of 65536; a
  // longer one does not fit the schema.
  static const XpcRecordSchema schema{{schemaField(), xpcText("operation_uuid", bounds::identifierBytes),
                                       xpcText("probe_nonce", bounds::identifierBytes),
                                       xpcBytes("transcript", carrierXpc::maxProbeTranscriptBytes),
                                       xpcText("before_samples", bounds::digestBytes),
                                       xpcText("after_samples", bounds::digestBytes)}};
  return schema;
}

// The transcript is wrapped as a JSON binary value, so it stays bytes, as the schema asks, and
// need not be valid UTF-8. The wrapper takes its own copy of the data.
Json V2ReadOnlyProbeFinishRequest::record() const {
  return Json{{"schema", schema},
              {"operation_uuid", operationUUID},
              {"probe_nonce", probeNonce},
              {"transcript", Json::binary(Json::binary_t::container_type(transcript.begin(), transcript.end()))},
              {"before_samples", beforeSamples},
              {"after_samples", afterSamples}};
}

V2ReadOnlyProbeFinishRequest V2ReadOnlyProbeFinishRequest::fromRecord(const XpcRecord& record) {
  return {.schema = record.integer("schema"),
          .operationUUID = record.text("operation_uuid"),
          .probeNonce = record.text("probe_nonce"),
          .transcript = record.bytes("transcript"),
          .beforeSamples = record.text("before_samples"),
          .afterSamples = record.text("after_samples")};
}

namespace {

// The order of these ten keys is a contract: record and fromRecord each list the matching members
// in the same order and pair them by index. A key added, removed or moved here must change in both
// lists. Since all ten values are texts, two swapped entries would pass the schema and simply
// exchange their values.
const std::vector<std::string>& finishFoundTexts() {
  static const std::vector<std::string> keys{"filesystem",     "probe_status", "inspection_scope",
                                             "filesystem_health", "error_class", "device_bytes",
                                             "total_bytes",    "used_bytes",   "free_bytes",
                                             "available_bytes"};
  return keys;
}

}  // namespace

const XpcRecordSchema& V2ReadOnlyProbeFinishReply::recordSchema() {
  static const XpcRecordSchema schema = [] {
    XpcRecordSchema made{replyHead()};
    made.fields.push_back(schemaField().optional());
    for (const std::string& key : finishFoundTexts()) made.fields.push_back(xpcText(key, bounds::tokenBytes).optional());
    // Both counts and the list share the limit of 256, held as a signed 64-bit value because
    // xpcInteger is given signed bounds.
    const std::int64_t maxEntries = static_cast<std::int64_t>(carrierXpc::maxProbeEntries);
    made.fields.push_back(xpcInteger("entry_count", 0, maxEntries).optional());
    made.fields.push_back(xpcInteger("dcp_like_count", 0, maxEntries).optional());
    // Each entry has its own nested schema, in which all three keys are required; only the list as
    // a whole may be missing, as it is in a refusal.
    made.fields.push_back(xpcRecordList("entries", carrierXpc::maxProbeEntries,
                                        XpcRecordSchema{{xpcText("name_hex", kEntryNameHexBytes),
                                                         xpcText("kind", kEntryKindBytes), xpcBoolean("dcp_like")}})
                              .optional());
    made.fields.push_back(xpcBoolean("bounded_samples_unchanged").optional());
    return made;
  }();
  return schema;
}

// Whether the findings are written depends on found and not on accepted, so the two must agree:
// fromRecord throws on an acceptance without findings and on a refusal that has them.
Json V2ReadOnlyProbeFinishReply::record() const {
  Json out{{"accepted", accepted}, {"physical_authority", false}};
  if (!accepted || !reason.empty()) out["reason"] = reason;
  if (!found) return out;
  const std::vector<std::string> texts{found->filesystem,  found->probeStatus, found->inspectionScope,
                                       found->filesystemHealth, found->errorClass, found->deviceBytes,
                                       found->totalBytes,  found->usedBytes,   found->freeBytes,
                                       found->availableBytes};
  // Pairs the key and the value at the same index: index 0 writes found->filesystem under
  // "filesystem", index 9 writes found->availableBytes under "available_bytes".
  for (std::size_t index = 0; index < texts.size(); ++index) out[finishFoundTexts()[index]] = texts[index];
  out["schema"] = found->schema;
  out["entry_count"] = found->entryCount;
  out["dcp_like_count"] = found->dcpLikeCount;
  // Starts as an explicit array so that a disk without entries is written as an empty list; a
  // default Json would be null, which is not a list.
  Json entries = Json::array();
  for (const Entry& entry : found->entries) {
    entries.push_back({{"name_hex", entry.nameHex}, {"kind", entry.kind}, {"dcp_like", entry.dcpLike}});
  }
  out["entries"] = std::move(entries);
  out["bounded_samples_unchanged"] = found->boundedSamplesUnchanged;
  return out;
}

// Counts the keys that are present before reading any of them, so that the required values below
// are fetched only once all are known to be there.
V2ReadOnlyProbeFinishReply V2ReadOnlyProbeFinishReply::fromRecord(const XpcRecord& record) {
  requireNoAuthority(record);
  V2ReadOnlyProbeFinishReply reply;
  reply.accepted = record.boolean("accepted");
  reply.reason = record.optionalText("reason").value_or("");
  std::size_t present = 0;
  for (const std::string& key : finishFoundTexts()) present += record.has(key) ? 1 : 0;
  for (const char* key : {"schema", "entry_count", "dcp_like_count", "entries", "bounded_samples_unchanged"}) {
    present += record.has(key) ? 1 : 0;
  }
  // The 5 stands for the keys in the literal list above, making 15 with the ten texts. A key added
  // to that list must raise it, or each complete reply would be refused.
  const std::size_t all = finishFoundTexts().size() + 5;
  if (!reply.accepted) {
    // Even one finding is too many here: with only entry_count sent, present is 1 and the refusal
    // is thrown out.
    if (present != 0) refuseReply("a refusal carries nothing but its reason");
    return reply;
  }
  if (present != all) refuseReply("an accepted finish reply holds all of its keys");
  Found found;
  // Points into the local found, in the order of finishFoundTexts, so the texts can be filled by
  // index. The pointers are used only in the loop below, before found is moved into the reply.
  std::vector<std::string*> texts{&found.filesystem,  &found.probeStatus, &found.inspectionScope,
                                  &found.filesystemHealth, &found.errorClass, &found.deviceBytes,
                                  &found.totalBytes,  &found.usedBytes,   &found.freeBytes,
                                  &found.availableBytes};
  for (std::size_t index = 0; index < texts.size(); ++index) *texts[index] = record.text(finishFoundTexts()[index]);
  found.schema = record.integer("schema");
  found.entryCount = record.integer("entry_count");
  found.dcpLikeCount = record.integer("dcp_like_count");
  for (const XpcRecord& entry : record.recordList("entries")) {
    found.entries.push_back(
        {.nameHex = entry.text("name_hex"), .kind = entry.text("kind"), .dcpLike = entry.boolean("dcp_like")});
  }
  found.boundedSamplesUnchanged = record.boolean("bounded_samples_unchanged");
  // The cast cannot wrap, because the schema limits entry_count to 0 through 256. A reply that
  // says 3 but lists 2 entries is refused, so callers may use either number.
  if (static_cast<std::size_t>(found.entryCount) != found.entries.size()) {
    refuseReply("entry_count differs from the entries listed");
  }
  // found is set last, after the checks have passed, so an accepted reply that is returned always
  // holds its findings.
  reply.found = std::move(found);
  return reply;
}

}  // namespace morve
