/*
 * Builds batch documents, encodes them as a registering job would present them, and checks whether
 * CanonicalBatchAdmission admits them or with which code it refuses. The helpers start from one
 * good document and derive the matching job context from it, so the two agree until a case breaks
 * a single point. Parallel verdicts also depend on host facts, which are shared state: the fixture
 * overrides them before each test and clears them afterwards. The closing tests call the separate
 * rules directly: the host budget, the folder source and the snapshot digest.
 */
#include "core/service/batch_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

using Code = V2BrokerErrorCode;
constexpr std::uint64_t kGiB = 1073741824ULL;

// The text has the 64 characters of a SHA-256 digest in hex, yet letters such as 'm' and 's' are
// no hex digits. Good documents are admitted with them, so these tests pin a digest's length and
// not its alphabet.
std::string digest(char c) { return std::string(64, c); }

const std::string kManifest = digest('m');
const std::string kSnapshot = digest('s');
const std::string kIdentity = digest('i');
// The same value goes into the document's label policy and to decode as the expected label. A case
// that changes just the document's copy therefore makes the two disagree.
const std::string kLabelHex = "4d4f5256";

// The index supplies the last character of each digest, 63 + 1 = 64, so it must stay between 0 and
// 9: index 10 would give 65 characters. It also keeps digests and capacities distinct between
// targets; index 1 has a capacity of 1048576 * 2 = 2097152 bytes.
Json target(int index) {
  return Json{{"stableDigest", std::string(63, 'a') + std::to_string(index)},
              {"generation", std::string(63, 'b') + std::to_string(index)},
              {"serialSHA256", std::string(63, 'c') + std::to_string(index)},
              {"capacity", 1048576 * (index + 1)},
              {"logicalSector", 512},
              {"external", true},
              {"systemOrSource", false}};
}

// A plain Serial document of `count` targets.
Json document(int count = 2) {
  // With the default count of two, the targets are slots 0 and 1, and the default Attempt
  // registers slot 1, the last one.
  Json targets = Json::array();
  for (int index = 0; index < count; ++index) targets.push_back(target(index));
  return Json{{"batchId", "6f1d1a4e-0000-4000-8000-000000000001"},
              {"execution", "Serial"},
              {"operation", "MORV"},
              {"filesystem", "EXT3"},
              {"sourceDigest", kManifest},
              {"volumeLabelPolicy", "UTF8-hex:" + kLabelHex},
              {"targets", targets}};
}

// The qualified form of `doc`.
Json qualified(Json doc) {
  // The document is taken by value, so the caller's plain one is untouched. Each target gets the
  // source digest as its manifest digest, because the cases below show that both the first
  // target's and the registering slot's value are compared.
  doc["sourceSnapshotDigest"] = kSnapshot;
  doc["sourceIdentityDigest"] = kIdentity;
  for (Json& t : doc["targets"]) t["manifestDigest"] = kManifest;
  return doc;
}

// Empty bytes mean that the document itself is to be serialized; a case fills them when the text
// must differ from what the document would give. The snapshot digest is present by default, and
// plain documents are admitted with it as well.
struct Attempt {
  std::string bytes;
  int slot = 1;
  std::optional<std::string> normalized = kSnapshot;
  // Replaces the context's freeze digest when set.
  std::optional<std::string> freezeDigest;
  // Replaces the Base64 text when set.
  std::optional<std::string> base64;
};

// The context is read from the document after a case has changed it, so the job follows the
// change. A disagreement between job and document has to be made on the context afterwards.
S4JobContext contextFor(const Json& doc, const Attempt& attempt) {
  S4JobContext context;
  context.slot = attempt.slot;
  context.key.batchId = "6f1d1a4e-0000-4000-8000-000000000001";
  // The digest is taken over the bytes to be sent, so they must be filled in before this function
  // is called. Otherwise it would be the digest of an empty text, and cases would be refused for
  // that instead of their own reason.
  context.freezeDigest = attempt.freezeDigest.value_or(sha256Hex(attempt.bytes));
  context.mode = "morv";
  // Some cases have no target at this slot: a document that is an array, an empty target list, or
  // slot 2 of two targets. The target then keeps its default values, and decode is left to refuse
  // the document.
  if (attempt.slot >= 0 && doc.contains("targets") && doc["targets"].is_array() &&
      static_cast<std::size_t>(attempt.slot) < doc["targets"].size()) {
    const Json& t = doc["targets"][static_cast<std::size_t>(attempt.slot)];
    // These reads need an object with members of the right type; a capacity given as text would
    // throw here, outside the part that is tested. The malformed targets in the table are
    // therefore at index 0, while slot 1 registers.
    context.target.stableDigest = t.value("stableDigest", "");
    context.target.generation = t.value("generation", "");
    context.target.capacity = t.value("capacity", std::uint64_t{0});
    context.target.logicalSector = t.value("logicalSector", std::uint32_t{0});
  }
  return context;
}

