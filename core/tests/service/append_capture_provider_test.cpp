// The append capture provider over a real slot core whose target is a
// captured loop-device stick: documents go in through the batch provider's
// JSON control as a runtime client sends them, the capture through the
// batch road, and the phase transport is the test's own.
#include "core/service/append_capture_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/append/append_cancel_gate.h"
#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/service/s4b_provider.h"
#include "core/tests/append/append_test_support.h"
#include "core/tests/append/fake_phase_transport.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/testing/temporary_folder.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using append_test::FakePhaseTransport;
using Code = V2BrokerErrorCode;

Json parsedReply(const Bytes& reply) { return Json::parse(std::string(reply.begin(), reply.end())); }

TEST(AppendCaptureSourceDocuments, AdmitsUpTo128DocumentsOfUpTo16MiB) {
  const std::string small = base64Encode(asBytes("<x/>"));
  const auto many = [&](std::size_t count) {
    Json value = Json::object();
    for (std::size_t i = 0; i < count; ++i) value["SHOW/CPL_" + std::to_string(i) + ".xml"] = small;
    return value;
  };
  EXPECT_EQ(AppendCaptureProvider::sourceDocuments(many(128)).size(), 128u);
  const Bytes exact(AppendCaptureProvider::kMaximumSourceDocumentBytes, 'a');
  EXPECT_EQ(AppendCaptureProvider::sourceDocuments(Json{{"A", base64Encode(exact)}}).at("A").size(), exact.size());

  const Bytes over(AppendCaptureProvider::kMaximumSourceDocumentBytes + 1, 'a');
  const std::vector<Json> refused = {many(129), Json{{"A", base64Encode(over)}}, Json{{"A", "not base64!"}},
                                     Json{{"A", 7}}, Json::array({small}), Json("text")};
  for (const Json& value : refused) {
    try {
      (void)AppendCaptureProvider::sourceDocuments(value);
      ADD_FAILURE() << "accepted " << value.dump().substr(0, 80);
    } catch (const V2BrokerError& error) {
      EXPECT_EQ(error.code(), Code::invalidRequest);
    }
  }
}

class AppendCaptureProviderTest : public live_test::BatchSceneTest {
 protected:
  void SetUp() override {
    BatchSceneTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(contents_.path() / "Resources/Append");
    writeGate(R"({"dispatcherRootIntegration":"PASS","note":"x"})");
    useAppendReference();
    {
      const std::lock_guard guard(S4BProvider::lock());
      S4BProvider::cores().assign({core()});
    }
    provider_ = installAppendCaptureProvider(
        transport_, {.validBundle = [this] { return contents_.path(); }, .stateFolder = state_.path()});
  }
  void TearDown() override {
    {
      const std::lock_guard guard(S4BProvider::lock());
      if (provider_ && provider_->orphanCleanup()) provider_->orphanCleanup()->stop();
      S4BatchState& state = S4BProvider::batchState();
      state.append.reset();
      state.appendCore.reset();
      S4BProvider::cores().clear();
    }
    if (provider_ && provider_->dispatcher() && provider_->dispatcher()->ownsTarget()) {
      provider_->dispatcher()->closeMaster();
    }
    provider_.reset();
    if (batch_) onQueue([&] { core()->detachLiveLifetime(); });
    BatchSceneTest::TearDown();
  }

  void writeGate(const std::string& text) {
    std::ofstream(contents_.path() / AppendCaptureProvider::kGateFile, std::ios::trunc) << text;
  }

