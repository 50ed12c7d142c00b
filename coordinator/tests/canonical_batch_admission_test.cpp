// Marnock's canonical batch document as the broker's admission reads it:
// for every slot of a one-target Serial batch and of a four-target Parallel
// batch over real frozen manifests, the document Marnock writes is admitted
// with the slot's job context and binding, and the snapshot digest Marnock
// puts in is the one the broker computes over the slot's manifest.
#include <gtest/gtest.h>

#include "coordinator/canonical_batch.h"
#include "core/model/pinned_digests.h"
#include "core/service/batch_admission.h"
#include "core/source/reference_manifest_writer.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

// Freezes one small folder source into manifests, writes a single batch document over them and
// hands that document to the broker's decoder one slot at a time. The fixture pins the host facts
// and puts the source on disk before a test body runs, and plan() then does all the building. What
// it returns is lined up by slot: context n and manifest n belong to target n, while the encoded
// document and the source identity are shared. The tests themselves only decode and compare.
class CanonicalBatchAdmitted : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter is static, so these values hold for the whole process until TearDown clears them.
    // With them fixed, the result does not hang on the machine that runs the test.
    CanonicalBatchAdmission::setHostFactsForTesting(CanonicalBatchAdmission::HostFacts{16, 64ULL << 30});
    testing::PackageFiles files = testing::dcpPackage(testing::DcpStandard::smpte);
    // Dropped from the map before anything is written, so the file never reaches the disk and no
    // manifest frozen later can list it.
    files.erase("notes.txt");
    testing::writePackage(folder_.path() / "source/FEATURE", files);
  }
  // Passing nullopt removes the override; otherwise it would leak into later tests of the same
  // process.
  void TearDown() override { CanonicalBatchAdmission::setHostFactsForTesting(std::nullopt); }

  // Contexts and manifests are indexed by slot and must stay the same length. The identity is
  // filled in for the plain form too, although the document does not carry it there.
  struct Planned {
    std::string base64;
    std::vector<S4JobContext> contexts;
    std::vector<V2ReferenceManifestWriter::Frozen> manifests;
    std::string identity;
  };

  Planned plan(std::size_t count, const std::string& execution) {
    // One Serial target gives the plain form with a full-content manifest. Four Parallel targets,
    // or several Serial ones, give the qualified form with metadata-only manifests, the kind
    // sourceSnapshotDigest accepts.
    const bool qualified = count > 1 || execution == "Parallel";
    const std::string base = (folder_.path() / "source").string();
    Planned planned;
    CanonicalBatch batch{.batchId = Uuid::random().lowercase(), .execution = execution, .ext2 = false,
                         .volumeLabelHex = lowerHex(asBytes(std::string("FEATURE"))), .targets = {},
                         .sourceSnapshotDigest = std::nullopt, .sourceIdentityDigest = std::nullopt};
    std::vector<CallbackKey> keys;
    for (std::size_t n = 0; n < count; ++n) {
      // This UUID goes both into the frozen manifest and into the slot's callback key. Drawing a
      // second one for the key would leave the context naming another operation than its manifest.
      const Uuid operation = Uuid::random();
      planned.manifests.push_back(V2ReferenceManifestWriter::freeze(
          base, {"FEATURE"}, operation, false,
          qualified ? V2ReferenceManifestWriter::Form::metadataOnly : V2ReferenceManifestWriter::Form::fullContent));
      // Hashing the slot number into each value keeps the targets distinct, as canonicalBatchBytes
      // throws on a repeated stable digest or generation. The capacity is 3 * 2^30, a whole number
      // of 512-byte sectors (6291456).
      batch.targets.push_back({.stableDigest = sha256Hex("stable " + std::to_string(n)),
                               .generation = sha256Hex("generation " + std::to_string(n)),
                               .serialSHA256 = sha256Hex("serial " + std::to_string(n)),
                               .capacity = 3221225472ULL,
                               .logicalSector = 512,
                               .manifestDigest = planned.manifests.back().manifestDigest});
      keys.push_back(CallbackKey{batch.batchId, Uuid::random().lowercase(), Uuid::random().lowercase(),
                                 operation.lowercase()});
    }
    planned.identity = V2ReferenceManifestWriter::sourceIdentityDigest(base, {"FEATURE"});
    if (qualified) {
      // The first slot's manifest can speak for all of them because the snapshot digest leaves out
      // what differs between operations. The Parallel test recomputes it for each slot.
      batch.sourceSnapshotDigest = sourceSnapshotDigest(planned.manifests.front().document);
      batch.sourceIdentityDigest = planned.identity;
    }
    // Serialized once, after the last field is set. The base64 text and the digest in every
    // context come from this same string, so a later change to the batch would not reach either.
    const std::string bytes = canonicalBatchBytes(batch);
    planned.base64 = base64Encode(asBytes(bytes));
    for (std::size_t n = 0; n < count; ++n) {
      const CanonicalBatchTarget& target = batch.targets[n];
      planned.contexts.push_back(S4JobContext{
          static_cast<std::int64_t>(n), keys[n],
          TargetIdentity{target.stableDigest, target.generation, target.capacity, target.logicalSector, true, false,
                         "USB", ResourceKind::physical},
          Uuid::random().lowercase(), sha256Hex(bytes), "morv"});
    }
    return planned;
  }

  testing::TemporaryFolder folder_{"morve-canonical-admitted"};
};