// The attempt is a copy, so filling in its bytes does not reach the caller. The bytes come first,
// then the context that holds their digest, then the Base64 text made from the same bytes.
CanonicalBatchAdmission::Admission decode(const Json& doc, Attempt attempt = {}) {
  if (attempt.bytes.empty()) attempt.bytes = doc.dump();
  const S4JobContext context = contextFor(doc, attempt);
  const std::string base64 = attempt.base64.value_or(base64Encode(asBytes(attempt.bytes)));
  return CanonicalBatchAdmission::decode(base64, context, kManifest, std::string(kProfile7FeatureDigest), kLabelHex,
                                         attempt.normalized, kIdentity);
}

// Just the broker's own error becomes a code. Another exception passes through and fails the test,
// so a parser error cannot be taken for a refusal; an empty result means that the step succeeded.
std::optional<Code> refusalOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

class BatchAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The facts are fixed so that results do not vary with the machine running the test. Sixteen
    // processors and 64 GiB are ample for four parallel targets, which the budget table below
    // admits with 8 processors and 6 GiB.
    CanonicalBatchAdmission::setHostFactsForTesting(CanonicalBatchAdmission::HostFacts{16, 64 * kGiB});
  }
  // The override outlives a test object, so it is cleared here to keep it from reaching tests that
  // run later in the same process.
  void TearDown() override { CanonicalBatchAdmission::setHostFactsForTesting(std::nullopt); }
};

TEST_F(BatchAdmissionTest, AGoodDocumentYieldsEveryMemberInTargetOrder) {
  // The registering slot is 1, the middle of three targets, so members are expected from targets
  // before and after it too.
  Json doc = document(3);
  doc["unknown"] = "ignored";
  doc["targets"][2]["transport"] = "usb";
  doc["targets"][2]["serialSHA256"] = doc["targets"][0]["serialSHA256"];  // a serial may repeat
  const CanonicalBatchAdmission::Admission admission = decode(doc);
  EXPECT_EQ(admission.execution, BatchExecutionPolicy::serial);
  ASSERT_EQ(admission.members.size(), 3u);
  EXPECT_EQ(admission.members[1], (S4SerialActivationGate::Member{std::string(63, 'c') + "1", 2097152, 512}));
  EXPECT_EQ(admission.members[2].readerSerial, admission.members[0].readerSerial);

  // Parallel is admitted in the qualified form; the table below expects the plain form to be
  // refused.
  Json parallel = qualified(document(4));
  parallel["execution"] = "Parallel";
  EXPECT_EQ(decode(parallel).execution, BatchExecutionPolicy::parallel);
}

