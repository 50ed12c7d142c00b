/*
 * Sends the carrier and read-only probe records through their wire form and back, and checks that
 * malformed wire records are refused. roundTrip and readFailure both decode by the record type's
 * own schema and then call fromRecord, so a bad record may be stopped at either step. The sample
 * builders supply valid records; the tables of refusals copy one, spoil it and expect a
 * malformedRecord error. The last test checks the service name, the method list and how many
 * descriptors each method may pass.
 */
#include "core/protocol/carrier_xpc_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/protocol/broker_interfaces.h"

namespace morve {
namespace {

namespace carrierXpc = V2AlphaCarrierRendezvousXPC;

// Upper case on purpose in the probe test: a UUID that passes through Uuid::parse comes out in
// lower case, while a record that stores this text directly must return it unchanged.
const std::string kOperation = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
const std::string kSession = "11111111-2222-4333-8444-555555555555";
const std::string kDigest(64, 'a');

// Needs operator== on the record at the call site. An exception from encoding, decoding or
// fromRecord is not caught here, so it fails the calling test.
template <typename Record>
Record roundTrip(const Record& record) {
  const Json wire = encodeXpcRecord(Record::recordSchema(), record.record());
  return Record::fromRecord(decodeXpcRecord(Record::recordSchema(), wire));
}

// "" when the wire record reads, the refusal's text otherwise.
template <typename Record>
std::string readFailure(const Json& wire) {
  // Covers the schema check and the record's own rules together, so the caller learns that the
  // record was refused but not by which step. An exception other than XpcError escapes and fails
  // the test.
  try {
    (void)Record::fromRecord(decodeXpcRecord(Record::recordSchema(), wire));
    return "";
  } catch (const XpcError& error) {
    // Checked for each refusal, so a case that expects a non-empty text also requires this error
    // code.
    EXPECT_EQ(error.code(), XpcErrorCode::malformedRecord);
    return error.what();
  }
}

// The smallest edit to this record must be enough to break it, so every field set here has to stay
// valid; the table of refusals starts from its record().
V2CarrierRegistrationRequest sampleRegistration() {
  V2CarrierRegistrationRequest request;
  request.operationUUID = kOperation;
  request.brokerSessionUUID = kSession;
  request.targetDigest = kDigest;
  request.targetGeneration = kDigest;
  request.profileDigest = kDigest;
  request.manifestDigest = kDigest;
  request.role = "write";
  return request;
}

// An accepted registration has to be complete: erasing the session or the control path from this
// reply is enough to make it unreadable.
V2CarrierRendezvousReply sampleRegistered() {
  V2CarrierRendezvousReply reply;
  reply.accepted = true;
  reply.reason = std::string(carrierXpc::registrationAcceptedReason);
  reply.operationUUID = kOperation;
  reply.brokerSessionUUID = kSession;
  reply.rendezvousNonce = "22222222-3333-4444-8555-666666666666";
  reply.sourceShareDigest = kDigest;
  reply.payloadTag = std::string(carrierXpc::payloadTag);
  // Two roots, one with a blank in its path, show that the map survives as an object of names and
  // paths. A list in its place is refused below.
  reply.payloadRoots = std::map<std::string, std::string>{{"DCP_A", "/media/src/DCP A"}, {"DCP_B", "/media/src/B"}};
  reply.controlPath = "/media/src/.morve-control";
  return reply;
}

TEST(CarrierXpcRecordsTest, EveryRecordReadsBackAsWritten) {
  const V2CarrierRegistrationRequest registration = sampleRegistration();
  EXPECT_EQ(roundTrip(registration), registration);

  // The binding takes parsed UUIDs, so the upper-case kOperation is written in lower case, as the
  // next check shows.
  V2CarrierProbeRequest probe = V2CarrierProbeRequest::forBinding(
      {*Uuid::parse(kOperation), *Uuid::parse(kSession), kDigest, kDigest, kDigest, kDigest});
  EXPECT_EQ(probe.operationUUID, "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  EXPECT_EQ(roundTrip(probe), probe);

  EXPECT_EQ(roundTrip(sampleRegistered()), sampleRegistered());
  const V2CarrierRendezvousReply refused = V2CarrierRendezvousReply::refusal("wrongUserSession");
  EXPECT_EQ(roundTrip(refused), refused);
  // A refusal writes just these three members: the unset fields are left out of the wire record,
  // not written as null or empty text.
  EXPECT_EQ(refused.record(), (Json{{"accepted", false}, {"reason", "wrongUserSession"}, {"physical_authority", false}}));

  const V2ReadOnlyProbeBeginRequest begin{.operationUUID = kOperation, .wholeDiskLocator = "sdb",
                                          .targetToken = kDigest, .targetGeneration = kDigest};
  EXPECT_EQ(roundTrip(begin), begin);
  // The device number and sizes travel as decimal text. The values fit together: 67108864 bytes
  // are 131072 sectors of 512.
  const V2ReadOnlyProbeBeginReply claimed{.accepted = true, .schema = 1, .operationUUID = kOperation,
                                          .probeNonce = kSession, .expectedRdev = "2048",
                                          .exactBytes = "67108864", .logicalSector = "512"};
  EXPECT_EQ(roundTrip(claimed), claimed);

  // The transcript holds a zero byte, a newline and 0xff, which is not valid UTF-8, so it must
  // come back as raw bytes and not as text cut at the zero.
  const V2ReadOnlyProbeFinishRequest finish{.operationUUID = kOperation, .probeNonce = kSession,
                                            .transcript = Bytes{'M', 0, '\n', 0xff}, .beforeSamples = kDigest,
                                            .afterSamples = kDigest};
  EXPECT_EQ(roundTrip(finish), finish);
  V2ReadOnlyProbeFinishReply found{.accepted = true, .found = V2ReadOnlyProbeFinishReply::Found{}};
  found.found->filesystem = "EXT3";
  // The count has to equal the number of entries, here one; a reply where they differ does not
  // read.
  found.found->entryCount = 1;
  found.found->dcpLikeCount = 1;
  found.found->entries = {{.nameHex = "4443", .kind = "DIR", .dcpLike = true}};
  EXPECT_EQ(roundTrip(found), found);
}

TEST(CarrierXpcRecordsTest, RequestsOutsideTheirSchemaNeverReachTheBroker) {
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
  };
  // Each edit breaks one thing in a valid registration. The role with a zero byte is built with an
  // explicit length of 6, because a string made from the literal alone would end before the zero
  // and be the valid "write".
  const std::vector<Case> cases = {
      {"a probe key too many (role)", [](Json& wire) { wire["extra"] = "write"; }},
      {"no role", [](Json& wire) { wire.erase("role"); }},
      {"schema as a text", [](Json& wire) { wire["schema"] = "1"; }},
      {"schema with a fraction", [](Json& wire) { wire["schema"] = 1.5; }},
      {"a UUID over its bound", [](Json& wire) { wire["operation_uuid"] = std::string(65, 'a'); }},
      {"a digest that is a number", [](Json& wire) { wire["target_digest"] = 7; }},
      {"a role holding U+0000", [](Json& wire) { wire["role"] = std::string("write\0", 6); }},
  };
  for (const Case& variant : cases) {
    // A new record for each case, so that one edit cannot carry over into the next.
    Json wire = sampleRegistration().record();
    variant.change(wire);
    EXPECT_NE(readFailure<V2CarrierRegistrationRequest>(wire), "") << variant.label;
  }
  // Another schema version is the broker's to refuse, with its own reason.
  Json other = sampleRegistration().record();
  other["schema"] = 2;
  // An empty text means the record was read: a whole number passes here whatever version it names,
  // while a text or a fraction does not.
  EXPECT_EQ(readFailure<V2CarrierRegistrationRequest>(other), "");
  // A probe request never carries a role.
  EXPECT_NE(readFailure<V2CarrierProbeRequest>(sampleRegistration().record()), "");
  // A transcript over its bound.
  Json finish = V2ReadOnlyProbeFinishRequest{.transcript = Bytes(carrierXpc::maxProbeTranscriptBytes + 1, 'x')}.record();
  // One byte over the limit already throws while encoding, so the sender fails before there is a
  // wire record.
  EXPECT_THROW(encodeXpcRecord(V2ReadOnlyProbeFinishRequest::recordSchema(), finish), XpcError);
}

TEST(CarrierXpcRecordsTest, RepliesThatClaimAuthorityOrHalfAnAnswerDoNotRead) {
  const Json registered = sampleRegistered().record();
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"physical authority", [](Json& wire) { wire["physical_authority"] = true; }},
      {"accepted without its session", [](Json& wire) { wire.erase("broker_session_uuid"); }},
      {"a registration without its control path", [](Json& wire) { wire.erase("control_path"); }},
      {"a refusal that carries a nonce",
       [](Json& wire) {
         // Replaces the whole accepted reply by a valid refusal, so the nonce added next is the
         // only thing wrong with it.
         wire = V2CarrierRendezvousReply::refusal("replay").record();
         wire["rendezvous_nonce"] = kSession;
       }},
      {"payload roots as a list", [](Json& wire) { wire["payload_roots"] = Json::array({"/media"}); }},
  };
  for (const Case& variant : cases) {
    Json wire = registered;
    variant.change(wire);
    EXPECT_NE(readFailure<V2CarrierRendezvousReply>(wire), "") << variant.label;
  }
  // Accepted, but with no nonce, device number or sizes: an accepted claim must bring all its
  // parts or it does not read.
  Json begin = V2ReadOnlyProbeBeginReply{.accepted = true, .schema = 1, .operationUUID = kOperation}.record();
  EXPECT_NE(readFailure<V2ReadOnlyProbeBeginReply>(begin), "") << "a claim without its disk";
  Json finish = V2ReadOnlyProbeFinishReply{.accepted = true, .found = V2ReadOnlyProbeFinishReply::Found{}}.record();
  // The list of entries is empty, so a count of 3 contradicts it.
  finish["entry_count"] = 3;
  EXPECT_NE(readFailure<V2ReadOnlyProbeFinishReply>(finish), "") << "a count that is not the list's";
}

TEST(CarrierXpcRecordsTest, TheServiceHasItsFourMethodsAndOnlyRegistrationCarriesADescriptor) {
  // The slot number becomes part of the name: slot 2 gives "Slot2" between the prefix and the
  // suffix.
  EXPECT_EQ(brokerServiceName(2, carrierXpc::serviceSuffix), "Quenlow.Slot2.CarrierXPC");
  const auto interface = carrierXpc::interface();
  std::vector<std::string> names;
  for (const XpcMethod& method : interface->methods()) {
    names.push_back(method.name);
    // Registration may pass one descriptor in its request; the other methods pass none, and no
    // reply carries one.
    EXPECT_EQ(method.maxRequestDescriptors, method.name == carrierXpc::registerCarrier ? 1u : 0u) << method.name;
    EXPECT_EQ(method.maxReplyDescriptors, 0u) << method.name;
  }
  // The vectors are compared in order, so methods() must list the names in this alphabetical
  // order, and a method added to the interface has to be added here too.
  EXPECT_EQ(names, (std::vector<std::string>{"beginReadOnlyProbe", "finishReadOnlyProbe", "probeCarrier",
                                             "registerCarrier"}));
}

}  // namespace
}  // namespace morve
