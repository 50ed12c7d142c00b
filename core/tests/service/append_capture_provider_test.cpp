// The append capture provider over a real slot core whose target is a
// captured loop-device stick: documents go in through the batch provider's
// JSON control as a runtime client sends them, the capture through the
// batch road, and the phase transport is the test's own.
#include "core/service/append_capture_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/append/append_cancel_gate.h"
#include "core/append/append_durable.h"
#include "core/append/append_interrupted.h"
#include "core/capacity/capacity_assessment.h"
#include "core/live/append_handover.h"
#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/service/s4b_provider.h"
#include "core/tests/append/append_test_support.h"
#include "core/tests/append/fake_phase_transport.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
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
    provider_ = installAppendCaptureProvider(transport_, {.validBundle = [this] { return contents_.path(); },
                                                          .stateFolder = state_.path(),
                                                          .orphanPace = orphanPace_});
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
    const V2BrokerBinding& bound = batch_->harness().binding();
    AppendDispatchBinding forReference;
    forReference.operationId = bound.operationUUID.lowercase();
    forReference.sourceDigest = bound.manifestDigest;
    useReference(plan_.manifest(forReference));
  }
  void useReference(const std::string& manifest) {
    onQueue([&] {
      V2BrokerCore::State& state = core_test::stateOf(*core());
      const auto& old = state.qualifiedManifest;
      V2FrozenManifestInspection inspection = old->inspection();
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
    if (action == "register") request["sourceXML"] = sourceXML_;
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
  Json sourceXML_ = Json{{"SHOW_A/ASSETMAP.xml", base64Encode(asBytes("<a/>"))}};
  AppendOrphanCleanupPace orphanPace_;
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

// Before any capture: the transport's readiness holds recovery back, and
// the owner counts as gone only once its process is.
TEST_F(AppendCaptureProviderTest, RecoveryWaitsForTheTransportAndRetirementForTheOwnersProcess) {
  transport_->active = true;
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(batch_->peer()); })) << "the transport is busy";
  transport_->active = false;
  EXPECT_TRUE(onQueue([&] { return provider_->retirementReady(batch_->peer()); })) << "nothing registered";

  live_test::StandInCarrier client;
  onQueue([&] { core_test::stateOf(*core()).active->requestingPID = client.pid(); });
  const V2ValidatedPeer owner(batch_->harness().connectionID(), V2BrokerTrustClass::productionSigned,
                              std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100007, client.pid());
  send(document("register"), owner);

  transport_->active = true;
  EXPECT_EQ(core_test::brokerErrorOf([&] { onQueue([&] { provider_->completeRecovery(); }); }), Code::outOfOrder);
  EXPECT_TRUE(onQueue([&] { return provider_->registered(); }));
  EXPECT_TRUE(onQueue([&] { return S4BProvider::batchState().appendCore != nullptr; }));
  EXPECT_EQ(transport_->recoveries, 0);
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(owner); }));

  transport_->active = false;
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(owner); })) << "the owner's process runs";
  client.crash();
  const V2ValidatedPeer otherUser(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                  std::string(live_test::BatchScene::kRuntimeIdentity), 502, 100007, 4242);
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(otherUser); }));
  EXPECT_TRUE(onQueue([&] { return provider_->retirementReady(owner); })) << "the owner's process is gone";

  onQueue([&] { provider_->completeRecovery(); });
  EXPECT_FALSE(onQueue([&] { return provider_->registered(); }));
  EXPECT_FALSE(onQueue([&] { return S4BProvider::batchState().appendCore != nullptr; }));
  EXPECT_EQ(transport_->recoveries, 1);
}

// A DCP whose identifier documents the client registers; the reference names
// each with its size and digest, as the preflight holds them.
struct RegisteredSource {
  static constexpr std::string_view kCplId = "urn:uuid:0a1b2c3d-0000-4000-8000-00000000c9f1";
  std::string root = "SHOW_A";
  std::map<std::string, std::string> documents = {
      {"ASSETMAP.xml", "<AssetMap><Id>urn:uuid:0a1b2c3d-0000-4000-8000-00000000a5d3</Id></AssetMap>"},
      {"CPL_show.xml", "<CompositionPlaylist><Id>" + std::string(kCplId) + "</Id></CompositionPlaylist>"},
      {"PKL_show.xml", "<PackingList><Id>urn:uuid:0a1b2c3d-0000-4000-8000-00000000b7e2</Id></PackingList>"},
  };