// Every refusal of a document, each named by what differs from a good one.
TEST_F(BatchAdmissionTest, EveryRefusalOfTheDocument) {
  // A row that names no code expects bindingDrift. The last function runs on the finished context,
  // which is the one place where the job can be made to differ from a document that is good in
  // itself.
  struct Case {
    const char* what;
    std::function<void(Json&, Attempt&)> change;
    Code expected = Code::bindingDrift;
    // Applied to the registering slot's job context.
    std::function<void(S4JobContext&)> job = [](S4JobContext&) {};
  };
  const std::vector<Case> cases = {
      {"not Base64", [](Json&, Attempt& a) { a.base64 = "@@@@"; }},
      {"Base64 with a line break",
       [](Json& d, Attempt& a) {
         // The break goes in after eight characters, between two complete groups of four. The
         // freeze digest still fits the unbroken document, so the form of the text is what gets
         // refused.
         std::string text = base64Encode(asBytes(d.dump()));
         text.insert(8, "\n");
         a.base64 = text;
       }},
      {"digest differs only in letter case",
       [](Json& d, Attempt& a) {
         // The digest's value is unchanged and just its letters become capitals, which shows that
         // the comparison is made on the exact text.
         std::string upper = sha256Hex(d.dump());
         std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
         a.freezeDigest = upper;
       }},
      {"another freeze digest", [](Json&, Attempt& a) { a.freezeDigest = digest('f'); }},
      {"not an object", [](Json& d, Attempt&) { d = Json::array({1, 2}); }},
      {"duplicate key", [](Json& d, Attempt& a) { a.bytes = d.dump().insert(1, "\"operation\":\"MORV\","); }},
      {"another batch id", [](Json& d, Attempt&) { d["batchId"] = "x"; }},
      {"no batch id", [](Json& d, Attempt&) { d.erase("batchId"); }},
      {"unknown execution", [](Json& d, Attempt&) { d["execution"] = "serial"; }},
      {"operation APPEND", [](Json& d, Attempt&) { d["operation"] = "APPEND"; }},
      {"filesystem EXT4", [](Json& d, Attempt&) { d["filesystem"] = "EXT4"; }},
      {"short source digest", [](Json& d, Attempt&) { d["sourceDigest"] = std::string(63, 'm'); }},
      {"EXT2 against the ext3 profile", [](Json& d, Attempt&) { d["filesystem"] = "EXT2"; }},
      {"another volume label", [](Json& d, Attempt&) { d["volumeLabelPolicy"] = "UTF8-hex:41"; }},
      {"no targets", [](Json& d, Attempt&) { d["targets"] = Json::array(); }},
      {"five targets",
       [](Json& d, Attempt&) {
         // The document already holds indexes 0 and 1, so adding 2, 3 and 4 makes five targets
         // with distinct digests. Their number is then the single thing wrong.
         for (int i = 2; i < 5; ++i) d["targets"].push_back(target(i));
       }},
      {"a target that is no object", [](Json& d, Attempt&) { d["targets"][0] = "t"; }},
      {"registering slot beyond the targets", [](Json&, Attempt& a) { a.slot = 2; }},
      {"Parallel with one target",
       [](Json& d, Attempt& a) {
         // A single target leaves just slot 0 to register. With the default slot 1 the row would
         // fail for a slot beyond the targets, and the Parallel rule would go untested.
         d = qualified(document(1));
         d["execution"] = "Parallel";
         a.slot = 0;
       }},
      {"plain Parallel", [](Json& d, Attempt&) { d["execution"] = "Parallel"; }},
      {"plain form with another source digest", [](Json& d, Attempt&) { d["sourceDigest"] = digest('n'); }},
      {"null manifest digest makes it qualified",
       [](Json& d, Attempt&) { d["targets"][1]["manifestDigest"] = nullptr; }},
      {"qualified without the core's snapshot digest",
       [](Json& d, Attempt& a) {
         // The document stays good here; what is missing is the value decode compares its snapshot
         // digest with.
         d = qualified(d);
         a.normalized.reset();
       }},
      {"qualified with another snapshot digest",
       [](Json& d, Attempt&) {
         d = qualified(d);
         d["sourceSnapshotDigest"] = digest('9');
       }},
      {"qualified with another identity digest",
       [](Json& d, Attempt&) {
         d = qualified(d);
         d["sourceIdentityDigest"] = digest('9');
       }},
      {"qualified, first manifest is not the source digest",
       [](Json& d, Attempt&) {
         // Slot 1 registers and keeps a correct manifest digest, so this row reaches the
         // comparison of the first target with the source digest. The next row does the reverse.
         d = qualified(d);
         d["targets"][0]["manifestDigest"] = digest('9');
       }},
      {"qualified, registering slot's manifest is not the bound one",
       [](Json& d, Attempt&) {
         d = qualified(d);
         d["targets"][1]["manifestDigest"] = digest('9');
       }},
      {"two targets with one stable digest",
       [](Json& d, Attempt&) { d["targets"][0]["stableDigest"] = d["targets"][1]["stableDigest"]; }},
      {"two targets with one generation",
       [](Json& d, Attempt&) { d["targets"][0]["generation"] = d["targets"][1]["generation"]; }},
      {"short serial", [](Json& d, Attempt&) { d["targets"][0]["serialSHA256"] = "c"; }},
      {"capacity as text", [](Json& d, Attempt&) { d["targets"][0]["capacity"] = "1048576"; }},
      {"negative capacity", [](Json& d, Attempt&) { d["targets"][0]["capacity"] = -512; }},
      {"fractional sector", [](Json& d, Attempt&) { d["targets"][0]["logicalSector"] = 512.5; }},
      {"sector beyond 32 bits", [](Json& d, Attempt&) { d["targets"][0]["logicalSector"] = 4294967808ULL; }},
      {"external false", [](Json& d, Attempt&) { d["targets"][0]["external"] = false; }},
      {"external absent", [](Json& d, Attempt&) { d["targets"][0].erase("external"); }},
      {"systemOrSource absent", [](Json& d, Attempt&) { d["targets"][0].erase("systemOrSource"); }},
      {"systemOrSource true", [](Json& d, Attempt&) { d["targets"][0]["systemOrSource"] = true; }},
      {"registering target's stable digest differs from its job", [](Json&, Attempt&) {}, Code::bindingDrift,
       [](S4JobContext& c) { c.target.stableDigest = digest('z'); }},
      {"registering target's generation differs from its job", [](Json&, Attempt&) {}, Code::bindingDrift,
       [](S4JobContext& c) { c.target.generation = digest('z'); }},
      {"registering target's capacity differs from its job", [](Json&, Attempt&) {}, Code::bindingDrift,
       [](S4JobContext& c) { c.target.capacity += 512; }},
      {"registering target's sector differs from its job", [](Json&, Attempt&) {}, Code::bindingDrift,
       [](S4JobContext& c) { c.target.logicalSector = 4096; }},
      {"Parallel beyond the host",
       [](Json& d, Attempt&) {
         // Four targets need eight processors, so seven are refused even though 32 GiB is more
         // than enough memory. The document is good, and the refusal has a code of its own because
         // the host is at fault.
         d = qualified(document(4));
         d["execution"] = "Parallel";
         CanonicalBatchAdmission::setHostFactsForTesting(CanonicalBatchAdmission::HostFacts{7, 32 * kGiB});
       },
       Code::productionUnavailable},
  };
  for (const Case& c : cases) {
    // One test object runs the whole table, so the fixture's host facts are set again for each
    // row. Without this, a row that lowers them would affect whichever row came after it.
    SetUp();
    Json doc = document(2);
    Attempt attempt;
    c.change(doc, attempt);
    // The duplicate key case has set its own bytes by now, since a Json value cannot hold one key
    // twice. The other rows send the changed document.
    if (attempt.bytes.empty()) attempt.bytes = doc.dump();
    S4JobContext context = contextFor(doc, attempt);
    c.job(context);
    const std::string what = c.what;
    const std::string base64 = attempt.base64.value_or(base64Encode(asBytes(attempt.bytes)));
    // A document that is wrongly admitted gives an empty result, which equals no code, so the row
    // fails then too.
    const std::optional<Code> refusal = refusalOf([&] {
      CanonicalBatchAdmission::decode(base64, context, kManifest, std::string(kProfile7FeatureDigest), kLabelHex,
                                      attempt.normalized, kIdentity);
    });
    EXPECT_EQ(refusal, c.expected) << what;
  }
}