  // The qualified manifest carries a reference the dispatcher admits.
  void useAppendReference() {
    onQueue([&] {
      V2BrokerCore::State& state = core_test::stateOf(*core());
      const auto& old = state.qualifiedManifest;
      V2FrozenManifestInspection inspection = old->inspection();
      const V2BrokerBinding& bound = batch_->harness().binding();
      AppendDispatchBinding forReference;
      forReference.operationId = bound.operationUUID.lowercase();
      forReference.sourceDigest = bound.manifestDigest;
      const std::string manifest = plan_.manifest(forReference);
      inspection.canonicalBytes = Bytes(manifest.begin(), manifest.end());
      state.qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
          inspection, old->sourceAnchor(), old->session(), old->coordinatorNonce(), old->journalAnchorDigest(),
          old->journalAnchorSequence(), old->delegatedSourceProducer());
      state.appendSourceObservationOperation = batch_->harness().operation();
    });
  }

  Json context(std::uint32_t sector = 512) const {
    const V2BrokerBinding& bound = batch_->harness().binding();
    return Json{{"slot", 0},
                {"key",
                 {{"batchId", Uuid::random().lowercase()},
                  {"jobId", Uuid::random().lowercase()},
                  {"attemptId", attempt_},
                  {"operationId", bound.operationUUID.lowercase()}}},
                {"target",
                 {{"stableDigest", bound.targetTokenDigest},
                  {"generation", bound.targetGeneration},
                  {"capacity", live_test::kStickBytes},
                  {"logicalSector", sector},
                  {"external", true},
                  {"systemOrSource", false},
                  {"transport", "USB"},
                  {"kind", "physical"}}},
                {"masterHandleId", "master-0"},
                {"freezeDigest", bound.sourceJournalAnchor},
                {"mode", "append"}};
  }

  Json document(const std::string& action) {
    if (!context_) context_ = context();
    Json request{{"action", action}, {"session", batch_->harness().sessionID().lowercase()}, {"context", *context_}};
    if (action == "register") request["sourceXML"] = Json{{"SHOW_A/ASSETMAP.xml", base64Encode(asBytes("<a/>"))}};
    return request;
  }

  Bytes send(const Json& request, const std::optional<V2ValidatedPeer>& peer = std::nullopt) {
    const std::string text = request.dump();
    const Bytes data(text.begin(), text.end());
    return onQueue([&] { return S4BProvider::control(core(), peer ? *peer : batch_->peer(), data); });
  }
  std::optional<Code> refusal(const Json& request, const std::optional<V2ValidatedPeer>& peer = std::nullopt) {
    return core_test::brokerErrorOf([&] { send(request, peer); });
  }

  fs::path operationFile() const {
    return state_.path() / ("operation-" + batch_->harness().operation().lowercase() + ".json");
  }

  testing::TemporaryFolder contents_;
  testing::TemporaryFolder state_;
  append_test::SourcePlan plan_;
  std::string attempt_ = Uuid::random().lowercase();
  std::optional<Json> context_;
  std::shared_ptr<FakePhaseTransport> transport_ = std::make_shared<FakePhaseTransport>();
  std::shared_ptr<AppendCaptureProvider> provider_;
};

TEST_F(AppendCaptureProviderTest, RegisterRefusesAnyTargetButAnExternalPhysical512ByteOne) {
  for (const std::uint32_t sector : {2048u, 4096u}) {
    context_ = context(sector);
    EXPECT_EQ(refusal(document("register")), Code::invalidRequest) << sector;
    EXPECT_FALSE(onQueue([&] { return S4BProvider::batchState().appendCore != nullptr; }));
  }
  context_ = context();
  Json noSession = document("register");
  noSession.erase("session");
  Json badSession = document("register");
  badSession["session"] = "not-a-uuid";
  Json noDocuments = document("register");
  noDocuments.erase("sourceXML");
  for (const Json& refused : {noSession, badSession, noDocuments}) {
    EXPECT_EQ(refusal(refused), Code::invalidRequest) << refused.dump();
  }
  Json otherSession = document("register");
  otherSession["session"] = Uuid::random().lowercase();
  EXPECT_EQ(refusal(otherSession), Code::untrustedPeer);

  const Json reply = parsedReply(send(document("register")));
  EXPECT_EQ(reply, (Json{{"accepted", true}, {"captured", false}, {"epoch", "APPEND_SINGLE_NATIVE"}}));
  EXPECT_EQ(refusal(document("register")), Code::invalidRequest) << "a second register";
}