  Json entries() const {
    Json list = Json::array({{{"path", root}, {"type", "directory"}, {"size_bytes", 0}}});
    for (const auto& [name, text] : documents) {
      list.push_back({{"path", root + "/" + name},
                      {"type", "regular_file"},
                      {"size_bytes", text.size()},
                      {"sha256", appendDigest(asBytes(text))}});
    }
    list.push_back({{"path", root + "/reel.mxf"}, {"type", "regular_file"}, {"size_bytes", 409600}});
    return list;
  }
  std::string manifest(const V2BrokerBinding& bound) const {
    return Json{{"operation_uuid", bound.operationUUID.lowercase()},
                {"manifest_sha256", bound.manifestDigest},
                {"schema_version", 4},
                {"source_roots", Json::array({{{"source_path", "/nonexistent-source"}, {"destination_root", root}}})},
                {"included", {{"entries", entries()}}}}
        .dump();
  }
  Json sourceXML() const {
    Json documentsByPath = Json::object();
    for (const auto& [name, text] : documents) documentsByPath[root + "/" + name] = base64Encode(asBytes(text));
    return documentsByPath;
  }
};

std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : text) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return hex;
}

// An existing-metadata listing of top-level folders.
std::string listingOf(const std::vector<std::string>& folders) {
  std::string listing = "MORVE_EXISTING_METADATA_V1\n";
  for (const std::string& folder : folders) {
    listing += "M|" + hexOf(folder) + "|D|12|4096|0|0|16877|2|1700000000|1700000001\n";
  }
  return listing;
}

// The operation is bound to the pinned ext3 profile, so that the capture
// goes through: the provider's dispatcher then owns the stick.
class AppendCapturedProviderTest : public AppendCaptureProviderTest {
 protected:
  AppendCapturedProviderTest() {
    profile_ = live_test::LiveScene::Profile::pinned7Feature;
    sourceXML_ = source_.sourceXML();
    // The lifetime hands a lost client's append to the provider, as the
    // broker's service installs it.
    lifetimeServices_ = [](V2LiveServices& services) { services.appendOwnerLost = S4BProvider::ownerLost; };
    orphanPace_.tick = std::chrono::milliseconds(1);
    orphanPace_.returnDeadlineSeconds = 0;
  }
  void SetUp() override {
    AppendCaptureProviderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    useReference(source_.manifest(batch_->harness().binding()));
  }

  // "register" (by `owner`, or the batch's own peer), then the capture
  // through the batch road.
  void capture(const std::optional<V2ValidatedPeer>& owner = std::nullopt) {
    send(document("register"), owner);
    V2BatchRoad::Request advance = batch_->request();
    if (owner) advance.peer = *owner;
    onQueue([&] { V2BatchRoad::s4Advance(core(), *S4BProvider::port(), advance); });
    V2BatchRoad::Request submit = batch_->request();
    if (owner) submit.peer = *owner;
    const UniqueFd client = live().clientDescriptor();
    ASSERT_TRUE(client.valid());
    onQueue([&] { V2BatchRoad::s4AcceptCapturedMaster(core(), *S4BProvider::port(), submit, client.get()); });
    ASSERT_TRUE(onQueue([&] { return provider_->dispatcher() != nullptr; }));
  }

  // The batch's own peer in the process of `client`, which the session
  // records as its requester: an owner the test can make go away.
  V2ValidatedPeer ownerHeldBy(const live_test::StandInCarrier& client) {
    onQueue([&] { core_test::stateOf(*core()).active->requestingPID = client.pid(); });
    return V2ValidatedPeer(batch_->harness().connectionID(), V2BrokerTrustClass::productionSigned,
                           std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100007, client.pid());
  }

  std::shared_ptr<AppendDispatcher> dispatcher() { return onQueue([&] { return provider_->dispatcher(); }); }
  std::optional<Bytes> baseline() { return onQueue([&] { return provider_->baseline(); }); }