TEST_F(BatchAdmissionTest, TheDocumentSizeLimitIsOnTheDecodedBytes) {
  Json doc = document(2);
  // Pad with an ignored member up to exactly the limit.
  Json padded = doc;
  // The size is measured with the empty member in place, so its name, quotes and comma are already
  // counted. Each 'p' then adds exactly one byte, as it needs no escape, and the filler brings the
  // text exactly to the limit.
  padded["pad"] = "";
  const std::size_t overhead = padded.dump().size();
  padded["pad"] = std::string(CanonicalBatchAdmission::maximumDocumentBytes - overhead, 'p');
  ASSERT_EQ(padded.dump().size(), CanonicalBatchAdmission::maximumDocumentBytes);
  EXPECT_NO_THROW(decode(padded));
  // One more letter exceeds the limit by one byte. The Base64 text was already about a third
  // longer than the limit when the document was accepted, so that length is not what counts.
  padded["pad"] = padded["pad"].get<std::string>() + "p";
  EXPECT_EQ(refusalOf([&] { decode(padded); }), Code::bindingDrift);
}

TEST_F(BatchAdmissionTest, TextThatIsNotJsonEndsWithTheReadersError) {
  Attempt attempt;
  // The digest is computed over this broken text and the Base64 is well formed, so the first thing
  // to fail is the parser. Its own exception type comes out, not a broker error.
  attempt.bytes = "{\"batchId\":";
  EXPECT_THROW(decode(document(2), attempt), Json::parse_error);
}

