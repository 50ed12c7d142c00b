// A source only the source reader holds, bound as a lent share: the control
// folder observed on the host, the disk by the reader's identity and
// generation, its content by the manifest frozen from the reader's listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/source/frozen_manifest_inspection.h"
#include "core/source/reference_manifest_writer.h"
#include "core/source/source_share_contract.h"
#include "core/source/source_volume_anchor.h"
#include "core/tests/source/source_tree.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using Contract = V2SourceShareContract;
using Anchor = V2NativeSourceVolumeAnchor;
using Inspector = V2FrozenManifestInspector;
using Inspection = V2FrozenManifestInspection;

const Contract::Lent kLent{.identity = sha256Hex("stick identity"), .generation = sha256Hex("stick generation")};

Json identityOf(const Contract::Lent& lent) {
  return Json{{"sourceGeneration", lent.generation}, {"sourceIdentity", lent.identity}};
}

const std::vector<V2ReferenceManifestWriter::ListedEntry> kEntries{
    {.path = "DCP_A", .directory = true},
    {.path = "DCP_A/ASSETMAP.xml", .sizeBytes = 812},
    {.path = "DCP_A/picture.mxf", .sizeBytes = 1048576},
};

class LentSourceShareTest : public ::testing::Test {
 protected:
  LentSourceShareTest() { privatise(control_.path()); }

  // The control folder as the requesting user's own.
  static void privatise(const std::filesystem::path& folder) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    if (::geteuid() == 0) ASSERT_EQ(::chown(folder.c_str(), testing::requestingUser(), -1), 0);
  }

  // The operation's manifest frozen from the listing under `identity`, with
  // the writer's copy access to the disk of `access` (the same by default).
  V2ReferenceManifestWriter::Frozen frozenUnder(const Json& identity, std::optional<Json> access = {}) const {
    Json copyAccess = access.value_or(identity);
    copyAccess["scope"] = "PHYSICAL_READ_ONLY";
    return V2ReferenceManifestWriter::withCopyAccess(
        V2ReferenceManifestWriter::freezeListed(kEntries, {"DCP_A"}, identity, operation_, false), copyAccess);
  }

  Contract::Request request(const std::string& manifestDigest) const {
    return {.operationUUID = operation_,
            .manifestDigest = manifestDigest,
            .sourceIdentityDigest = Anchor::lentDigest(kLent, {"DCP_A"}),
            .payloadPolicyDigest = Inspection::pinnedPolicy(),
            .sourceClass = std::string(Contract::lentClass),
            .sourceBase = "/dev/sdb",
            .selectedNames = {"DCP_A"},
            .controlPath = control_.path().string(),
            .requestingUID = static_cast<std::uint32_t>(testing::requestingUser()),
            .lentSource = kLent};
  }

  V2FrozenManifestInspectionBinding bindingFor(const std::string& manifestDigest, const Contract& contract) const {
    return {.operationUUID = operation_,
            .manifestDigest = manifestDigest,
            .profileDigest = Inspection::pinnedEXT3AlphaProfile(),
            .payloadPolicyDigest = Inspection::pinnedPolicy(),
            .sourceShareDigest = contract.digest()};
  }

  Uuid operation_ = Uuid::random();
  testing::TemporaryFolder control_;
};

TEST_F(LentSourceShareTest, IsBoundByTheReadersIdentityAndTheListedManifestInEveryProgramAlike) {
  const auto frozen = frozenUnder(identityOf(kLent));
  const Contract contract = Contract::make(request(frozen.manifestDigest));
  EXPECT_EQ(contract.sourceBase, "/dev/sdb");
  ASSERT_EQ(contract.roots.size(), 1u);
  EXPECT_EQ(contract.roots[0].path, "/DCP_A");
  EXPECT_EQ(contract.roots[0].runtimeName, "dcp_0000");
  EXPECT_NO_THROW(contract.reobserve());

  // The producer's full inspection and anchor.
  const Anchor anchor = Anchor::captureNative(contract);
  EXPECT_EQ(anchor.digest, contract.sourceIdentityDigest);
  const Inspection full = Inspector::inspect(frozen.bytes, bindingFor(frozen.manifestDigest, contract), contract);
  EXPECT_EQ(full.fileCount, 2);
  EXPECT_EQ(full.directoryCount, 1);
  EXPECT_EQ(full.payloadBytes, 812u + 1048576u);

  // The broker's reading of the producer's snapshots reaches the same
  // contract, anchor and inspection.
  const Contract rebuilt = Contract::fromProducerSnapshot(contract.producerSnapshot(), operation_,
                                                          frozen.manifestDigest, contract.sourceIdentityDigest,
                                                          Inspection::pinnedPolicy(), contract.requestingUID);
  EXPECT_EQ(rebuilt, contract);
  EXPECT_EQ(rebuilt.lentSource, kLent);
  EXPECT_EQ(Anchor::fromProducerSnapshot(anchor.producerSnapshot(), rebuilt), anchor);
  const Inspection signedForm = Inspector::inspect(frozen.bytes, bindingFor(frozen.manifestDigest, rebuilt), rebuilt,
                                                   {.signedSourceProducerSnapshot = true});
  EXPECT_EQ(signedForm.inspectionDigest, full.inspectionDigest);

  // The identity digest is the one a planner computes from the listing,
  // whatever order it names the roots in.
  EXPECT_EQ(Anchor::lentDigest(kLent, {"B", "A"}), Anchor::lentDigest(kLent, {"A", "B"}));
  EXPECT_NE(Anchor::lentDigest(kLent, {"A"}), Anchor::lentDigest(kLent, {"A", "B"}));
}