  static std::string freeSpace(std::uint64_t blocks, std::uint64_t inodes = 5000) {
    return "NATIVE_APPEND_EVENT CAPACITY FREE_BLOCKS=" + std::to_string(blocks) +
           " BLOCK_SIZE=4096 FREE_INODES=" + std::to_string(inodes);
  }
  // Blocks enough for the payload and its reserve at 4 KiB.
  std::uint64_t blocksNeeded() const {
    using Model = V2BrokerCapacityAssessment;
    const std::uint64_t payload = Model::allocation(source_.entries(), 4096).blocks;
    return payload + Model::safetyBlocks(payload + 16'384, 4096);
  }

  // The inspector's passing transcript with its report of the target: the
  // identifier lines, the free-space line and the listing's Base64.
  std::string inspectorTranscript(const std::vector<std::string>& extra, const std::string& listing,
                                  const std::string& capacity, const std::string& lineEnd = "\n") {
    const append_test::PhaseTranscripts transcripts{dispatcher()->binding(), plan_};
    std::vector<std::string> lines = transcripts.phase(0);
    std::vector<std::string> report = extra;
    if (!capacity.empty()) report.push_back(capacity);
    report.push_back("NATIVE_APPEND_EVENT OLD_MANIFEST_BEGIN");
    const std::string encoded = base64Encode(asBytes(listing));
    for (std::size_t at = 0; at < encoded.size(); at += 76) report.push_back(encoded.substr(at, 76));
    report.push_back("NATIVE_APPEND_EVENT OLD_MANIFEST_END");
    lines.insert(lines.begin() + 2, report.begin(), report.end());
    std::string text;
    for (const std::string& line : lines) text += line + lineEnd;
    return text;
  }

  // The inspector phase run by a stand-in consumer, so that its consumer
  // record is accepted, as the transport retires it.
  void runInspector(const std::string& transcript) {
    append_test::runPhase(*dispatcher(), consumers_.path(), 0, transcript);
    ASSERT_TRUE(dispatcher()->snapshot().consumers.back().accepted);
  }
  std::optional<Code> transcriptRefusal(int phase, const std::string& transcript) {
    const Bytes bytes = toBytes(transcript);
    return core_test::brokerErrorOf([&] { onQueue([&] { S4BProvider::acceptPhaseTranscript(phase, bytes); }); });
  }

  fs::path receiptFile(const std::string& suffix) const {
    return state_.path() / "receipts" / (batch_->harness().operation().lowercase() + suffix);
  }
  static Json readJson(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  // How many of the dispatcher's diagnostics are exactly `diagnostic`.
  std::size_t count(std::string_view diagnostic) {
    const Json report = toJson(dispatcher()->snapshot());
    const Json& all = report.at("diagnostics");
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), Json(diagnostic)));
  }
  static bool mentions(const Json& report, std::string_view diagnostic) {
    for (const Json& each : report.at("diagnostics")) {
      if (each == diagnostic) return true;
    }
    return false;
  }

  RegisteredSource source_;
  testing::TemporaryFolder consumers_;
};

TEST_F(AppendCapturedProviderTest, AfterTheCaptureStatusCarriesTheReportAndTheOperationFileFollowsIt) {
  transport_->phaseStatus = {{"state", "AWAITING_SIGNED_CONSUMER"}};
  capture();
  EXPECT_FALSE(live().diskFree()) << "the dispatcher holds the stick";
  const Json reply = parsedReply(send(document("status")));
  EXPECT_EQ(reply.at("accepted"), true);
  EXPECT_EQ(reply.at("captured"), true);
  EXPECT_EQ(reply.at("epoch"), "APPEND_SINGLE_NATIVE");
  EXPECT_EQ(reply.at("transport"), (Json{{"state", "AWAITING_SIGNED_CONSUMER"}}));
  EXPECT_EQ(reply.at("report"), toJson(dispatcher()->snapshot()));
  EXPECT_EQ(reply.at("report").at("binding").at("filesystem"), "EXT3");

  ASSERT_TRUE(fs::exists(operationFile()));
  EXPECT_EQ(fs::status(operationFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Json written = readJson(operationFile());
  EXPECT_EQ(written.at("action"), "status");
  EXPECT_EQ(written.at("attemptId"), attempt_);
  EXPECT_EQ(written.at("operationId"), batch_->harness().operation().lowercase());
  EXPECT_EQ(written.at("report"), reply.at("report"));
  EXPECT_TRUE(written.at("timestamp").get<std::string>().ends_with("Z"));

  // The same report again: the file is left as it is.
  std::ofstream(operationFile(), std::ios::trunc) << "{}";
  send(document("status"));
  EXPECT_EQ(readJson(operationFile()), Json::object());
  EXPECT_EQ(parsedReply(send(document("timing"))).at("accepted"), true);
  EXPECT_EQ(readJson(operationFile()), Json::object()) << "timing writes no operation file";

  send(document("cancel"));
  EXPECT_EQ(transport_->cancels, 1);
  const Json cancelled = readJson(operationFile());
  EXPECT_EQ(cancelled.at("action"), "cancel");
  EXPECT_EQ(cancelled.at("report").at("cancelRequested"), true);
}

// The state folder refuses the operation file (here a folder holds its
// name, as a full or failing disk refuses it): the refusal is named
// journalIO, the daemon's log says which file and why, and the append's own
// report records JOURNAL_IO_FAILURE once however often it is met.
TEST_F(AppendCapturedProviderTest, AStateFolderThatRefusesTheOperationFileIsAJournalFailure) {
  capture();
  fs::create_directories(operationFile() / "held");
  LogCapture log;
  EXPECT_EQ(refusal(document("status")), Code::journalIO);
  EXPECT_EQ(refusal(document("status")), Code::journalIO);
  const std::vector<std::string> diagnostics = dispatcher()->snapshot().diagnostics;
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), "JOURNAL_IO_FAILURE"), 1)
      << ::testing::PrintToString(diagnostics);
  EXPECT_EQ(dispatcher()->snapshot().finalResult, "FAILED_PRE_COMMIT");
  bool said = false;
  for (const LogRecord& record : log.records()) {
    said = said || (record.level == LogLevel::error &&
                    record.message.starts_with("JOURNAL_IO_FAILURE the append's operation file cannot be written"));
  }
  EXPECT_TRUE(said);
}

