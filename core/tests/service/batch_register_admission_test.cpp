// The canonical batch document's refusals as a registering client meets
// them: a "register" over the batch control with a document the admission
// refuses leaves nothing behind: no registration, no admitted batch, no
// slot that could capture its target, and not one row more in the slot's
// journal.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/pinned_digests.h"
#include "core/service/s4b_provider.h"
#include "core/tests/service/batch_provider_fixture.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/xpc_record.h"

namespace morve::provider_test {
namespace {

// The document and the registering client's key both carry this id, so a case that changes it in
// the document alone makes the two disagree.
const std::string kBatchId = "6f1d1a4e-0000-4000-8000-000000000001";
// Serves as the document's sourceDigest and as the bound manifestDigest; the two must stay equal
// for the unchanged document to be admitted.
const std::string kManifest = core_test::digestOf('c');

// Each digest is 63 equal hex letters plus the index, so target(0) and target(1) differ in one
// digit and both have 64 characters. The index must stay within 0 to 9, since 10 would give 65
// characters.
Json target(int index) {
  return Json{{"stableDigest", std::string(63, 'a') + std::to_string(index)},
              {"generation", std::string(63, 'b') + std::to_string(index)},
              {"serialSHA256", std::string(63, 'c') + std::to_string(index)},
              {"capacity", 1048576},
              {"logicalSector", 512},
              {"external", true},
              {"systemOrSource", false}};
}

// A plain Serial document of two targets for the ext2 profile.
Json document() {
  return Json{{"batchId", kBatchId},
              {"execution", "Serial"},
              {"operation", "MORV"},
              {"filesystem", "EXT2"},
              {"sourceDigest", kManifest},
              {"volumeLabelPolicy", "UTF8-hex:"},
              {"targets", Json::array({target(0), target(1)})}};
}

// The digest and the Base64 text in the tests are both taken from these bytes. Serializing in
// another form for one of them would break the match between document and anchor.
std::string bytesOf(const Json& doc) { return canonicalJson(doc, CanonicalForm::platformWriter); }

// Slot 0's client: its session bound in a real journal up to the effect
// anchor, for an operation whose batch digest is `anchor`.
struct Registrant {
  // Must stay declared before peer: members are initialized in declaration order, and peer's
  // initializer already asks the scene for its connection id.
  ProviderScene scene{1};
  V2ValidatedPeer peer;
  Json context;

  explicit Registrant(const std::string& anchor)
      : peer(scene.harness(0).connectionID(), V2BrokerTrustClass::productionSigned,
             std::string(ProviderScene::kIdentity), 501, 100007, 4242) {
    // The binding is filled through this reference before bindSessionWithAnchor runs, so the
    // session is bound with the ext2 profile, the manifest, the anchor and target 0 in place.
    V2BrokerBinding& binding = scene.harness(0).bindingToBind();
    binding.profileID = std::string(kProfileExt2SingleMediaID);
    binding.profileDigest = std::string(kProfileExt2SingleMediaDigest);
    binding.manifestDigest = kManifest;
    // The same anchor is sent again as the context's freezeDigest, so both name one batch digest.
    // Whether that digest is the document's own is decided by the test that builds the client.
    binding.sourceJournalAnchor = anchor;
    binding.targetTokenDigest = target(0)["stableDigest"].get<std::string>();
    binding.targetGeneration = target(0)["generation"].get<std::string>();
    scene.harness(0).bindSessionWithAnchor();
    // Size and sector repeat the literals of target(0), while digest and generation come from the
    // binding. A change to target() has to be made here too, or the unchanged document no longer
    // describes the slot's target.
    context = Json{{"slot", 0},
                   {"key",
                    {{"batchId", kBatchId},
                     {"jobId", Uuid::random().lowercase()},
                     {"attemptId", Uuid::random().lowercase()},
                     {"operationId", scene.harness(0).operation().lowercase()}}},
                   {"target",
                    {{"stableDigest", binding.targetTokenDigest},
                     {"generation", binding.targetGeneration},
                     {"capacity", 1048576},
                     {"logicalSector", 512},
                     {"external", true},
                     {"systemOrSource", false},
                     {"transport", "USB"},
                     {"kind", "physical"}}},
                   {"masterHandleId", "master-0"},
                   {"freezeDigest", anchor},
                   {"mode", "morv"}};
  }

