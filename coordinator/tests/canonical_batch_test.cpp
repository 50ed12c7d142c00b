// The canonical batch document as the coordinator writes it: the plain form
// for one Serial target, the qualified form (each target's own manifest,
// the source snapshot and identity digests) for every other batch, and
// refusals of batches no broker admits. The snapshot digest is the same for
// every job's metadata-only manifest of one source and follows the source.
#include "coordinator/canonical_batch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/source/reference_manifest_writer.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

// Builds batches as plain values, serializes them and checks either the parsed JSON or the
// exception. The small builders stack: a repeated character makes a digest, digests make a target,
// and targets make a plain batch that the qualified one starts from. Characters from 0-9 and a-f
// give well-formed lower-case digests, and a different character per field makes a mix-up visible
// in a failed comparison. Only the last test touches the disk, freezing a real folder to compare
// snapshot digests.
std::string digest(char c) { return std::string(64, c); }

// The letter sets both the stable digest and the generation, so targets with different letters
// never clash. The serial digest is the same for all of them, and four such targets still
// serialize, so a shared serial is no ground for refusal. The manifest is a separate argument
// because a plain batch needs one manifest across its targets and a qualified batch one for each.
CanonicalBatchTarget target(char c, const std::string& manifest) {
  return {.stableDigest = digest(c), .generation = sha256Hex(std::string(1, c)), .serialSHA256 = digest('e'),
          .capacity = 3221225472ULL, .logicalSector = 512, .manifestDigest = manifest};
}

// Leaving both source digests empty is what selects the plain form.
CanonicalBatch plainBatch() {
  return {.batchId = "5b0c3f1e-8a47-4d2e-9c61-0f3e2d1c4b5a", .execution = "Serial", .ext2 = false,
          .volumeLabelHex = "4645415455524531", .targets = {target('a', digest('1'))},
          .sourceSnapshotDigest = std::nullopt, .sourceIdentityDigest = std::nullopt};
}

// For a count of 4 the targets are a to d with manifests 1 to 4, which keeps 5 and 6 free for the
// two source digests. The execution is taken as given, so a caller can also build a batch that
// gets refused.
CanonicalBatch qualifiedBatch(std::size_t count, const std::string& execution) {
  CanonicalBatch batch = plainBatch();
  batch.execution = execution;
  // The plain batch already holds target a; keeping it would repeat the stable digest of the first
  // one added below.
  batch.targets.clear();
  for (std::size_t n = 0; n < count; ++n) {
    batch.targets.push_back(target(static_cast<char>('a' + n), digest(static_cast<char>('1' + n))));
  }
  batch.sourceSnapshotDigest = digest('5');
  batch.sourceIdentityDigest = digest('6');
  return batch;
}

TEST(CanonicalBatch, PlainFormOfOneSerialTarget) {
  const std::string bytes = canonicalBatchBytes(plainBatch());
  const Json document = Json::parse(bytes);
  // Parsing and writing again must give back the same bytes. Stray whitespace, another key order
  // or an unescaped slash in the output would show up here, while the member checks below would
  // miss it.
  EXPECT_EQ(canonicalJson(document, CanonicalForm::escapedSlash), bytes) << "compact, sorted keys";
  EXPECT_EQ(document.at("batchId"), "5b0c3f1e-8a47-4d2e-9c61-0f3e2d1c4b5a");
  EXPECT_EQ(document.at("operation"), "MORV");
  EXPECT_EQ(document.at("filesystem"), "EXT3");
  EXPECT_EQ(document.at("execution"), "Serial");
  EXPECT_EQ(document.at("sourceDigest"), digest('1'));
  EXPECT_EQ(document.at("volumeLabelPolicy"), "UTF8-hex:4645415455524531");
  EXPECT_FALSE(document.contains("sourceSnapshotDigest"));
  EXPECT_FALSE(document.contains("sourceIdentityDigest"));
  const Json& only = document.at("targets").at(0);
  // Compares the whole object, so an additional key such as manifestDigest fails the test as
  // surely as a wrong value.
  EXPECT_EQ(only, (Json{{"stableDigest", digest('a')}, {"generation", sha256Hex(std::string(1, 'a'))},
                        {"serialSHA256", digest('e')}, {"capacity", 3221225472ULL}, {"logicalSector", 512},
                        {"external", true}, {"systemOrSource", false}}))
      << "no manifest digest of its own: a plain document";
  CanonicalBatch ext2 = plainBatch();
  ext2.ext2 = true;
  EXPECT_EQ(Json::parse(canonicalBatchBytes(ext2)).at("filesystem"), "EXT2");
}