TEST_F(AppendCapturedProviderTest, ASecondCaptureAcceptanceIsRefusedAndChangesNothing) {
  capture();
  const std::shared_ptr<AppendDispatcher> first = dispatcher();
  const AppendDispatchReport before = first->snapshot();
  const V2BrokerBinding& bound = batch_->harness().binding();
  const S4CapturedAdmission again{.operation = bound.operationUUID.lowercase(),
                                  .targetIdentity = bound.targetTokenDigest,
                                  .generation = bound.targetGeneration,
                                  .bytes = live_test::kStickBytes,
                                  .sector = 512};
  EXPECT_EQ(core_test::brokerErrorOf([&] { onQueue([&] { S4BProvider::acceptCaptured(core(), again); }); }),
            Code::bindingDrift);
  EXPECT_EQ(dispatcher(), first);
  EXPECT_EQ(first->snapshot(), before);
  EXPECT_TRUE(onQueue([&] { return provider_->registered(); }));
  EXPECT_TRUE(onQueue([&] { return S4BProvider::batchState().appendCore == core(); }));
  EXPECT_FALSE(live().diskFree());
}

TEST_F(AppendCapturedProviderTest, StartBeginsWithTheInspectorAndLaterPhasesWaitForItsBaseline) {
  capture();
  // A phase that is missing or no whole number is refused as the transport
  // refuses it, and reaches no transport.
  for (const Json& phase : {Json(), Json("1"), Json(0.5), Json(true)}) {
    SCOPED_TRACE(phase.dump());
    Json start = document("start");
    if (!phase.is_null()) start["phase"] = phase;
    EXPECT_EQ(refusal(start), Code::outOfOrder);
  }
  EXPECT_TRUE(transport_->startsSeen().empty());
  Json inspector = document("start");
  inspector["phase"] = 0;
  send(inspector);
  const std::vector<FakePhaseTransport::Start> starts = transport_->startsSeen();
  ASSERT_EQ(starts.size(), 1u);
  for (const FakePhaseTransport::Start& each : starts) {
    EXPECT_EQ(each.request.at("phase"), 0);
    EXPECT_FALSE(each.baseline);
    EXPECT_NE(each.rdev, 0u);
  }
  Json writer = document("start");
  writer["phase"] = 1;
  EXPECT_EQ(refusal(writer), Code::outOfOrder) << "before the inspector's transcript was accepted";
  EXPECT_EQ(transcriptRefusal(0, "anything\n"), Code::bindingDrift) << "no accepted inspector consumer yet";
  EXPECT_EQ(transcriptRefusal(3, "anything\n"), std::nullopt) << "only the inspector's transcript is read";
  EXPECT_FALSE(baseline());
  EXPECT_EQ(refusal(writer), Code::outOfOrder);
  EXPECT_EQ(transport_->startsSeen().size(), 1u);
}

// A phase's admission waits on its initial RAM disk check: meanwhile another
// thread can take the batch provider's lock, which the append route holds
// around every other action.
TEST_F(AppendCapturedProviderTest, APhaseStartsWithTheBatchProvidersLockLetGo) {
  capture();
  std::optional<bool> lockFreeDuringStart;
  transport_->duringStart = [&] {
    std::thread other([&] {
      const bool taken = S4BProvider::lock().try_lock();
      if (taken) S4BProvider::lock().unlock();
      lockFreeDuringStart = taken;
    });
    other.join();
  };
  Json inspector = document("start");
  inspector["phase"] = 0;
  send(inspector);
  ASSERT_TRUE(lockFreeDuringStart.has_value());
  EXPECT_TRUE(*lockFreeDuringStart);
  EXPECT_EQ(transport_->startsSeen().size(), 1u);
}