  // The register's refusal, or nothing when it was accepted.
  std::optional<std::string> registerWith(const std::string& base64) {
    const std::string text = Json{{"action", "register"},
                                  {"context", context},
                                  {"session", scene.harness(0).sessionID().lowercase()},
                                  {"canonicalBatch", base64}}
                                 .dump();
    // The control runs on slot 0's queue, and its exception is caught inside the lambda and handed
    // back as a value. The return type is spelled out because the lambda returns both a string and
    // nullopt, from which no common type could be deduced.
    return scene.onQueue(0, [&]() -> std::optional<std::string> {
      try {
        S4BProvider::control(scene.core(0), peer, Bytes(text.begin(), text.end()));
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
      return std::nullopt;
    });
  }

  // Whether the slot could now capture its target.
  std::optional<std::string> captureRefusal() {
    try {
      S4BProvider::requireCaptureCandidate(scene.core(0), scene.harness(0).binding());
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  }
};

TEST(BatchRegisterAdmissionTest, AnAdmittedDocumentRegistersTheSlotWhichMayThenCapture) {
  const std::string bytes = bytesOf(document());
  Registrant client(sha256Hex(bytes));
  // Counted after the constructor has bound the session, so rows written by the binding are part
  // of the baseline and just those of the registration would show.
  const std::size_t rows = client.scene.harness(0).rows().size();
  ASSERT_EQ(client.registerWith(base64Encode(asBytes(bytes))), std::nullopt);
  {
    const std::lock_guard guard(S4BProvider::lock());
    // Asserted rather than expected, so the test stops here instead of reading gate() when nothing
    // was admitted.
    ASSERT_TRUE(client.scene.state().admittedGate);
    // The gate holds both targets of the document although slot 0 alone has registered.
    EXPECT_EQ(client.scene.state().gate().members().size(), 2u);
    EXPECT_TRUE(client.scene.state().registrations.contains(0));
  }
  EXPECT_EQ(client.captureRefusal(), std::nullopt);
  EXPECT_EQ(client.scene.harness(0).rows().size(), rows) << "registration writes no journal row";
}

TEST(BatchRegisterAdmissionTest, EveryRefusalOfTheDocumentLeavesNoCaptureAndNoJournalRow) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string reason = "bindingDrift";
    // Sent in place of the document's own Base64 text when set.
    std::function<std::string(const std::string&)> transport = {};
    // The batch digest the operation is bound to differs from the document's.
    bool otherDigest = false;
  };
  // Rows that stop after the change keep the defaults: reason bindingDrift, normal Base64 and an
  // anchor equal to the changed document's digest.
  const std::vector<Case> cases = {
      {"not Base64", [](Json&) {}, "bindingDrift", [](const std::string&) { return std::string("@@@@"); }},
      {"Base64 with a line break", [](Json&) {}, "bindingDrift",
       [](const std::string& bytes) {
         std::string text = base64Encode(asBytes(bytes));
         // The line break goes in after the first group of four characters. A decoder that skipped
         // it would recover the very bytes the anchor names, so the refusal has to come from the
         // text's form.
         return text.insert(4, "\n");
       }},
      {"a document of another batch digest", [](Json&) {}, "bindingDrift", {}, true},
      {"another batch id", [](Json& d) { d["batchId"] = Uuid::random().lowercase(); }},
      {"an unknown execution", [](Json& d) { d["execution"] = "Sequential"; }},
      {"operation APPEND", [](Json& d) { d["operation"] = "APPEND"; }},
      {"filesystem EXT4", [](Json& d) { d["filesystem"] = "EXT4"; }},
      {"a short source digest", [](Json& d) { d["sourceDigest"] = std::string(63, 'c'); }},
      {"the ext3 profile for an ext2 binding", [](Json& d) { d["filesystem"] = "EXT3"; }},
      {"another volume label", [](Json& d) { d["volumeLabelPolicy"] = "UTF8-hex:41"; }},
      {"no targets", [](Json& d) { d["targets"] = Json::array(); }},
      {"five targets",
       [](Json& d) {
         // Indexes 2, 3 and 4 join the existing 0 and 1. Their digests all differ, so the count is
         // at fault and not a duplicate.
         for (int i = 2; i < 5; ++i) d["targets"].push_back(target(i));
       }},
      {"Parallel with one target",
       [](Json& d) {
         d["execution"] = "Parallel";
         // Erasing index 1 keeps target 0, the one the slot is bound to, so the slot's own target
         // is still in the document.
         d["targets"].erase(1);
       }},
      {"plain Parallel", [](Json& d) { d["execution"] = "Parallel"; }},
      {"plain form of another source", [](Json& d) { d["sourceDigest"] = core_test::digestOf('9'); }},
      {"qualified form without the slot's source snapshot",
       [](Json& d) {
         d["sourceSnapshotDigest"] = core_test::digestOf('s');
         d["sourceIdentityDigest"] = core_test::digestOf('i');
         // The manifest digest goes into each target along with the two source digests above, and
         // it equals the bound one. Registrant itself puts no source snapshot into the binding.
         for (Json& t : d["targets"]) t["manifestDigest"] = kManifest;
       }},
      {"a null manifest digest", [](Json& d) { d["targets"][1]["manifestDigest"] = nullptr; }},
      {"two targets of one stable digest", [](Json& d) { d["targets"][1]["stableDigest"] = target(0)["stableDigest"]; }},
      {"two targets of one generation", [](Json& d) { d["targets"][1]["generation"] = target(0)["generation"]; }},
      {"a short reader serial", [](Json& d) { d["targets"][1]["serialSHA256"] = "c"; }},
      {"a capacity as text", [](Json& d) { d["targets"][1]["capacity"] = "1048576"; }},
      {"a target that is not external", [](Json& d) { d["targets"][1]["external"] = false; }},
      {"a target without systemOrSource", [](Json& d) { d["targets"][1].erase("systemOrSource"); }},
      {"the slot's target of another size", [](Json& d) { d["targets"][0]["capacity"] = 2097152; }},
      {"the slot's target of another generation",
       [](Json& d) { d["targets"][0]["generation"] = core_test::digestOf('7'); }},
  };
  for (const Case& c : cases) {
    Json doc = document();
    c.change(doc);
    const std::string bytes = bytesOf(doc);
    // The digest is taken after the change, so the anchor fits the altered document and the
    // refusal must come from its content. The otherDigest case does the reverse: the document is
    // unchanged and the anchor is foreign.
    Registrant client(c.otherDigest ? core_test::digestOf('e') : sha256Hex(bytes));
    const std::size_t rows = client.scene.harness(0).rows().size();
    const std::string base64 = c.transport ? c.transport(bytes) : base64Encode(asBytes(bytes));

    EXPECT_EQ(client.registerWith(base64), c.reason) << c.what;
    {
      const std::lock_guard guard(S4BProvider::lock());
      EXPECT_FALSE(client.scene.state().admittedGate) << c.what;
      EXPECT_TRUE(client.scene.state().registrations.empty()) << c.what;
    }
    // The reason differs from the registration's bindingDrift: a slot without a registration is
    // refused as a replay when it asks to capture.
    EXPECT_EQ(client.captureRefusal(), "replay") << c.what << ": the slot cannot capture";
    {
      const std::lock_guard guard(S4BProvider::lock());
      // Read after the capture attempt, so this also shows that the refused attempt left no
      // binding or admission behind.
      EXPECT_TRUE(client.scene.state().bindings.empty()) << c.what;
      EXPECT_TRUE(client.scene.state().admissions.empty()) << c.what;
    }
    EXPECT_EQ(client.scene.harness(0).rows().size(), rows) << c.what << ": no journal row";
  }
}

}  // namespace
}  // namespace morve::provider_test