TEST_F(LentSourceShareTest, IsRefusedWhenTheRequestTheDiskOrTheManifestDisagree) {
  const auto frozen = frozenUnder(identityOf(kLent));
  struct Case {
    const char* what;
    std::function<void(Contract::Request&)> change;
  };
  const std::vector<Case> requests{
      {"a lent class without the reader's identity", [](Contract::Request& r) { r.lentSource.reset(); }},
      {"the reader's identity under a folder class", [](Contract::Request& r) { r.sourceClass = "LOCAL_APFS"; }},
      {"an identity that is no digest", [](Contract::Request& r) { r.lentSource->generation = "g1"; }},
      {"a relative disk name", [](Contract::Request& r) { r.sourceBase = "dev/sdb"; }},
      {"a disk name climbing out", [](Contract::Request& r) { r.sourceBase = "/dev/../etc"; }},
      {"a root name with a slash", [](Contract::Request& r) { r.selectedNames = {"DCP_A/x"}; }},
      {"root paths of the host", [](Contract::Request& r) { r.selectedRootPaths = {{"/tmp/DCP_A"}}; }},
  };
  for (const Case& c : requests) {
    Contract::Request changed = request(frozen.manifestDigest);
    c.change(changed);
    EXPECT_THROW(Contract::make(changed), V2SourceShareError) << c.what;
  }

  // Planned for other roots: the anchor is not the configured identity.
  Contract::Request otherRoots = request(frozen.manifestDigest);
  otherRoots.sourceIdentityDigest = Anchor::lentDigest(kLent, {"DCP_A", "DCP_B"});
  EXPECT_THROW(Anchor::captureNative(Contract::make(otherRoots)), V2NativeSourceAnchorError);

  // A manifest listed from another disk, or another generation of it.
  const Contract contract = Contract::make(request(frozen.manifestDigest));
  for (const Contract::Lent other : {Contract::Lent{.identity = sha256Hex("other"), .generation = kLent.generation},
                                     Contract::Lent{.identity = kLent.identity, .generation = sha256Hex("other")}}) {
    const auto foreign = frozenUnder(identityOf(other));
    Contract::Request bound = request(foreign.manifestDigest);
    const Contract forForeign = Contract::make(bound);
    EXPECT_THROW(Inspector::inspect(foreign.bytes, bindingFor(foreign.manifestDigest, forForeign), forForeign),
                 V2FrozenManifestError);
  }

  // A manifest whose writer would borrow another disk than the one listed,
  // or no disk at all.
  const Contract::Lent otherStick{.identity = sha256Hex("other"), .generation = kLent.generation};
  const auto borrowsOther = frozenUnder(identityOf(kLent), identityOf(otherStick));
  const Contract forOther = Contract::make(request(borrowsOther.manifestDigest));
  EXPECT_THROW(Inspector::inspect(borrowsOther.bytes, bindingFor(borrowsOther.manifestDigest, forOther), forOther),
               V2FrozenManifestError);
  const auto borrowsNothing =
      V2ReferenceManifestWriter::freezeListed(kEntries, {"DCP_A"}, identityOf(kLent), operation_, false);
  const Contract forNothing = Contract::make(request(borrowsNothing.manifestDigest));
  EXPECT_THROW(
      Inspector::inspect(borrowsNothing.bytes, bindingFor(borrowsNothing.manifestDigest, forNothing), forNothing),
      V2FrozenManifestError);

  // A snapshot whose root points anywhere else is not the lent form.
  std::string snapshot = toText(contract.producerSnapshot());
  const std::string root = "\"path\":\"\\/DCP_A\"";
  ASSERT_NE(snapshot.find(root), std::string::npos) << snapshot;
  snapshot.replace(snapshot.find(root), root.size(), "\"path\":\"\\/tmp\\/DCP_A\"");
  EXPECT_THROW(Contract::fromProducerSnapshot(asBytes(snapshot), operation_, frozen.manifestDigest,
                                              contract.sourceIdentityDigest, Inspection::pinnedPolicy(),
                                              contract.requestingUID),
               V2SourceShareError);

  // The control folder replaced after the contract was made.
  std::filesystem::rename(control_.path(), control_.path().string() + ".old");
  std::filesystem::create_directory(control_.path());
  privatise(control_.path());
  EXPECT_THROW(contract.reobserve(), V2SourceShareError);
  std::filesystem::remove_all(control_.path().string() + ".old");
}

}  // namespace
}  // namespace morve
