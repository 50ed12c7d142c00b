/*
 * Checks that a proposal returns the values it was made from and that its equality takes in each
 * of them. ProposalParts holds a valid set of editable parts, and make() turns them into a
 * proposal. The equality test changes fresh parts one case at a time and compares the result with
 * an unchanged original.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app-records/morv_proposal.h"

namespace morve::app {
namespace {

// Parsed from capitals on purpose: the work folder below uses the lower-case form, which
// lowercase() has to give.
const Uuid kOperation = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A complete description of one disk with one partition. Tests edit these plain fields before
// V2TargetIdentityV2::make() turns them into an identity.
V2TargetIdentityV2::Fields diskFields() {
  return {.wholeDisk = "sdb",
          .usbModel = "Stick",
          .serialSHA256 = std::string(64, 'a'),
          .vendorID = 0x0781,
          .productID = 0x5581,
          .usbLocationID = 0x14100000,
          .usbRegistryID = 4242,
          .mediaRegistryID = 4343,
          .rawRdev = 0x810,
          .blockRdev = 0x810,
          .exactBytes = 64ULL << 30,
          .logicalSectorBytes = 512,
          .physicalSectorBytes = 4096,
          .whole = true,
          .external = true,
          .removable = true,
          .writable = true,
          .nonvirtual = true,
          .children = {{"sdb1", 4444, 1ULL << 30}}};
}

// The defaults belong together: the work folder is named after the operation, and the prepared
// file lies inside that folder. Each path is a separate literal, so changing one leaves the others
// as they were.
struct ProposalParts {
  Uuid operation = kOperation;
  RoroMorvFilesystem filesystem = RoroMorvFilesystem::ext3;
  std::filesystem::path work = "/tmp/morve-single/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  std::filesystem::path prepared = "/tmp/morve-single/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9/PREPARED_CONFIG.json";
  std::string digest = kDigest;
  std::filesystem::path alphaApp = "/opt/QEL DCP Morve.app/Contents/Helpers/MorveRuntime.app";
  // Kept as fields rather than as a finished identity, so that a test can change a single disk
  // value.
  V2TargetIdentityV2::Fields target = diskFields();
  bool labelContract = true;

  RoroMorvProposal make() const {
    // The values are matched by position, and several neighbours are paths, so their order has to
    // follow the proposal's own.
    return {operation, filesystem, work, prepared, digest, alphaApp, V2TargetIdentityV2::make(target), labelContract};
  }
};

TEST(MorvProposal, GivesBackEveryFieldAsMade) {
  const ProposalParts parts;
  const RoroMorvProposal proposal = parts.make();
  EXPECT_EQ(proposal.operation(), kOperation);
  EXPECT_EQ(proposal.operation().lowercase(), parts.work.filename().string());
  EXPECT_EQ(proposal.filesystem(), RoroMorvFilesystem::ext3);
  EXPECT_EQ(rawValue(proposal.filesystem()), "EXT3");
  EXPECT_EQ(proposal.workURL(), parts.work);
  EXPECT_EQ(proposal.preparedURL(), parts.prepared);
  EXPECT_EQ(proposal.preparedSHA256(), kDigest);
  EXPECT_EQ(proposal.alphaAppURL(), parts.alphaApp);
  EXPECT_EQ(proposal.target(), V2TargetIdentityV2::make(diskFields()));
  // The identities are made separately, so the digest must depend on the field values and not on
  // the object.
  EXPECT_EQ(proposal.target().generationDigest(), V2TargetIdentityV2::make(diskFields()).generationDigest());
  EXPECT_TRUE(proposal.requiresVolumeLabelContract());
}

// A queue compares proposals to find its own again: every one of the eight
// fields must take part, the target's partitions included.
TEST(MorvProposal, EqualOnlyWhenEveryFieldIsEqual) {
  const RoroMorvProposal original = ProposalParts{}.make();
  EXPECT_EQ(ProposalParts{}.make(), original) << "made twice from the same parts";
  const RoroMorvProposal copy = original;
  EXPECT_EQ(copy, original);

  // Each entry alters one part of the proposal, named by its label for the failure message. The
  // size changes are 512 bytes, one logical sector, so even the smallest step in size has to count
  // as a different target.
  const std::vector<std::pair<std::string, std::function<void(ProposalParts&)>>> changes = {
      {"operation", [](auto& p) { p.operation = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fa"); }},
      {"filesystem", [](auto& p) { p.filesystem = RoroMorvFilesystem::ext2; }},
      {"work folder", [](auto& p) { p.work = "/tmp/morve-single/other"; }},
      {"prepared configuration", [](auto& p) { p.prepared = p.work / "SIGNED_FIRST_PHYSICAL_CONFIG.json"; }},
      {"digest", [](auto& p) { p.digest.back() = '9'; }},
      {"digest in capitals", [](auto& p) {
         // The digest is compared as text, so capitals make a different proposal. The cast to
         // unsigned char is needed because toupper is undefined for negative values other than
         // EOF.
         for (char& c : p.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"runtime bundle", [](auto& p) { p.alphaApp = "/opt/Other.app/Contents/Helpers/MorveRuntime.app"; }},
      {"target disk name", [](auto& p) {
         p.target.wholeDisk = "sdc";
         // The partition is renamed with its disk, so the altered target still describes one
         // consistent disk.
         p.target.children = {{"sdc1", 4444, 1ULL << 30}};
       }},
      {"target re-attached", [](auto& p) { p.target.usbLocationID += 1; }},
      {"target size", [](auto& p) { p.target.exactBytes += 512; }},
      {"target partition", [](auto& p) { p.target.children[0].exactBytes += 512; }},
      {"target without partitions", [](auto& p) { p.target.children.clear(); }},
      {"volume-label contract", [](auto& p) { p.labelContract = false; }},
  };
  for (const auto& [label, change] : changes) {
    // Fresh parts for every case keep the changes from adding up; otherwise an earlier difference
    // could hide a field that equality ignores.
    ProposalParts parts;
    change(parts);
    EXPECT_NE(parts.make(), original) << label;
  }
}

}  // namespace
}  // namespace morve::app