// The inspector's report is read line by line (CR LF as LF): a listing or an
// identifier line that collides with the source refuses it, recorded as a
// collision (a report out of form is refused without), and the first report
// that passes becomes the baseline that opens the later phases.
TEST_F(AppendCapturedProviderTest, TheInspectorsReportIsReadAsLinesAndItsListingBecomesTheBaseline) {
  capture();
  const std::string listing = listingOf({"Trailer_TLR"});
  const std::string capacity = freeSpace(blocksNeeded());
  runInspector(inspectorTranscript({}, listing, capacity));
  const std::string cpl(RegisteredSource::kCplId);
  const struct {
    const char* name;
    std::string transcript;
    bool collision;
  } refused[] = {
      {"the same composition", inspectorTranscript({cpl}, listing, capacity), true},
      {"the same composition, CR LF", inspectorTranscript({cpl}, listing, capacity, "\r\n"), true},
      {"the root's name under case folding", inspectorTranscript({}, listingOf({"show_a"}), capacity, "\r\n"), true},
      {"the root's name under diacritic folding", inspectorTranscript({}, listingOf({"SH\xc3\x93W_A"}), capacity), true},
      {"no free-space line", inspectorTranscript({}, listing, ""), false},
      {"a free-space line inside a longer line", inspectorTranscript({"x " + capacity}, listing, ""), false},
      {"a listing naming a path twice", inspectorTranscript({}, listingOf({"Trailer_TLR", "Trailer_TLR"}), capacity),
       false},
  };
  for (const auto& each : refused) {
    const std::size_t before = count(AppendCaptureProvider::kCollisionReject);
    EXPECT_EQ(transcriptRefusal(0, each.transcript), Code::bindingDrift) << each.name;
    EXPECT_FALSE(baseline()) << each.name;
    EXPECT_EQ(count(AppendCaptureProvider::kCollisionReject), before + (each.collision ? 1 : 0)) << each.name;
  }
  EXPECT_EQ(count(AppendCaptureProvider::kCapacityReject), 0u);
  EXPECT_EQ(transcriptRefusal(0, inspectorTranscript({"urn:uuid:11111111-2222-3333-4444-555555555555"}, listing,
                                                     capacity, "\r\n")),
            std::nullopt);
  EXPECT_EQ(baseline(), toBytes(listing));
  Json writer = document("start");
  writer["phase"] = 1;
  send(writer);
  ASSERT_EQ(transport_->startsSeen().size(), 1u);
  EXPECT_EQ(transport_->startsSeen().back().baseline, toBytes(listing));
}

// The writer is on record in the operation file before its machine can
// start (the transport starts it only after the start is answered): a
// daemon lost at any moment after that, before the writer even enrolled,
// leaves a file whose seal keeps the stage for the next append to remove.
TEST_F(AppendCapturedProviderTest, TheOperationFileNamesTheWriterBeforeItsMachineStartsAndItsSealKeepsTheStage) {
  capture();
  runInspector(inspectorTranscript({}, listingOf({"Trailer_TLR"}), freeSpace(blocksNeeded())));
  ASSERT_EQ(transcriptRefusal(0, inspectorTranscript({}, listingOf({"Trailer_TLR"}), freeSpace(blocksNeeded()))),
            std::nullopt);
  const auto admitted = [&] {
    const Json file = readJson(operationFile());
    return file.value(std::string(kAppendAdmittedPhasesKey), Json::array());
  };
  std::optional<Json> atStart;
  transport_->duringStart = [&] { atStart = admitted(); };
  Json writer = document("start");
  writer["phase"] = 1;
  send(writer);
  ASSERT_TRUE(atStart.has_value());
  EXPECT_EQ(*atStart, Json::array({"WRITER"}));
  const Json report = readJson(operationFile()).at("report");
  for (const Json& consumer : report.at("consumers")) EXPECT_NE(consumer.at("phase"), "WRITER");

  // The daemon is lost here: its next start seals the operation from the file.
  const std::vector<AppendInterruptedSeal> sealed = sealInterruptedAppends(state_.path());
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed.front().terminalReason, "FAILED_PRE_COMMIT");
  EXPECT_EQ(readJson(receiptFile("-report.json")).at("staging").at("cleanup"), "FAILED_RETAIN_FOR_RECOVERY");
}

