// The checks each method of the runtime client's service makes before the
// core is called, and the form of what it answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/broker/ledger.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_operation_records.h"
#include "core/service/broker_xpc_service.h"
#include "core/tests/service/broker_step_fixture.h"
#include "platform/log.h"
#include "platform/testing/signed_program.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

namespace methods = V2AlphaBrokerXPC;

const std::string kDigest = testing::kStepDigest;
const std::string kSession = testing::kStepSession;

V2AlphaBrokerRequest step(std::string phase, std::string state) {
  return testing::stepRequest(std::move(phase), std::move(state));
}

template <typename Record>
XpcRecord decoded(const Record& record) {
  return decodeXpcRecord(Record::schema(), encodeXpcRecord(Record::schema(), record.record()));
}

XpcRecord handoff(V2AlphaBrokerRequest control, std::size_t formBytes = 32) {
  return decoded(V2AlphaBrokerAuthorizationHandoff{std::move(control), "sdb", Bytes(formBytes, 1)});
}

XpcRecord coordinator(V2AlphaBrokerRequest control) {
  return decoded(V2AlphaBrokerCoordinatorHandoff{.control = std::move(control),
                                                 .sourceIdentityDigest = kDigest,
                                                 .payloadPolicyDigest = kDigest,
                                                 .sourceClass = "LOCAL_APFS",
                                                 .sourceBase = "/home/u/dcp",
                                                 .selectedNames = {"A"},
                                                 .controlPath = "/home/u/control",
                                                 .shareDigest = kDigest});
}

class BrokerXPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.path().c_str(), 0700);
    root_.makeFolders("/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot0", 0700);
    auto ledger = std::make_shared<V2BrokerLedger>(
        root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot0", ::geteuid());
    core_ = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
  }

  Json answer(std::string_view method, const XpcRecord& record, const V2ValidatedPeer& peer, int descriptor = -1) {
    // As in the daemon: on the slot core's state queue.
    return core_->stateQueue()->sync([&] { return V2BrokerXPCConnection(core_, peer).answer(method, record, descriptor); });
  }

  testing::TemporarySystemRoot root_;
  std::shared_ptr<V2BrokerCore> core_;
  const V2ValidatedPeer client_ =
      V2ValidatedPeer::signedPeer(Uuid::random(), std::string(V2BrokerConstants::appID), 1000, 7, 4321);
  const V2ValidatedPeer development_ = V2ValidatedPeer::developmentFixture();
};