TEST(CanonicalBatch, QualifiedFormNamesEveryTargetsManifestInSlotOrder) {
  // Serial runs as well, since the qualified form depends on the source digests and not on the
  // execution.
  for (const char* execution : {"Serial", "Parallel"}) {
    const Json document = Json::parse(canonicalBatchBytes(qualifiedBatch(4, execution)));
    EXPECT_EQ(document.at("execution"), execution);
    EXPECT_EQ(document.at("sourceDigest"), digest('1')) << "the first target's manifest";
    EXPECT_EQ(document.at("sourceSnapshotDigest"), digest('5'));
    EXPECT_EQ(document.at("sourceIdentityDigest"), digest('6'));
    ASSERT_EQ(document.at("targets").size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
      // Slot n must hold manifest digit 1 + n and stable letter a + n, for example 3 and c in slot
      // 2, so a writer that sorted or regrouped its targets by another rule would be caught.
      EXPECT_EQ(document.at("targets").at(n).at("manifestDigest"), digest(static_cast<char>('1' + n))) << n;
      EXPECT_EQ(document.at("targets").at(n).at("stableDigest"), digest(static_cast<char>('a' + n))) << n;
    }
  }
}

// Every entry spoils one aspect of a four-target Parallel batch that serializes when left alone,
// so the exception can be put down to that change. The fixed indexes up to 3 rely on those four
// targets. The fifth target uses the unused letter f, so it is refused for the count and not as a
// duplicate.
TEST(CanonicalBatch, RefusesBatchesNoBrokerAdmits) {
  const std::vector<std::pair<const char*, std::function<void(CanonicalBatch&)>>> refused{
      {"no target", [](CanonicalBatch& b) { b.targets.clear(); }},
      {"five targets", [](CanonicalBatch& b) { b.targets.push_back(target('f', digest('1'))); }},
      {"Parallel of one", [](CanonicalBatch& b) { b.targets.resize(1); b.execution = "Parallel"; }},
      {"an unknown execution", [](CanonicalBatch& b) { b.execution = "parallel"; }},
      {"Parallel in the plain form",
       [](CanonicalBatch& b) { b.sourceSnapshotDigest.reset(); b.sourceIdentityDigest.reset(); }},
      {"only the snapshot digest", [](CanonicalBatch& b) { b.sourceIdentityDigest.reset(); }},
      {"a snapshot digest in upper case", [](CanonicalBatch& b) { b.sourceSnapshotDigest = std::string(64, 'A'); }},
      {"a short manifest digest", [](CanonicalBatch& b) { b.targets[1].manifestDigest = "abc"; }},
      {"a target twice", [](CanonicalBatch& b) { b.targets[2].stableDigest = b.targets[0].stableDigest; }},
      {"one generation twice", [](CanonicalBatch& b) { b.targets[3].generation = b.targets[1].generation; }},
      {"no capacity", [](CanonicalBatch& b) { b.targets[0].capacity = 0; }},
      {"a 1024-byte sector", [](CanonicalBatch& b) { b.targets[0].logicalSector = 1024; }},
      {"no label", [](CanonicalBatch& b) { b.volumeLabelHex.clear(); }},
  };
  for (const auto& [what, change] : refused) {
    // Rebuilt for each entry, so that one change cannot carry over and cause the next refusal.
    CanonicalBatch batch = qualifiedBatch(4, "Parallel");
    change(batch);
    EXPECT_THROW(canonicalBatchBytes(batch), std::invalid_argument) << what;
  }
  CanonicalBatch twoManifests = plainBatch();
  twoManifests.targets.push_back(target('b', digest('2')));
  EXPECT_THROW(canonicalBatchBytes(twoManifests), std::invalid_argument)
      << "a plain document names one manifest for the whole batch";
  // Same two Serial targets, now sharing one manifest. Accepting them shows that the refusal above
  // came from the differing manifests and not from the number of targets.
  twoManifests.targets[1].manifestDigest = digest('1');
  EXPECT_NO_THROW(canonicalBatchBytes(twoManifests));
}