TEST_F(AppendCapturedProviderTest, APayloadShortOfOneBlockIsRecordedAsACapacityRejectAndRefused) {
  capture();
  const std::string listing = listingOf({"Trailer_TLR"});
  runInspector(inspectorTranscript({}, listing, freeSpace(blocksNeeded())));
  EXPECT_EQ(transcriptRefusal(0, inspectorTranscript({}, listing, freeSpace(blocksNeeded() - 1))),
            Code::invalidRequest);
  EXPECT_FALSE(baseline());
  const Json report = toJson(dispatcher()->snapshot());
  EXPECT_TRUE(mentions(report, "APPEND_CAPACITY_REJECT")) << report.at("diagnostics").dump();
  EXPECT_FALSE(mentions(report, "APPEND_COLLISION_REJECT")) << report.at("diagnostics").dump();
  EXPECT_EQ(report.at("finalResult"), "FAILED_PRE_COMMIT");
}

// The source producer never reported on the source after the run: the
// receipt still seals both files, the report naming the failure.
TEST_F(AppendCapturedProviderTest, AReceiptWhoseSourceCheckFailsStillWritesTheReceiptAndTheReport) {
  capture();
  send(document("close"));
  EXPECT_TRUE(live().diskFree());
  const Json reply = parsedReply(send(document("receipt")));
  EXPECT_EQ(reply.at("accepted"), true);
  ASSERT_TRUE(fs::exists(receiptFile("-receipt.json")));
  ASSERT_TRUE(fs::exists(receiptFile("-report.json")));
  EXPECT_EQ(fs::status(state_.path() / "receipts").permissions() & fs::perms::all, fs::perms::owner_all);
  const Json report = readJson(receiptFile("-report.json"));
  EXPECT_TRUE(mentions(report, "HOST_RETURN_SOURCE_AFTER_FAILED")) << report.at("diagnostics").dump();
  EXPECT_EQ(report.at("hostReturn"), "FAILED");
  const Json receipt = readJson(receiptFile("-receipt.json"));
  EXPECT_EQ(receipt.at("binding").at("operationId"), batch_->harness().operation().lowercase());
  EXPECT_EQ(receipt.at("hostReturnResult"), "FAILED");
  EXPECT_EQ(receipt.at("masterClosed"), true);
  EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core()).active.has_value(); }))
      << "the source context is finished";
}

// The reply to a close was lost: the owner's close asked again is answered
// as the first was, closes nothing again and journals nothing more; another
// peer's is refused, and once the receipt is sealed a close is out of turn.
TEST_F(AppendCapturedProviderTest, ACloseAskedAgainByItsOwnerIsAnsweredAsTheFirstUntilTheReceipt) {
  capture();
  const Bytes first = send(document("close"));
  const std::vector<std::string> closed = live().phases();
  ASSERT_EQ(closed.back(), V2AppendHandOver::terminalPhase);
  EXPECT_EQ(send(document("close")), first);
  EXPECT_EQ(live().phases(), closed) << "the terminal row is journaled once";
  EXPECT_TRUE(live().diskFree());

  const V2ValidatedPeer stranger(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                 std::string(live_test::BatchScene::kRuntimeIdentity), 502, 100007, 4243);
  EXPECT_EQ(refusal(document("close"), stranger), Code::untrustedPeer);

  send(document("receipt"));
  ASSERT_TRUE(fs::exists(receiptFile("-receipt.json")));
  EXPECT_THROW(send(document("close")), AppendDispatchError);
  EXPECT_EQ(live().phases(), closed);
}

// A batch failure that comes after the receipt is sealed: the daemon's log
// names the batch's reason with the append's operation, and the cancel the
// sealed append refuses is logged with why, never lost.
TEST_F(AppendCapturedProviderTest, ABatchFailureAfterTheSealLogsItsReasonAndTheRefusedCancel) {
  capture();
  send(document("close"));
  send(document("receipt"));
  ASSERT_TRUE(fs::exists(receiptFile("-receipt.json")));
  const std::string operation = dispatcher()->binding().operationId;
  const LogCapture log;
  onQueue([&] { provider_->fail("CLIENT_FAILURE_AFTER_CAPTURE"); });
  std::vector<std::string> said;
  for (const LogRecord& record : log.records()) {
    if (record.level == LogLevel::error && record.message.starts_with("APPEND_")) said.push_back(record.message);
  }
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0], "APPEND_PROVIDER_FAILED reason=CLIENT_FAILURE_AFTER_CAPTURE operation=" + operation);
  EXPECT_TRUE(said[1].starts_with("APPEND_CANCEL_FAILED reason=CLIENT_FAILURE_AFTER_CAPTURE: ")) << said[1];
  EXPECT_GT(said[1].size(), std::string("APPEND_CANCEL_FAILED reason=CLIENT_FAILURE_AFTER_CAPTURE: ").size());
  EXPECT_TRUE(fs::exists(receiptFile("-report.json"))) << "the sealed append stays as it was";
}

