#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_operation_records.h"
#include "core/protocol/broker_step_records.h"
#include "core/tests/service/broker_step_fixture.h"
#include "platform/xpc_wire.h"

namespace morve {
namespace {

const std::string kOperation = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
const std::string kSession = "11111111-2222-4333-8444-555555555555";
const std::string kDigest(64, 'a');

V2AlphaBrokerRequest sampleRequest() {
  V2AlphaBrokerRequest request = testing::stepRequest("ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE");
  request.profileID = "ext3-cinema";
  request.sequence = 3;
  return request;
}

// The record as the other side reads it: written to the wire and decoded
// against the schema, as the transport does.
template <typename Record>
Record roundTrip(const Record& record) {
  const Json wire = encodeXpcRecord(Record::schema(), record.record());
  return Record::fromRecord(decodeXpcRecord(Record::schema(), wire));
}

// Decodes a hand-written wire record; the text of the refusal, or "" when it reads.
template <typename Record>
std::string readFailure(const Json& wire) {
  try {
    (void)Record::fromRecord(decodeXpcRecord(Record::schema(), wire));
    return "";
  } catch (const XpcError& error) {
    return error.what();
  }
}

std::string messageFailure(const V2AlphaBrokerRequest& request) {
  try {
    (void)request.message();
    return "";
  } catch (const V2BrokerError& error) {
    return error.text();
  }
}

TEST(BrokerStepRecordTest, RequestRoundTripsAndConvertsToTheCoreMessage) {
  const V2AlphaBrokerRequest request = sampleRequest();
  EXPECT_EQ(roundTrip(request), request);
  const V2BrokerMessage message = request.message();
  EXPECT_EQ(message.binding.operationUUID.lowercase(), kOperation);
  EXPECT_EQ(message.sessionID->lowercase(), kSession);
  EXPECT_EQ(message.sequence, 3u);
  EXPECT_EQ(message.binding.profileVersion, 1u);
  EXPECT_EQ(message.phase, "ADVANCE_BOUND_OPERATION");
}

// Every field of a state step set apart, as the runtime client sends it.
V2AlphaBrokerRequest labelledRequest() {
  return {.version = 1,
          .operationUUID = kOperation,
          .targetTokenDigest = std::string(64, '1'),
          .targetGeneration = "generation-7",
          .profileID = "PROFILE_7_FEATURE",
          .profileVersion = 4294967295,
          .profileDigest = std::string(64, '2'),
          .manifestDigest = std::string(64, '3'),
          .sourceJournalAnchor = std::string(64, '4'),
          .sourceIdentityDigest = std::string(64, '5'),
          .payloadPolicyDigest = std::string(64, '6'),
          .sourceShareDigest = std::string(64, '7'),
          .volumeLabelHex = "4d4f525645",
          .volumeLabelCapacityEvidenceSHA256 = std::string(64, '8'),
          .sessionID = kSession,
          .sequence = 12,
          .phase = "SUBMIT_SESSION_WRITABLE_FD",
          .journalState = "DA_UNMOUNTED",
          .journalDigest = std::string(64, '9')};
}

// The bytes of a state step on the wire, as the daemon and its clients of
// this release exchange them: a peer of another build reads the same.
TEST(BrokerStepRecordTest, RequestWireBytesAreUnchanged) {
  const std::string labelled = R"({"journalDigest":"9999999999999999999999999999999999999999999999999999999999999999","journalState":"DA_UNMOUNTED","manifestDigest":"3333333333333333333333333333333333333333333333333333333333333333","operationUUID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","payloadPolicyDigest":"6666666666666666666666666666666666666666666666666666666666666666","phase":"SUBMIT_SESSION_WRITABLE_FD","profileDigest":"2222222222222222222222222222222222222222222222222222222222222222","profileID":"PROFILE_7_FEATURE","profileVersion":4294967295,"sequence":12,"sessionID":"11111111-2222-4333-8444-555555555555","sourceIdentityDigest":"5555555555555555555555555555555555555555555555555555555555555555","sourceJournalAnchor":"4444444444444444444444444444444444444444444444444444444444444444","sourceShareDigest":"7777777777777777777777777777777777777777777777777777777777777777","targetGeneration":"generation-7","targetTokenDigest":"1111111111111111111111111111111111111111111111111111111111111111","version":1,"volumeLabelCapacityEvidenceSHA256":"8888888888888888888888888888888888888888888888888888888888888888","volumeLabelHex":"4d4f525645"})";
  const std::string opening = R"({"journalDigest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","journalState":"SOURCE_FROZEN","manifestDigest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","operationUUID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","payloadPolicyDigest":"","phase":"BIND","profileDigest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","profileID":"ext3","profileVersion":1,"sequence":1,"sourceIdentityDigest":"","sourceJournalAnchor":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","sourceShareDigest":"","targetGeneration":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","targetTokenDigest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","version":1,"volumeLabelCapacityEvidenceSHA256":"","volumeLabelHex":""})";
  const V2AlphaBrokerRequest request = labelledRequest();
  EXPECT_EQ(xpc_wire::canonicalText(encodeXpcRecord(V2AlphaBrokerRequest::schema(), request.record())), labelled);
  EXPECT_EQ(V2AlphaBrokerRequest::fromRecord(
                decodeXpcRecord(V2AlphaBrokerRequest::schema(), *parseJsonStrict(labelled))),
            request);

  V2AlphaBrokerRequest bind = testing::stepRequest("BIND", "SOURCE_FROZEN");
  bind.sessionID.reset();
  bind.sequence = 1;
  EXPECT_EQ(xpc_wire::canonicalText(encodeXpcRecord(V2AlphaBrokerRequest::schema(), bind.record())), opening);

  // The operation travels as the client's configuration wrote it.
  V2AlphaBrokerRequest upper = request;
  upper.operationUUID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
  std::string upperText = labelled;
  upperText.replace(upperText.find(kOperation), kOperation.size(), upper.operationUUID);
  EXPECT_EQ(xpc_wire::canonicalText(encodeXpcRecord(V2AlphaBrokerRequest::schema(), upper.record())), upperText);

  const V2AlphaBrokerAuthorizationHandoff authorization{request, "sdb", Bytes{1, 2, 3}};
  EXPECT_EQ(xpc_wire::canonicalText(encodeXpcRecord(V2AlphaBrokerAuthorizationHandoff::schema(), authorization.record())),
            R"({"bsdLocator":"sdb","control":)" + labelled + R"(,"externalForm":{"$data":"AQID"}})");
}

TEST(BrokerStepRecordTest, MessageConversionRefusesOnlyWhatItChecks) {
  struct Case {
    const char* what;
    std::function<void(V2AlphaBrokerRequest&)> change;
    bool converts;
  };
  const std::vector<Case> cases = {
      {"no session", [](auto& r) { r.sessionID.reset(); }, true},
      {"empty session", [](auto& r) { r.sessionID = ""; }, false},
      {"session not a UUID", [](auto& r) { r.sessionID = "not-a-uuid"; }, false},
      {"upper-case UUIDs", [](auto& r) { r.operationUUID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"; r.sessionID = "11111111-2222-4333-8444-55555555555A"; }, true},
      {"operation not a UUID", [](auto& r) { r.operationUUID = "operation"; }, false},
      {"profile version 0", [](auto& r) { r.profileVersion = 0; }, false},
      {"profile version 2^32", [](auto& r) { r.profileVersion = 4294967296; }, false},
      {"profile version 2^32 - 1", [](auto& r) { r.profileVersion = 4294967295; }, true},
      {"negative profile version", [](auto& r) { r.profileVersion = -1; }, false},
      {"sequence 0", [](auto& r) { r.sequence = 0; }, false},
      {"negative sequence", [](auto& r) { r.sequence = -5; }, false},
      {"version 0 is the core's to judge", [](auto& r) { r.version = 0; }, true},
      {"version 2 is the core's to judge", [](auto& r) { r.version = 2; }, true},
  };
  for (const Case& test : cases) {
    V2AlphaBrokerRequest request = sampleRequest();
    test.change(request);
    EXPECT_EQ(messageFailure(request), test.converts ? "" : "invalidRequest") << test.what;
  }
  V2AlphaBrokerRequest upper = sampleRequest();
  upper.operationUUID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
  EXPECT_EQ(upper.message().binding.operationUUID.lowercase(), kOperation);
}

TEST(BrokerStepRecordTest, RequestReaderTakesDefaultsAndRefusesMissingOrMistypedKeys) {
  const Json full = encodeXpcRecord(V2AlphaBrokerRequest::schema(), sampleRequest().record());

  Json sparse = full;
  for (const char* key : {"sourceIdentityDigest", "payloadPolicyDigest", "sourceShareDigest", "volumeLabelHex",
                          "volumeLabelCapacityEvidenceSHA256", "version", "sequence", "sessionID"}) {
    sparse.erase(key);
  }
  const V2AlphaBrokerRequest read =
      V2AlphaBrokerRequest::fromRecord(decodeXpcRecord(V2AlphaBrokerRequest::schema(), sparse));
  EXPECT_EQ(read.sourceIdentityDigest, "");
  EXPECT_EQ(read.volumeLabelCapacityEvidenceSHA256, "");
  EXPECT_EQ(read.version, 0);
  EXPECT_EQ(read.sequence, 0);
  EXPECT_EQ(read.sessionID, std::nullopt);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> refused = {
      {"no journalDigest", [](Json& j) { j.erase("journalDigest"); }},
      {"no operationUUID", [](Json& j) { j.erase("operationUUID"); }},
      {"unknown key", [](Json& j) { j["physicalAuthority"] = true; }},
      {"version as text", [](Json& j) { j["version"] = "1"; }},
      {"version with a fraction", [](Json& j) { j["version"] = 1.5; }},
      {"version as boolean", [](Json& j) { j["version"] = true; }},
      {"phase as number", [](Json& j) { j["phase"] = 7; }},
      {"session as null", [](Json& j) { j["sessionID"] = nullptr; }},
      {"profile identifier over its bound", [](Json& j) { j["profileID"] = std::string(257, 'p'); }},
      {"phase with a NUL", [](Json& j) { j["phase"] = std::string("BIND\0X", 6); }},
  };
  for (const Case& test : refused) {
    Json wire = full;
    test.change(wire);
    EXPECT_NE(readFailure<V2AlphaBrokerRequest>(wire), "") << test.what;
  }
}

TEST(BrokerStepRecordTest, ReplyFromResultClaimsCompletionOnlyForTheDurableTerminal) {
  const V2AlphaBrokerReply terminal = V2AlphaBrokerReply::fromResult(V2BrokerResult::durableLiveTerminal(9, kDigest));
  EXPECT_TRUE(terminal.productionComplete);
  EXPECT_TRUE(terminal.ready);
  EXPECT_EQ(terminal.trustClass, "PRODUCTION_TRUST");
  EXPECT_EQ(roundTrip(terminal), terminal);

  const Uuid session = *Uuid::parse(kSession);
  const V2AlphaBrokerReply ordinary = V2AlphaBrokerReply::fromResult(
      V2BrokerResult(true, "DURABLE_LIVE_TERMINAL_REPLAYED", "LIVE_SUCCESS_TERMINAL", session, 9, kDigest,
                     V2BrokerTrustClass::productionSigned));
  EXPECT_FALSE(ordinary.productionComplete);
  EXPECT_FALSE(ordinary.ready);
  EXPECT_EQ(ordinary.sessionID, kSession);
  EXPECT_FALSE(ordinary.physicalAuthority);
}

TEST(BrokerStepRecordTest, RejectionRoundTripsUnchanged) {
  const V2AlphaBrokerReply rejection = V2AlphaBrokerReply::rejection("outOfOrder");
  EXPECT_EQ(rejection.phase, "REJECTED");
  EXPECT_EQ(rejection.trustClass, "DEV_UNQUALIFIED");
  EXPECT_EQ(roundTrip(rejection), rejection);
}

TEST(BrokerStepRecordTest, ReplyReaderRefusesAuthorityAndUnprovenCompletion) {
  const Json terminal = encodeXpcRecord(
      V2AlphaBrokerReply::schema(),
      V2AlphaBrokerReply::fromResult(V2BrokerResult::durableLiveTerminal(9, kDigest)).record());
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"the durable terminal", [](Json&) {}, true},
      {"physical authority", [](Json& j) { j["physicalAuthority"] = true; }, false},
      {"complete but not ready", [](Json& j) { j["ready"] = false; }, false},
      {"complete with another reason", [](Json& j) { j["reason"] = "CONTROL_PLANE_ONLY"; }, false},
      {"complete but refused", [](Json& j) { j["accepted"] = false; }, false},
      {"complete with a short digest", [](Json& j) { j["journalDigest"] = std::string(63, 'a'); }, false},
      {"complete in development trust", [](Json& j) { j["trustClass"] = "DEV_TEST_TRUST"; }, false},
      {"complete in another phase", [](Json& j) { j["phase"] = "BIND"; }, false},
      {"the other replay reason", [](Json& j) { j["reason"] = "LIVE_14_GATES_DURABLE_AND_REPLAYED"; }, true},
      {"neither flag", [](Json& j) { j["productionComplete"] = false; j["ready"] = false; j["reason"] = "x"; }, true},
  };
  for (const Case& test : cases) {
    Json wire = terminal;
    test.change(wire);
    EXPECT_EQ(readFailure<V2AlphaBrokerReply>(wire).empty(), test.reads) << test.what;
  }
}

TEST(BrokerOperationRecordTest, ProgressReplyChecksStageAndCounts) {
  EXPECT_EQ(roundTrip(V2AlphaVisualProgressReply{}), (V2AlphaVisualProgressReply{"WAITING", 0, 0}));
  const V2AlphaVisualProgressReply copying{"COPYING", 5, 18446744073709551615ull};
  EXPECT_EQ(roundTrip(copying), copying);

  struct Case {
    Json wire;
    bool reads;
  };
  const std::vector<Case> cases = {
      {{{"stage", "VERIFYING"}, {"completedBytes", "7"}, {"totalBytes", "7"}}, true},
      {{{"stage", "VERIFYING"}, {"completedBytes", "8"}, {"totalBytes", "7"}}, false},
      {{{"stage", "DONE"}, {"completedBytes", "0"}, {"totalBytes", "0"}}, false},
      {{{"stage", "copying"}, {"completedBytes", "0"}, {"totalBytes", "0"}}, false},
      {{{"stage", "COPYING"}, {"completedBytes", "0"}, {"totalBytes", "18446744073709551616"}}, false},
      {{{"stage", "COPYING"}, {"completedBytes", "-1"}, {"totalBytes", "3"}}, false},
      {{{"stage", "COPYING"}, {"completedBytes", "1.5"}, {"totalBytes", "3"}}, false},
      {{{"stage", "COPYING"}, {"completedBytes", "+1"}, {"totalBytes", "3"}}, false},
      {{{"stage", "COPYING"}, {"completedBytes", ""}, {"totalBytes", "3"}}, false},
      {{{"stage", "COPYING"}, {"completedBytes", 1}, {"totalBytes", "3"}}, false},
      {{{"stage", "COPYING"}, {"totalBytes", "3"}}, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(readFailure<V2AlphaVisualProgressReply>(test.wire).empty(), test.reads) << test.wire.dump();
  }
}

TEST(BrokerOperationRecordTest, ChallengeReplyDefaultsItsDigestAndRequiresItsNonce) {
  const V2AlphaSourceChallengeReply accepted{true, kSession, "BROKER_SOURCE_AFTER_SLOT_CREATED", 4, kDigest};
  EXPECT_EQ(roundTrip(accepted), accepted);
  const Json noDigest{{"accepted", true}, {"nonce", kSession}, {"reason", "r"}, {"journalSequence", 4}};
  EXPECT_EQ(V2AlphaSourceChallengeReply::fromRecord(decodeXpcRecord(V2AlphaSourceChallengeReply::schema(), noDigest))
                .journalDigest,
            "");
  EXPECT_NE(readFailure<V2AlphaSourceChallengeReply>({{"accepted", false}, {"reason", "r"}}), "");
  EXPECT_NE(readFailure<V2AlphaSourceChallengeReply>(
                {{"accepted", true}, {"nonce", kSession}, {"reason", "r"}, {"journalSequence", -1}}),
            "");
}

TEST(BrokerOperationRecordTest, EvidenceRequestListsAndBytesAreStrict) {
  V2AlphaSourceEvidenceRequest defaults;
  defaults.operationUUID = kOperation;
  defaults.brokerSession = kSession;
  defaults.producerNonce = kSession;
  defaults.journalDigest = kDigest;
  defaults.sourceClass = "LOCAL_APFS";
  defaults.sourceBase = "/home/u/dcp";
  defaults.controlPath = "/home/u/control";
  defaults.sourceIdentityDigest = kDigest;
  defaults.sourceShareDigest = kDigest;
  defaults.inspectionDigest = kDigest;
  defaults.manifestBytes = {'{', '}'};
  EXPECT_EQ(defaults.purpose, "SOURCE_BEFORE");
  EXPECT_EQ(roundTrip(defaults), defaults);

  const Json wire = encodeXpcRecord(V2AlphaSourceEvidenceRequest::schema(), defaults.record());
  Json numberAmongNames = wire;
  numberAmongNames["selectedNames"] = Json::array({"REEL_1", 2});
  EXPECT_NE(readFailure<V2AlphaSourceEvidenceRequest>(numberAmongNames), "");
  Json withoutSnapshot = wire;
  withoutSnapshot.erase("sourceObservationBytes");
  EXPECT_NE(readFailure<V2AlphaSourceEvidenceRequest>(withoutSnapshot), "");
  Json tooManyNames = wire;
  tooManyNames["selectedNames"] = Json(std::vector<std::string>(65, "n"));
  EXPECT_NE(readFailure<V2AlphaSourceEvidenceRequest>(tooManyNames), "");
  Json bytesAsText = wire;
  bytesAsText["manifestBytes"] = "e30=";
  EXPECT_NE(readFailure<V2AlphaSourceEvidenceRequest>(bytesAsText), "");
}

TEST(BrokerOperationRecordTest, HandoffsReadTheirNestedStepFirst) {
  V2AlphaBrokerCoordinatorHandoff handoff{.control = sampleRequest(),
                                          .sourceIdentityDigest = kDigest,
                                          .payloadPolicyDigest = kDigest,
                                          .sourceClass = "LOCAL_APFS",
                                          .sourceBase = "/home/u/dcp",
                                          .selectedNames = {"b", "A"},
                                          .controlPath = "/home/u/control",
                                          .shareDigest = kDigest,
                                          .payloadReadOnly = true,
                                          .controlReadOnly = true,
                                          .networkDeviceCount = 0};
  EXPECT_EQ(roundTrip(handoff), handoff);
  const Json wire = encodeXpcRecord(V2AlphaBrokerCoordinatorHandoff::schema(), handoff.record());

  Json noFlags = wire;
  noFlags.erase("payloadReadOnly");
  noFlags.erase("controlReadOnly");
  noFlags.erase("networkDeviceCount");
  const V2AlphaBrokerCoordinatorHandoff read = V2AlphaBrokerCoordinatorHandoff::fromRecord(
      decodeXpcRecord(V2AlphaBrokerCoordinatorHandoff::schema(), noFlags));
  EXPECT_FALSE(read.payloadReadOnly);
  EXPECT_FALSE(read.controlReadOnly);
  EXPECT_EQ(read.networkDeviceCount, 0);

  Json nestedWithoutDigest = wire;
  nestedWithoutDigest["control"].erase("journalDigest");
  EXPECT_NE(readFailure<V2AlphaBrokerCoordinatorHandoff>(nestedWithoutDigest), "");
  Json negativeCount = wire;
  negativeCount["networkDeviceCount"] = -1;
  EXPECT_NE(readFailure<V2AlphaBrokerCoordinatorHandoff>(negativeCount), "");

  for (const std::size_t length : {31u, 32u, 33u}) {
    const V2AlphaBrokerAuthorizationHandoff authorization{sampleRequest(), "sdb", Bytes(length, 7)};
    EXPECT_EQ(roundTrip(authorization), authorization) << length;
  }
  const V2AlphaBrokerCapacityRequest capacity{sampleRequest(), "sdb"};
  EXPECT_EQ(roundTrip(capacity), capacity);
}

TEST(BrokerInterfaceTest, ServiceNamesAndMethods) {
  EXPECT_EQ(brokerServiceName(3, V2AlphaBrokerXPC::serviceSuffix), "Quenlow.Slot3.XPC");
  EXPECT_EQ(brokerServiceName(3, V2AlphaSourceProducerXPC::serviceSuffix), "Quenlow.Slot3.SourceXPC");
  EXPECT_EQ(brokerServiceName(3, V2AlphaCarrierRendezvousXPC::serviceSuffix), "Quenlow.Slot3.CarrierXPC");
  const auto broker = V2AlphaBrokerXPC::interface();
  EXPECT_EQ(broker->methods().size(), 16u);
  EXPECT_EQ(broker->method(V2AlphaBrokerXPC::submitSessionWritableFD)->maxRequestDescriptors, 1u);
  EXPECT_EQ(broker->method(V2AlphaBrokerXPC::submit)->maxRequestDescriptors, 0u);
  EXPECT_EQ(V2AlphaSourceProducerXPC::interface()->methods().size(), 1u);
}

// An append's state reply after its five phases is far beyond 8192 bytes:
// the JSON control carries replies as large as an append document, and
// the method's frame holds such a reply in its Base64 form.
TEST(BrokerInterfaceTest, TheJsonControlCarriesRepliesAsLargeAsAnAppendDocument) {
  const auto reply = [](std::size_t bytes) {
    return Json{{std::string(V2AlphaBrokerXPC::documentKey), Json::binary(Bytes(bytes, '{'))}};
  };
  const XpcRecordSchema& schema = V2AlphaBrokerXPC::controlReplySchema();
  const Json wire = encodeXpcRecord(schema, reply(262'144));
  EXPECT_EQ(decodeXpcRecord(schema, wire).bytes(V2AlphaBrokerXPC::documentKey).size(), 262'144u);
  const XpcMethod* control = V2AlphaBrokerXPC::interface()->method(V2AlphaBrokerXPC::s4BridgeControl);
  ASSERT_NE(control, nullptr);
  EXPECT_GT(control->maxReplyBytes, xpc_wire::canonicalText(wire).size());
  EXPECT_THROW((void)encodeXpcRecord(schema, reply(262'145)), XpcError);
}

}  // namespace
}  // namespace morve
