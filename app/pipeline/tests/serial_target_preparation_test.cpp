// The serial target preparation over a test client that prepares real work
// folders: evidence binding, source-set binding, the disk's identity at
// each look, and the confirmation's answer, driven through the hand-off.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app/pipeline/serial_job_queue.h"
#include "app/pipeline/serial_target_preparation.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/threads_ended.h"

namespace morve::app {
namespace {

// The pipeline's queues may let their workers end on their own; every test
// program of the pipeline ends only once they have.
const ::testing::Environment* const otherThreadsEnded =
    ::testing::AddGlobalTestEnvironment(new morve::testing::OtherThreadsEnded);

using nlohmann::json;

struct TestPhysicalID {
  std::uint64_t mediaRegistryID = 0;
  std::uint64_t usbRegistryID = 0;
  std::uint64_t exactBytes = 0;
};

struct TestMedium {
  std::string wholeDisk;
  std::string model;
  std::string currentFormat;
  TestPhysicalID physicalID;
};

using Factory = RoroSerialTargetPreparationFactory<TestMedium>;
using Preparation = RoroSerialPreparation<RoroMorvProposal>;

TestMedium disk(const std::string& name, std::uint64_t registry) {
  return {name, "Stick " + name, "Linux (形式不明)", {registry, registry + 1, 1ULL << 30}};
}

V2TargetIdentityV2 identityOf(const TestMedium& medium) {
  return V2TargetIdentityV2::make({.wholeDisk = medium.wholeDisk, .usbModel = medium.model,
                                   .serialSHA256 = std::string(64, 'a'), .vendorID = 1, .productID = 2,
                                   .usbLocationID = 3, .usbRegistryID = medium.physicalID.usbRegistryID,
                                   .mediaRegistryID = medium.physicalID.mediaRegistryID, .rawRdev = 0x810,
                                   .blockRdev = 0x810, .exactBytes = medium.physicalID.exactBytes,
                                   .logicalSectorBytes = 512, .physicalSectorBytes = 512, .whole = true,
                                   .external = true, .removable = true, .writable = true, .nonvirtual = true, .children = {}});
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The test client's preparation: a work folder as the preparation runner
// leaves it, which each test may spoil in one place.
struct TestClient {
  std::filesystem::path root;
  std::string sourceIdentity = std::string(64, '1');
  std::function<void(json& prepared, json& evidence, json& manifest)> spoil = [](json&, json&, json&) {};
  std::vector<std::string> events;
  std::vector<std::string> approved;
  std::function<void(const RoroSerialConfirmationRequest&, RoroSerialCompletion<RoroSerialConfirmationDecision>)> answer =
      [](const auto& request, auto completion) { completion(RoroSerialConfirmationDecision{request.id, true}); };
  std::optional<TestMedium> resolved;

  RoroMorvProposal prepare(const std::filesystem::path& source, const TestMedium& medium, const std::string& sourceClass,
                           const std::string& label) {
    const Uuid operation = Uuid::random();
    const auto work = root / ("morve-beta-morv-" + operation.lowercase());
    const V2TargetIdentityV2 identity = identityOf(medium);
    const json identityJson = json::parse(identity.toJson().dump());
    json evidence = {{"operationUUID", operation.lowercase()}, {"bsdLocator", medium.wholeDisk},
                     {"operationToken", identity.operationToken(operation)},
                     {"generationDigest", identity.generationDigest()}, {"identity", identityJson}};
    json manifest = {{"included", {{"content_sha256", std::string(64, '2')}}}, {"operation_uuid", operation.lowercase()},
                     {"manifest_sha256", std::string(64, '3')}};
    const std::string evidenceText = evidence.dump();
    json prepared = {{"authority", "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL"},
                     {"operation_uuid", operation.lowercase()},
                     {"target_token_digest", identity.operationToken(operation)},
                     {"target_generation", identity.generationDigest()},
                     {"target_bsd_locator", medium.wholeDisk},
                     {"target_evidence_sha256", sha256Hex(std::string_view(evidenceText))},
                     {"source_base", source.parent_path().string()},
                     {"selected_names", json::array({source.filename().string()})},
                     {"source_class", sourceClass},
                     {"volume_label_hex", volumeLabelHex(label)},
                     {"source_identity_digest", sourceIdentity},
                     {"manifest_digest", std::string(64, '3')},
                     {"payload_policy_digest", std::string(64, '4')},
                     {"target_identity", identityJson}};
    spoil(prepared, evidence, manifest);
    const std::string evidenceWritten = evidence.dump();
    if (evidenceWritten != evidenceText) prepared["target_evidence_sha256"] = sha256Hex(std::string_view(evidenceWritten));
    const std::string preparedText = prepared.dump();
    write(work / "TARGET_PREFLIGHT.json", evidenceWritten);
    write(work / "frozen/REFERENCE_MANIFEST.json", manifest.dump());
    write(work / "PREPARED_CONFIG.json", preparedText);
    return {operation, RoroMorvFilesystem::ext3, work, work / "PREPARED_CONFIG.json",
            sha256Hex(std::string_view(preparedText)), root / "MorveRuntime.app", identity, !label.empty()};
  }

  Factory::Steps steps() {
    return {[this](const auto& choice) { return resolved ? resolved : std::optional(choice.mediaAtSelection); },
            [this](const auto& source, const auto& medium, const auto& sourceClass, const auto& label) {
              return prepare(source, medium, sourceClass, label);
            },
            [this](const RoroMorvProposal& proposal) { approved.push_back(proposal.operation().lowercase()); },
            [this](const RoroSerialPreparationEvent& event) {
              events.push_back(std::visit(
                  [](const auto& e) -> std::string {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, RoroSerialProposalEvent>) return "proposal " + e.targetID;
                    if constexpr (std::is_same_v<E, RoroSerialConfirmationRequiredEvent>) return "confirmation " + e.targetID;
                    return "approved " + e.targetID;
                  },
                  event));
            },
            [this](const auto& request, auto completion) { answer(request, std::move(completion)); }};
  }
};

class SerialTargetPreparationTest : public ::testing::Test {
 protected:
  SerialTargetPreparationTest() { client_.root = folder_.path(); }