// A login session of its own, held by a process of it for as long as the
// holder lives (root only: the session opens with a write of the login uid).
class HeldSession {
 public:
  HeldSession() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    holder_ = ChildProcess::spawn("/bin/sh", {.arguments = {"sh", "-c",
                                                            "echo 4242 > /proc/self/loginuid && "
                                                            "cat /proc/self/sessionid && exec sleep 300 >/dev/null"},
                                              .descriptors = {{1, writer.get()}}});
    writer.reset();
    std::string text;
    char buffer[64];
    for (ssize_t count; (count = ::read(reader.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    session_ = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  }
  std::uint32_t session() const { return session_; }
  void end() { holder_->stop(std::chrono::milliseconds(0), std::chrono::seconds(5)); }

 private:
  std::optional<ChildProcess> holder_;
  std::uint32_t session_ = 0;
};

// Before any capture, the owner gone: another session of the owner's user
// may end what it left once nobody of the owner's session is left, never
// while the session lives; another user never.
TEST_F(AppendCaptureProviderTest, AnotherSessionOfTheOwnersUserRecoversOnceTheOwnersSessionEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "a login session of its own needs root";
  HeldSession session;
  ASSERT_NE(session.session(), 0u);
  live_test::StandInCarrier client;
  onQueue([&] {
    core_test::stateOf(*core()).active->requestingPID = client.pid();
    core_test::stateOf(*core()).active->requestingAuditSessionID = session.session();
  });
  const V2ValidatedPeer owner(batch_->harness().connectionID(), V2BrokerTrustClass::productionSigned,
                              std::string(live_test::BatchScene::kRuntimeIdentity), 501, session.session(),
                              client.pid());
  send(document("register"), owner);
  client.crash();
  const V2ValidatedPeer otherSession(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                     std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100099, 4243);
  const V2ValidatedPeer otherUser(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                  std::string(live_test::BatchScene::kRuntimeIdentity), 502, 100099, 4244);
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(otherSession); })) << "the owner's session lives";
  session.end();
  EXPECT_TRUE(onQueue([&] { return provider_->retirementReady(otherSession); })) << "the owner's session ended";
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(otherUser); }));
}

// The client goes away after the capture: the lifetime hands the append to
// the provider once, and the orphan cleanup closes the stick, releases the
// context of the session moved aside (its journal closed with the append's
// terminal row), seals the receipt and frees the slot.
TEST_F(AppendCapturedProviderTest, AnOwnerLostAfterTheCaptureIsCleanedUpOnceAndItsReceiptSealed) {
  capture();
  const std::shared_ptr<AppendDispatcher> held = dispatcher();
  onQueue([&] { core()->invalidate(batch_->harness().connectionID()); });
  const std::shared_ptr<AppendOrphanCleanup> cleanup = onQueue([&] { return provider_->orphanCleanup(); });
  ASSERT_TRUE(cleanup);
  onQueue([&] { S4BProvider::ownerLost(core(), held); });
  EXPECT_EQ(onQueue([&] { return provider_->orphanCleanup(); }), cleanup) << "a second loss does nothing";
  EXPECT_EQ(transport_->cancels, 1);

  live_test::LiveScene::waitUntil([&] { return onQueue([&] { return cleanup->finished(); }); },
                                  std::chrono::seconds(120));
  ASSERT_TRUE(fs::exists(receiptFile("-receipt.json")));
  const Json report = readJson(receiptFile("-report.json"));
  EXPECT_TRUE(mentions(report, AppendOrphanCleanup::kOwnerLostReason)) << report.at("diagnostics").dump();
  EXPECT_TRUE(live().diskFree());
  EXPECT_EQ(live().phases().back(), V2AppendHandOver::terminalPhase);
  onQueue([&] {
    EXPECT_FALSE(core_test::stateOf(*core()).orphaned);
    EXPECT_FALSE(core()->liveLifetime());
  });
}