// The snapshot argument is nullopt because a plain document carries none, yet the source identity
// is still passed.
TEST_F(CanonicalBatchAdmitted, OneSerialTargetInThePlainForm) {
  const Planned planned = plan(1, "Serial");
  const CanonicalBatchAdmission::Admission admission = CanonicalBatchAdmission::decode(
      planned.base64, planned.contexts[0], planned.manifests[0].manifestDigest, std::string(kProfile7FeatureDigest),
      lowerHex(asBytes(std::string("FEATURE"))), std::nullopt, planned.identity);
  ASSERT_EQ(admission.members.size(), 1u);
  EXPECT_EQ(admission.members[0].readerSerial, sha256Hex("serial 0"));
  EXPECT_EQ(admission.members[0].bytes, 3221225472ULL);
  EXPECT_EQ(admission.execution, BatchExecutionPolicy::serial);
}

// Each slot decodes the same document with its own context and manifest digest. The closing
// refusal mixes slots: context and snapshot come from slot 1 and the manifest digest from slot 0,
// so that digest is the only argument out of place.
TEST_F(CanonicalBatchAdmitted, EverySlotOfFourParallelTargetsInTheQualifiedForm) {
  const Planned planned = plan(4, "Parallel");
  for (std::size_t n = 0; n < 4; ++n) {
    // The broker's snapshot digest over the slot's own manifest.
    const std::string snapshot = CanonicalBatchAdmission::sourceSnapshotDigest(planned.manifests[n].bytes);
    // Two computations must agree here: the broker's works on the manifest's raw bytes, the
    // coordinator's on the parsed document.
    EXPECT_EQ(snapshot, sourceSnapshotDigest(planned.manifests[n].document)) << n;
    EXPECT_TRUE(CanonicalBatchAdmission::parallelFolderSourceAllowed(planned.manifests[n].bytes)) << n;
    const CanonicalBatchAdmission::Admission admission = CanonicalBatchAdmission::decode(
        planned.base64, planned.contexts[n], planned.manifests[n].manifestDigest,
        std::string(kProfile7FeatureDigest), lowerHex(asBytes(std::string("FEATURE"))), snapshot, planned.identity);
    // A slot's admission lists the whole batch, not just the slot's own target.
    EXPECT_EQ(admission.members.size(), 4u) << n;
    EXPECT_EQ(admission.execution, BatchExecutionPolicy::parallel) << n;
  }
  // Another slot's manifest is not this slot's.
  EXPECT_ANY_THROW(CanonicalBatchAdmission::decode(
      planned.base64, planned.contexts[1], planned.manifests[0].manifestDigest, std::string(kProfile7FeatureDigest),
      lowerHex(asBytes(std::string("FEATURE"))),
      CanonicalBatchAdmission::sourceSnapshotDigest(planned.manifests[1].bytes), planned.identity));
}

}  // namespace
}  // namespace morve::coordinator