TEST(CanonicalBatch, SnapshotDigestIsOneSourcesNotOneOperations) {
  testing::TemporaryFolder folder("morve-canonical-batch");
  const fs::path base = folder.path() / "source";
  testing::writePackage(base / "FEATURE", testing::dcpPackage(testing::DcpStandard::smpte));
  // Each call draws a new operation UUID and reads the folder again, so two calls differ in
  // operation and a later edit to the source is picked up.
  const auto freeze = [&](V2ReferenceManifestWriter::Form form) {
    return V2ReferenceManifestWriter::freeze(base.string(), {"FEATURE"}, Uuid::random(), false, form);
  };
  const auto first = freeze(V2ReferenceManifestWriter::Form::metadataOnly);
  const auto second = freeze(V2ReferenceManifestWriter::Form::metadataOnly);
  EXPECT_NE(first.manifestDigest, second.manifestDigest) << "each job's manifest names its operation";
  const std::string snapshot = sourceSnapshotDigest(first.document);
  EXPECT_EQ(snapshot, sourceSnapshotDigest(second.document));

  // Independently: the ten members, compact, sorted, "/" escaped.
  Json ten = Json::object();
  for (const char* key : {"schema_version", "state", "kind", "payload_policy", "delivery_profile", "source_roots",
                          "included", "exclusion_ledger", "warnings", "source_metadata_inventory"}) {
    // at() throws when a member is absent, so the expected value can never be computed over fewer
    // than ten.
    ten[key] = first.document.at(key);
  }
  std::string text = ten.dump();
  std::string escaped;
  // dump() leaves slashes bare, so "a/b" has to become "a\/b" before hashing. Replacing character
  // by character is enough because a slash occurs in JSON text only inside strings.
  for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(snapshot, sha256Hex(escaped));

  // The temporary stream closes at the end of this statement, so the added space is on disk before
  // the next freeze. The folder stays changed from here on, which is why the equal-snapshot checks
  // come first.
  std::ofstream(base / "FEATURE/ASSETMAP.xml", std::ios::app) << " ";
  EXPECT_NE(sourceSnapshotDigest(freeze(V2ReferenceManifestWriter::Form::metadataOnly).document), snapshot)
      << "a changed source is another snapshot";

  EXPECT_THROW(sourceSnapshotDigest(freeze(V2ReferenceManifestWriter::Form::fullContent).document),
               std::invalid_argument)
      << "a full-content manifest has no snapshot digest";
  // Works on a copy, as the null case below needs the first document whole.
  Json missing = first.document;
  missing.erase("warnings");
  EXPECT_THROW(sourceSnapshotDigest(missing), std::invalid_argument);
  Json nullWarnings = first.document;
  // Null differs from erased: the key is still there, so the digest is computed instead of
  // refused.
  nullWarnings["warnings"] = nullptr;
  EXPECT_NO_THROW(sourceSnapshotDigest(nullWarnings)) << "a null member is present";
}

}  // namespace
}  // namespace morve::coordinator