// The cleanup after a lost owner seals a host return it could not see as
// failed: sealed, it is the append's end, so the service may be retired for
// the owner's user and session, and recovered, rather than kept for ever.
TEST_F(AppendCapturedProviderTest, AnOrphanSealedWithAFailedHostReturnLetsTheServiceRetire) {
  live_test::StandInCarrier client;
  capture(ownerHeldBy(client));
  const std::shared_ptr<AppendDispatcher> held = dispatcher();
  client.crash();
  onQueue([&] { core()->invalidate(batch_->harness().connectionID()); });
  const std::shared_ptr<AppendOrphanCleanup> cleanup = onQueue([&] { return provider_->orphanCleanup(); });
  ASSERT_TRUE(cleanup);
  live_test::LiveScene::waitUntil([&] { return onQueue([&] { return cleanup->finished(); }); },
                                  std::chrono::seconds(120));
  const Json report = readJson(receiptFile("-report.json"));
  ASSERT_EQ(report.at("hostReturn"), "FAILED") << report.dump();
  ASSERT_EQ(report.at("receipt").at("hostReturnResult"), "FAILED") << report.dump();

  const V2ValidatedPeer otherUser(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                  std::string(live_test::BatchScene::kRuntimeIdentity), 502, 100007, 4242);
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(otherUser); }));
  // Sealed, it keeps no session of its user from the service.
  const V2ValidatedPeer anotherSession(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                       std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100099, 4245);
  EXPECT_TRUE(onQueue([&] { return provider_->retirementReady(anotherSession); }));
  const V2ValidatedPeer recoverer(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                  std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100007, 4243);
  ASSERT_TRUE(onQueue([&] { return provider_->retirementReady(recoverer); }));
  onQueue([&] { provider_->completeRecovery(); });
  EXPECT_FALSE(onQueue([&] { return S4BProvider::batchState().appendCore != nullptr; }));
}

// The client closed the stick and then went away: the cleanup closes
// nothing again, and its release keeps the terminal row the close journaled.
TEST_F(AppendCapturedProviderTest, AnOwnerLostAfterTheCloseKeepsTheTerminalRowTheCloseJournaled) {
  capture();
  send(document("close"));
  const std::vector<std::string> closed = live().phases();
  ASSERT_EQ(closed.back(), V2AppendHandOver::terminalPhase);
  onQueue([&] { core()->invalidate(batch_->harness().connectionID()); });
  const std::shared_ptr<AppendOrphanCleanup> cleanup = onQueue([&] { return provider_->orphanCleanup(); });
  ASSERT_TRUE(cleanup);
  live_test::LiveScene::waitUntil([&] { return onQueue([&] { return cleanup->finished(); }); },
                                  std::chrono::seconds(120));
  EXPECT_EQ(live().phases(), closed);
  EXPECT_TRUE(fs::exists(receiptFile("-report.json")));
  EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core()).orphaned.has_value(); }));
}

// The state disk is full when the client goes away (here a file holds the
// receipts folder's name, as a full disk refuses its writes): the cleanup
// keeps trying, names the journal failure once, and once the disk has room
// again seals the receipt, so that another session of the owner's user is
// no longer kept from the service.
TEST_F(AppendCapturedProviderTest, AnOrphanLeftOnAFullStateDiskIsSealedOnceTheDiskHasRoomAgain) {
  live_test::StandInCarrier client;
  capture(ownerHeldBy(client));
  const fs::path receipts = state_.path() / "receipts";
  fs::remove_all(receipts);
  std::ofstream(receipts) << "full";
  client.crash();
  onQueue([&] { core()->invalidate(batch_->harness().connectionID()); });
  const std::shared_ptr<AppendOrphanCleanup> cleanup = onQueue([&] { return provider_->orphanCleanup(); });
  ASSERT_TRUE(cleanup);
  live_test::LiveScene::waitUntil([&] { return count("JOURNAL_IO_FAILURE") == 1; }, std::chrono::seconds(120));
  ASSERT_EQ(count("JOURNAL_IO_FAILURE"), 1u);
  EXPECT_FALSE(onQueue([&] { return cleanup->finished(); }));
  const V2ValidatedPeer anotherSession(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                       std::string(live_test::BatchScene::kRuntimeIdentity), 501, 100099, 4245);
  EXPECT_FALSE(onQueue([&] { return provider_->retirementReady(anotherSession); })) << "nothing sealed yet";

  fs::remove(receipts);
  live_test::LiveScene::waitUntil([&] { return onQueue([&] { return cleanup->finished(); }); },
                                  std::chrono::seconds(120));
  ASSERT_TRUE(fs::exists(receiptFile("-receipt.json")));
  const Json report = readJson(receiptFile("-report.json"));
  EXPECT_TRUE(mentions(report, "JOURNAL_IO_FAILURE")) << report.at("diagnostics").dump();
  EXPECT_TRUE(mentions(report, AppendOrphanCleanup::kOwnerLostReason)) << report.at("diagnostics").dump();
  EXPECT_EQ(count("JOURNAL_IO_FAILURE"), 1u) << "named once however often the disk refused";
  EXPECT_TRUE(onQueue([&] { return provider_->retirementReady(anotherSession); }));
}

}  // namespace
}  // namespace morve