TEST_F(BrokerXPCConnectionTest, EachMethodRefusesItsShapeWithItsOwnError) {
  auto withVersion = [](V2AlphaBrokerRequest request, std::int64_t version) {
    request.version = version;
    return request;
  };
  auto withoutSession = [](V2AlphaBrokerRequest request) {
    request.sessionID.reset();
    return request;
  };
  auto withSession = [](V2AlphaBrokerRequest request, std::string session) {
    request.sessionID = std::move(session);
    return request;
  };
  const V2AlphaBrokerRequest marker = step("INSTALL_OPERATION_MARKER", "HUMAN_READY_CONFIRMED");
  const V2AlphaBrokerRequest authorization = step("AUTHORIZATION_HANDOFF", "HUMAN_READY_CONFIRMED");
  const V2AlphaBrokerRequest terminal = withoutSession(step("READ_DURABLE_TERMINAL", "ANY"));
  const V2AlphaBrokerRequest verifier = step("SUBMIT_SESSION_VERIFIER_FD", "FRESH_VERIFY_TARGET_OBSERVED");
  struct Case {
    const char* what;
    std::string_view method;
    XpcRecord record;
    bool development;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"coordinator of version 2", methods::submitCoordinator,
       coordinator(withVersion(step("COORDINATOR_BOUND_REQUEST", "PREFLIGHT_ACCEPTED"), 2)), false, "invalidRequest"},
      {"coordinator in another journal state", methods::submitCoordinator,
       coordinator(step("COORDINATOR_BOUND_REQUEST", "SOURCE_FROZEN")), false, "invalidRequest"},
      {"capacity of version 2", methods::observeCapacity,
       decoded(V2AlphaBrokerCapacityRequest{withVersion(step("CAPACITY_READ_ONLY", "COORDINATOR_BOUND"), 2), "sdb"}),
       false, "invalidRequest"},
      {"capacity from a development peer", methods::observeCapacity,
       decoded(V2AlphaBrokerCapacityRequest{step("CAPACITY_READ_ONLY", "COORDINATOR_BOUND"), "sdb"}), true,
       "invalidRequest"},
      {"advance without a session", methods::requestBoundAdvance,
       decoded(withoutSession(step("ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE"))), false,
       "invalidRequest"},
      {"advance with a profile version of 0", methods::requestBoundAdvance,
       decoded([&] {
         V2AlphaBrokerRequest request = step("ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE");
         request.profileVersion = 0;
         return request;
       }()),
       false, "invalidRequest"},
      {"marker with a 31-byte form", methods::installOperationMarker, handoff(marker, 31), false, "replay"},
      {"marker with a 33-byte form", methods::installOperationMarker, handoff(marker, 33), false, "replay"},
      {"marker from a development peer", methods::installOperationMarker, handoff(marker), true, "replay"},
      {"marker of version 2", methods::installOperationMarker, handoff(withVersion(marker, 2)), false, "replay"},
      {"marker without a session", methods::installOperationMarker, handoff(withoutSession(marker)), false,
       "invalidRequest"},
      {"marker whose session is no UUID", methods::installOperationMarker, handoff(withSession(marker, "x")), false,
       "invalidRequest"},
      {"authorization with a 31-byte form", methods::submitAuthorization, handoff(authorization, 31), false, "replay"},
      {"authorization before any marker", methods::submitAuthorization, handoff(authorization), false,
       "productionUnavailable"},
      {"terminal with a session", methods::readDurableTerminal,
       decoded(withSession(terminal, kSession)), false, "invalidRequest"},
      {"terminal from a development peer", methods::readDurableTerminal, decoded(terminal), true, "invalidRequest"},
      {"terminal of another phase", methods::readDurableTerminal,
       decoded(withoutSession(step("READ_DURABLE", "ANY"))), false, "invalidRequest"},
      {"a well-formed verifier descriptor", methods::submitSessionVerifierFD, decoded(verifier), false, "outOfOrder"},
      {"a verifier descriptor in another state", methods::submitSessionVerifierFD,
       decoded(step("SUBMIT_SESSION_VERIFIER_FD", "VERIFIER_RELEASED")), false, "invalidRequest"},
      {"cancellation of no UUID", methods::requestCancellation,
       decoded(V2AlphaSourceAfterPrepareRequest{"operation", kSession}), false, "invalidRequest"},
      {"native stage of no session UUID", methods::readNativeStage,
       decoded(V2AlphaSourceAfterPrepareRequest{"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "s"}), false,
       "invalidRequest"},
  };
  for (const Case& test : cases) {
    const Json reply = answer(test.method, test.record, test.development ? development_ : client_);
    const V2AlphaBrokerReply read =
        V2AlphaBrokerReply::fromRecord(decodeXpcRecord(V2AlphaBrokerReply::schema(), encodeXpcRecord(V2AlphaBrokerReply::schema(), reply)));
    EXPECT_EQ(read, V2AlphaBrokerReply::rejection(test.reason)) << test.what;
  }
}

TEST_F(BrokerXPCConnectionTest, ChallengeAndProgressMethodsAnswerInTheirOwnForms) {
  const Json challenge = answer(methods::prepareSourceProducer,
                                decoded([] {
                                  V2AlphaBrokerRequest request = step("SOURCE_PRODUCER_PREPARE", "PREFLIGHT_ACCEPTED");
                                  request.version = 2;
                                  return request;
                                }()),
                                client_);
  EXPECT_EQ(challenge, V2AlphaSourceChallengeReply::rejection("invalidRequest").record());
  for (const V2AlphaSourceAfterPrepareRequest& request :
       {V2AlphaSourceAfterPrepareRequest{"x", "y"},
        V2AlphaSourceAfterPrepareRequest{"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", kSession}}) {
    EXPECT_EQ(answer(methods::readGuestVisualProgress, decoded(request), client_),
              V2AlphaVisualProgressReply{}.record());
  }
}

TEST_F(BrokerXPCConnectionTest, ARefusedWritableDescriptorLeavesOneHandOffNote) {
  const LogCapture capture;
  const Json reply = answer(methods::submitSessionWritableFD,
                            decoded([] {
                              V2AlphaBrokerRequest request = step("SUBMIT_SESSION_WRITABLE_FD", "DA_UNMOUNTED");
                              request.sessionID = "not-a-uuid";
                              return request;
                            }()),
                            client_, 0);
  EXPECT_EQ(reply, V2AlphaBrokerReply::rejection("invalidRequest").record());
  int notes = 0;
  for (const std::string& message : capture.messages()) {
    if (message.find("H8 phase=SUBMIT_REJECT") == 0) {
      ++notes;
      EXPECT_TRUE(message.ends_with(" reason=invalidRequest")) << message;
    }
  }
  EXPECT_EQ(notes, 1);
}

TEST_F(BrokerXPCConnectionTest, RefusedEvidenceIsLoggedOnceAndAnsweredOnce) {
  const LogCapture capture;
  V2AlphaSourceEvidenceRequest evidence;
  evidence.operationUUID = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const V2AlphaBrokerReply reply = core_->stateQueue()->sync(
      [&] { return V2SourceProducerXPCConnection(core_, client_).submitSourceEvidence(evidence); });
  EXPECT_FALSE(reply.accepted);
  EXPECT_EQ(reply.phase, "REJECTED");
  int lines = 0;
  for (const std::string& message : capture.messages()) {
    if (message == "V2_SOURCE_PRODUCER_REJECT stage=qualification error=" + reply.reason) ++lines;
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(BrokerXPCConnectionTest, TheJSONControlAlwaysAnswersWithARefusalObject) {
  const auto document = [](const std::string& text) {
    return decodeXpcRecord(methods::controlDocumentSchema(),
                           Json{{"document", {{"$data", base64Encode(Bytes(text.begin(), text.end()))}}}});
  };
  for (const std::string& text : {std::string("not json"), std::string("[1]"),
                                  std::string(R"({"schema":"morve_service_observation_v1"})"),
                                  std::string(R"({"action":"status","context":{}})"),
                                  std::string(R"({"a":1,"a":2})")}) {
    const Json reply = answer(methods::s4BridgeControl, document(text), client_);
    const Bytes bytes = reply.at("document").get_binary();
    const Json object = Json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(object.at("accepted"), false) << text;
    EXPECT_TRUE(object.at("reason").is_string()) << text;
    EXPECT_FALSE(object.contains("schema")) << text;
  }
}

// Peers refused by their user or session cost nothing: the expected
// program's requirement (a manifest read and a program hashed) is built only
// for a peer that passed those checks, once for all of them; a build that
// failed is tried again by the next such peer.
TEST(BrokerAdmissionTest, BuildsTheRequirementOnceAndOnlyForPeersThatPassTheCheapChecks) {
  int builds = 0;
  const XpcAcceptancePolicy admission = v2BrokerAdmission([&] {
    if (++builds == 1) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
    return testing::thisProgramsRequirement("core_tests");
  });
  const PinnedProcess self = PinnedProcess::pin(::getpid());
  const auto peer = [](uid_t uid, std::optional<std::uint32_t> session) {
    return XpcPeer{.connectionID = Uuid::random(), .pid = ::getpid(), .effectiveUid = uid, .auditSession = session};
  };
  for (const XpcPeer& refused : {peer(0, 7), peer(1000, std::nullopt), peer(1000, 0)}) {
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(admission(refused, self).accepted);
  }
  EXPECT_EQ(builds, 0) << "no requirement was built for peers refused by their facts";

  const XpcPeer user = peer(1000, 7);
  EXPECT_FALSE(admission(user, self).accepted) << "the first build failed";
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_TRUE(admission(user, self).accepted) << attempt;
  EXPECT_EQ(builds, 2) << "built again after the failure, then kept";
}

}  // namespace
}  // namespace morve