TEST_F(AppendCaptureProviderTest, BeforeTheCaptureOnlyStatusAndProgressAnswer) {
  EXPECT_EQ(refusal(document("status")), Code::outOfOrder) << "nothing registered: only register passes";
  send(document("register"));
  EXPECT_EQ(parsedReply(send(document("status"))),
            (Json{{"accepted", true}, {"captured", false}, {"epoch", "APPEND_SINGLE_NATIVE"}}));
  EXPECT_FALSE(fs::exists(operationFile()));
  EXPECT_EQ(parsedReply(send(document("progress"))), (Json{{"accepted", true}, {"epoch", "APPEND_SINGLE_NATIVE"}}));
  for (const char* action : {"timing", "cancel", "close", "return", "receipt", "start"}) {
    EXPECT_EQ(refusal(document(action)), Code::outOfOrder) << action;
  }
  for (const char* action : {"captured", "report", "Status"}) {
    EXPECT_EQ(refusal(document(action)), Code::invalidRequest) << action;
  }
  const V2ValidatedPeer reconnected(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                    std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100007, 4242);
  EXPECT_EQ(refusal(document("status"), reconnected), Code::untrustedPeer);
}

TEST_F(AppendCaptureProviderTest, AGateThatIsNotExactlyPassRefusesTheCaptureAndForgetsTheRegistration) {
  for (const char* gate : {R"({"dispatcherRootIntegration":"PASS "})",
                           R"({"dispatcherRootIntegration":"PASS","count":1})"}) {
    writeGate(gate);
    context_.reset();
    send(document("register"));
    const V2BrokerBinding bound = batch_->harness().binding();
    EXPECT_EQ(core_test::brokerErrorOf([&] {
                onQueue([&] { S4BProvider::requireCaptureCandidate(core(), bound); });
              }),
              Code::productionUnavailable)
        << gate;
    EXPECT_FALSE(onQueue([&] { return provider_->registered(); }));
    EXPECT_FALSE(onQueue([&] { return S4BProvider::batchState().appendCore != nullptr; }));
  }
}

TEST_F(AppendCaptureProviderTest, AnUpperCaseOperationNeverPassesTheCaptureCheck) {
  context_ = context();
  std::string upper = (*context_)["key"]["operationId"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  (*context_)["key"]["operationId"] = upper;
  send(document("register"));
  const V2BrokerBinding bound = batch_->harness().binding();
  EXPECT_EQ(core_test::brokerErrorOf([&] { onQueue([&] { S4BProvider::requireCaptureCandidate(core(), bound); }); }),
            Code::bindingDrift);
}

// The scene's operation is bound to a profile the append profile table does
// not pin: the capture is refused with the table's error before anything is
// taken, the target stays with the live operation and no registration is
// left behind, so that the client may register again.
TEST_F(AppendCaptureProviderTest, ACaptureRefusedBeforeTheHandOverLeavesNoRegistration) {
  send(document("register"));
  const V2BatchRoad::Request advance = batch_->request();
  onQueue([&] { V2BatchRoad::s4Advance(core(), *S4BProvider::port(), advance); });
  const V2BatchRoad::Request submit = batch_->request();
  const UniqueFd client = live().clientDescriptor();
  ASSERT_TRUE(client.valid());
  EXPECT_THROW(onQueue([&] { V2BatchRoad::s4AcceptCapturedMaster(core(), *S4BProvider::port(), submit, client.get()); }),
               AppendCancelGateError);
  EXPECT_FALSE(onQueue([&] { return provider_->dispatcher() != nullptr; }));
  EXPECT_FALSE(onQueue([&] { return provider_->registered(); }));
  EXPECT_FALSE(onQueue([&] { return S4BProvider::batchState().appendCore != nullptr; }));
  EXPECT_FALSE(fs::exists(operationFile()));
  EXPECT_TRUE(onQueue([&] { return provider_->retirementReady(batch_->peer()); })) << "nothing registered";
}

}  // namespace
}  // namespace morve