TEST(BatchAdmissionRulesTest, ParallelHostBudget) {
  struct Case {
    int processors;
    std::uint64_t memory;
    int targets;
    bool eligible;
  };
  // The accepted rows sit on the boundary: two processors per target, and one GiB per target plus
  // two. Three targets thus need 6 processors and 5 GiB, and one processor or one byte less is
  // refused. One target or five are refused on any of these hosts, however large.
  const std::vector<Case> cases = {
      {8, 6 * kGiB, 4, true},   {7, 32 * kGiB, 4, false}, {8, 6 * kGiB - 1, 4, false},
      {6, 5 * kGiB, 3, true},   {5, 64 * kGiB, 3, false}, {4, 4 * kGiB, 2, true},
      {64, 64 * kGiB, 1, false}, {64, 64 * kGiB, 5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalBatchAdmission::parallelResourcesEligible(c.processors, c.memory, c.targets), c.eligible)
        << c.processors << " processors, " << c.memory << " bytes, " << c.targets << " targets";
  }
}

TEST(BatchAdmissionRulesTest, FolderSourceForAParallelBatch) {
  const Json base = {{"schema_version", 4}, {"state", "METADATA_READY"}, {"generator", Json::object()}};
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool allowed;
  };
  // A null access counts as no access, but false is a value and is refused like a name. The
  // generator object itself has to be there.
  const std::vector<Case> cases = {
      {"plain", [](Json&) {}, true},
      {"null access", [](Json& m) { m["generator"]["source_access"] = nullptr; }, true},
      {"any access", [](Json& m) { m["generator"]["source_access"] = "fskit"; }, false},
      {"false access", [](Json& m) { m["generator"]["source_access"] = false; }, false},
      {"no generator", [](Json& m) { m.erase("generator"); }, false},
      {"schema 3", [](Json& m) { m["schema_version"] = 3; }, false},
      {"schema as text", [](Json& m) { m["schema_version"] = "4"; }, false},
      {"another state", [](Json& m) { m["state"] = "FROZEN"; }, false},
  };
  for (const Case& c : cases) {
    Json manifest = base;
    c.change(manifest);
    EXPECT_EQ(CanonicalBatchAdmission::parallelFolderSourceAllowed(toBytes(manifest.dump())), c.allowed) << c.what;
  }
  // Broken text gives a plain false here, whereas decode lets the parser's exception out.
  EXPECT_FALSE(CanonicalBatchAdmission::parallelFolderSourceAllowed(toBytes("{not json")));
}

TEST(BatchAdmissionRulesTest, SourceSnapshotDigestCoversTheTenMembersOnly) {
  // The generator is the eleventh member and the one left out of the digest. The inventory lists
  // "z" before "a" to show that nested keys are sorted as well, and the null warnings show that a
  // null member is still hashed.
  Json manifest = {{"schema_version", 4},
                   {"state", "METADATA_READY"},
                   {"kind", "DCP"},
                   {"payload_policy", "p"},
                   {"delivery_profile", "d"},
                   {"source_roots", Json::array({"a/b"})},
                   {"included", Json::array()},
                   {"exclusion_ledger", Json::array()},
                   {"warnings", nullptr},
                   {"source_metadata_inventory", Json::object({{"z", 1}, {"a", 2}})},
                   {"generator", "ignored"}};
  // This local hides the digest() helper for the rest of the test.
  const std::string digest = CanonicalBatchAdmission::sourceSnapshotDigest(toBytes(manifest.dump()));
  // Sorted keys, compact, "/" escaped as the platform writer writes it.
  const std::string expected = sha256Hex(
      std::string(R"({"delivery_profile":"d","exclusion_ledger":[],"included":[],"kind":"DCP",)") +
      R"("payload_policy":"p","schema_version":4,"source_metadata_inventory":{"a":2,"z":1},)" +
      R"("source_roots":["a\/b"],"state":"METADATA_READY","warnings":null})");
  EXPECT_EQ(digest, expected);
  // Changing the uncovered member must leave the digest as it was.
  manifest["generator"] = "changed";
  EXPECT_EQ(CanonicalBatchAdmission::sourceSnapshotDigest(toBytes(manifest.dump())), digest);
  // An absent member is not treated like the null one above: the digest is refused instead of
  // being computed over nine members.
  manifest.erase("warnings");
  EXPECT_EQ(refusalOf([&] { CanonicalBatchAdmission::sourceSnapshotDigest(toBytes(manifest.dump())); }),
            Code::bindingDrift);
}

}  // namespace
}  // namespace morve