  std::shared_ptr<Factory> factory(std::vector<RoroSerialTargetSelection<TestMedium>> selections = {}) {
    if (selections.empty()) selections = {{{"a", "ref-a"}, disk("sdb", 10), std::nullopt}, {{"b", "ref-b"}, disk("sdc", 20), "OWN"}};
    return Factory::create({folder_.path() / "sources/DCP_ONE", "LOCAL_APFS_EXTERNAL", "LABEL"}, selections, client_.steps());
  }

  static RoroSerialStepResult<Preparation> prepare(Factory::Handoff& handoff, const std::string& id) {
    std::promise<RoroSerialStepResult<Preparation>> done;
    handoff.prepare({id, "ref-" + id}, [&](RoroSerialStepResult<Preparation> result) { done.set_value(std::move(result)); });
    return done.get_future().get();
  }

  static std::string outcome(const RoroSerialStepResult<Preparation>& result) {
    if (const auto* error = std::get_if<std::exception_ptr>(&result)) return problemText(*error);
    return std::get<Preparation>(result).kind == Preparation::Kind::ready ? "ready" : "cancelledBeforeEffect";
  }

  testing::TemporaryFolder folder_{"morve-serial-preparation"};
  TestClient client_;
};

TEST_F(SerialTargetPreparationTest, RefusesRepeatedSelections) {
  EXPECT_THROW(factory({{{"a", "r1"}, disk("sdb", 1), {}}, {{"a", "r2"}, disk("sdc", 2), {}}}), RoroSerialFactoryError);
  EXPECT_NO_THROW(factory({{{"a", "r"}, disk("sdb", 1), {}}, {{"b", "r"}, disk("sdc", 2), {}}}));
}

TEST_F(SerialTargetPreparationTest, PreparesConfirmsAndReportsInOrder) {
  auto handoff = factory()->handoff();
  const auto result = prepare(*handoff, "a");
  ASSERT_EQ(outcome(result), "ready");
  const auto& prepared = std::get<Preparation>(result).prepared;
  EXPECT_EQ(prepared.targetToken, identityOf(disk("sdb", 10)).operationToken(prepared.operation));
  EXPECT_EQ(client_.events, (std::vector<std::string>{"proposal a", "confirmation a", "approved a"}));
  EXPECT_EQ(client_.approved, std::vector<std::string>{prepared.operation.lowercase()});
  EXPECT_EQ(Factory::fingerprint(disk("sdb", 10)), "sdb:10:11:1073741824:Stick sdb:Linux (形式不明)");
}

TEST_F(SerialTargetPreparationTest, RefusesEvidenceThatDoesNotBindTheProposal) {
  struct Case {
    const char* name;
    std::function<void(json&, json&, json&)> spoil;
  };
  const std::vector<Case> cases = {
      {"two selected names", [](json& p, json&, json&) { p["selected_names"].push_back("DCP_TWO"); }},
      {"upper-case label digits",
       [](json& p, json&, json&) {
         std::string hex = p["volume_label_hex"];
         for (char& c : hex) c = static_cast<char>(std::toupper(c));
         p["volume_label_hex"] = hex;
       }},
      {"other authority", [](json& p, json&, json&) { p["authority"] = "WRITE"; }},
      {"short digest", [](json& p, json&, json&) { p["payload_policy_digest"] = "abc"; }},
      {"manifest of another operation", [](json&, json&, json& m) { m["operation_uuid"] = Uuid::random().lowercase(); }},
      {"evidence of another disk", [](json&, json& e, json&) { e["bsdLocator"] = "sdz"; }},
      {"identity differs", [](json& p, json&, json&) { p["target_identity"]["exactBytes"] = 1; }},
      {"number written as text", [](json&, json& e, json&) { e["identity"]["exactBytes"] = "1073741824"; }},
  };
  for (const Case& c : cases) {
    client_.spoil = c.spoil;
    client_.events.clear();
    auto handoff = factory()->handoff();
    EXPECT_EQ(outcome(prepare(*handoff, "a")), "proposalEvidenceDrift") << c.name;
    EXPECT_TRUE(client_.events.empty()) << c.name;
  }
}

TEST_F(SerialTargetPreparationTest, HoldsEveryTargetToTheFirstSourceSet) {
  auto made = factory();
  auto handoff = made->handoff();
  EXPECT_EQ(outcome(prepare(*handoff, "a")), "ready");
  client_.sourceIdentity = std::string(64, '9');
  EXPECT_EQ(outcome(prepare(*made->handoff(), "b")), "sourceSetDrift");
}

TEST_F(SerialTargetPreparationTest, RefusesADiskThatChangedSinceItWasSelected) {
  TestMedium resized = disk("sdb", 10);
  resized.physicalID.exactBytes += 512;
  client_.resolved = resized;
  EXPECT_EQ(outcome(prepare(*factory()->handoff(), "a")), "selectionIdentityDrift");
  TestMedium renamed = disk("sdb", 10);
  renamed.model = "Other";
  client_.resolved = renamed;
  EXPECT_EQ(outcome(prepare(*factory()->handoff(), "a")), "ready") << "the model alone is not the identity";
}

TEST_F(SerialTargetPreparationTest, ARefreshedFormatOnTheSecondLookIsAnotherDevice) {
  int looks = 0;
  auto steps = client_.steps();
  steps.resolve = [&](const auto& choice) {
    TestMedium medium = choice.mediaAtSelection;
    if (++looks > 1) medium.currentFormat = "ext3";
    return std::optional(medium);
  };
  auto made = Factory::create({folder_.path() / "sources/DCP_ONE", "LOCAL_APFS", ""},
                              {{{"a", "ref-a"}, disk("sdb", 10), std::nullopt}}, steps);
  EXPECT_EQ(outcome(prepare(*made->handoff(), "a")), "targetIdentityDrift");
}

TEST_F(SerialTargetPreparationTest, TakesTheFirstAnswerToItsOwnRequestOnly) {
  client_.answer = [](const auto& request, auto completion) {
    completion(RoroSerialConfirmationDecision{Uuid::random(), true});
    completion(RoroSerialConfirmationDecision{request.id, true});
  };
  EXPECT_EQ(outcome(prepare(*factory()->handoff(), "a")), "confirmationReplay");
  EXPECT_TRUE(client_.approved.empty());

  client_.answer = [](const auto& request, auto completion) { completion(RoroSerialConfirmationDecision{request.id, false}); };
  client_.events.clear();
  EXPECT_EQ(outcome(prepare(*factory()->handoff(), "a")), "cancelledBeforeEffect");
  EXPECT_TRUE(client_.approved.empty());
  EXPECT_EQ(client_.events, (std::vector<std::string>{"proposal a", "confirmation a"}));
}

TEST_F(SerialTargetPreparationTest, TheQueueRunsTwoPreparedTargetsInOrder) {
  auto handoff = factory()->handoff();
  RoroSerialMorvJobQueue<RoroMorvProposal>::Settings settings;
  settings.intents = {{"a", "ref-a"}, {"b", "ref-b"}};
  settings.enabled = true;
  std::vector<std::string> runs;
  const auto queue = RoroSerialMorvJobQueue<RoroMorvProposal>::create(
      settings, [handoff](const auto& intent, auto completion) { handoff->prepare(intent, completion); },
      [&](const auto& prepared, auto completion) {
        runs.push_back(prepared.payload.target().wholeDisk());
        completion(RoroSerialTerminal::success(true, true, true));
      });
  std::promise<RoroSerialJobResult> ended;
  queue->start([&](RoroSerialJobResult result) { ended.set_value(std::move(result)); });
  const auto result = ended.get_future().get();
  EXPECT_EQ(result.blocker, std::nullopt);
  EXPECT_EQ(runs, (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ(client_.events, (std::vector<std::string>{"proposal a", "confirmation a", "approved a", "proposal b",
                                                      "confirmation b", "approved b"}));
}

}  // namespace
}  // namespace morve::app
